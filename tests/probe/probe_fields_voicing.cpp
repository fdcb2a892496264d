// Fields written by the voicing options.
#include "probe_members.h"

namespace probe {

// Registers one input member and a run of analysis members, each for both inputs. The table keeps
// a reader for each path, so a setting changed after this call still shows its current value when
// the entry is run.
void add_voicing_fields(Fields& f) {
    // This one belongs to mInput, so it is asked for as mInput[0].mVufFile or mInput[1].mVufFile;
    // the other paths start with mAnalysis.
    input_field(f, "mVufFile", &InputParams::mVufFile);
    analysis_field(f, "mVuNument", &AnalysisParams::mVuNument);
    analysis_field(f, "mVuF0lim", &AnalysisParams::mVuF0lim);
    analysis_field(f, "mVuF0limHi", &AnalysisParams::mVuF0limHi);
    analysis_field(f, "mVuFac", &AnalysisParams::mVuFac);
    analysis_field(f, "mVuDem", &AnalysisParams::mVuDem);
    analysis_field(f, "mVuErrlev", &AnalysisParams::mVuErrlev);
    analysis_field(f, "mVuRth", &AnalysisParams::mVuRth);
    analysis_field(f, "mVuFrLo", &AnalysisParams::mVuFrLo);
    analysis_field(f, "mVuFrHi", &AnalysisParams::mVuFrHi);
    analysis_field(f, "mVuRepset", &AnalysisParams::mVuRepset);
    analysis_field(f, "mVuRepFlag", &AnalysisParams::mVuRepFlag);
    analysis_field(f, "mVuRep", &AnalysisParams::mVuRep);
    analysis_field(f, "mVuRemix", &AnalysisParams::mVuRemix);
    analysis_field(f, "mVuRes", &AnalysisParams::mVuRes);
    analysis_field(f, "mVuPeakstN", &AnalysisParams::mVuPeakstN);
    analysis_field(f, "mVuPeakstF", &AnalysisParams::mVuPeakstF);
    analysis_field(f, "mVuPeakstM", &AnalysisParams::mVuPeakstM);
    analysis_field(f, "mKeepUVD", &AnalysisParams::mKeepUVD);
    analysis_field(f, "mKeepUVT", &AnalysisParams::mKeepUVT);
    analysis_field(f, "mOutputVuf", &AnalysisParams::mOutputVuf);
}

}  // namespace probe
