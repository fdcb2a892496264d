// Fields written by the spectral-envelope options.
#include "probe_members.h"

namespace probe {

// Covers only part of the mEnv members: mEnvMethod, mEnvTE, mEnvPlus, mEnvOrder, mEnvOrderHz and
// mEnvFactor are registered by add_analysis_fields. Look in both functions before adding one,
// since a path registered twice keeps only the printer added last.
void add_envelope_fields(Fields& f) {
    analysis_field(f, "mEnvP", &AnalysisParams::mEnvP);
    // Fields::find matches a whole path, so names that begin alike, such as mEnvTrHz and mEnvTr,
    // do not answer for each other and each needs its own line.
    analysis_field(f, "mEnvTrHz", &AnalysisParams::mEnvTrHz);
    analysis_field(f, "mEnvTr", &AnalysisParams::mEnvTr);
    analysis_field(f, "mEnvPl", &AnalysisParams::mEnvPl);
    analysis_field(f, "mEnvWarp", &AnalysisParams::mEnvWarp);
    analysis_field(f, "mEnvGlMrk", &AnalysisParams::mEnvGlMrk);
    analysis_field(f, "mEnvGlNew", &AnalysisParams::mEnvGlNew);
    analysis_field(f, "mEnvRdPar", &AnalysisParams::mEnvRdPar);
    analysis_field(f, "mEnvRdNew", &AnalysisParams::mEnvRdNew);
    analysis_field(f, "mEnvRd", &AnalysisParams::mEnvRd);
    analysis_field(f, "mEnvRdFlag", &AnalysisParams::mEnvRdFlag);
    analysis_field(f, "mEnvGl", &AnalysisParams::mEnvGl);
    analysis_field(f, "mEnvMo", &AnalysisParams::mEnvMo);
    analysis_field(f, "mEnvF0sc", &AnalysisParams::mEnvF0sc);
    analysis_field(f, "mEnvScal", &AnalysisParams::mEnvScal);
    analysis_field(f, "mEnvScal2", &AnalysisParams::mEnvScal2);
    analysis_field(f, "mEnvScalMode", &AnalysisParams::mEnvScalMode);
    analysis_field(f, "mEnvScalDl", &AnalysisParams::mEnvScalDl);
    analysis_field(f, "mEnvOrderSpec", &AnalysisParams::mEnvOrderSpec);
    analysis_field(f, "mEnvOrderIsF0max", &AnalysisParams::mEnvOrderIsF0max);
    analysis_field(f, "mEnvSpec", &AnalysisParams::mEnvSpec);
    analysis_field(f, "mOutputEnv", &AnalysisParams::mOutputEnv);
}

}  // namespace probe
