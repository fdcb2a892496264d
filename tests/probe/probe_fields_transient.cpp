// Fields written by the transient options.
#include "probe_members.h"

namespace probe {

// Registers a long run of per-input analysis members and two processing members. Each analysis
// call makes a pair of entries, one for input 0 and one for input 1, while a processing call makes
// a single one. The member's type picks the printed form at compile time through the value
// overloads, which is why numbers, strings, arrays and vectors can be listed in the same way. A
// member whose type fits none of the overloads stops the build here until one is added.
void add_transient_fields(Fields& f) {
    analysis_field(f, "mTdInt", &AnalysisParams::mTdInt);
    analysis_field(f, "mPdMinmax", &AnalysisParams::mPdMinmax);
    analysis_field(f, "mTdHoff", &AnalysisParams::mTdHoff);
    analysis_field(f, "mTdAmpfac", &AnalysisParams::mTdAmpfac);
    analysis_field(f, "mTdEvexp", &AnalysisParams::mTdEvexp);
    analysis_field(f, "mTdMaxkeep", &AnalysisParams::mTdMaxkeep);
    analysis_field(f, "mTdEvstre", &AnalysisParams::mTdEvstre);
    analysis_field(f, "mTdForceRelax", &AnalysisParams::mTdForceRelax);
    analysis_field(f, "mTdMinren", &AnalysisParams::mTdMinren);
    analysis_field(f, "mTdBeatposSpec", &AnalysisParams::mTdBeatposSpec);
    analysis_field(f, "mTdBeatpos", &AnalysisParams::mTdBeatpos);
    analysis_field(f, "mTdKsc", &AnalysisParams::mTdKsc);
    analysis_field(f, "mTdDurfac", &AnalysisParams::mTdDurfac);
    analysis_field(f, "mTdMinoff", &AnalysisParams::mTdMinoff);
    analysis_field(f, "mTdAct", &AnalysisParams::mTdAct);
    analysis_field(f, "mTdHis", &AnalysisParams::mTdHis);
    analysis_field(f, "mTdRelaxto", &AnalysisParams::mTdRelaxto);
    analysis_field(f, "mTdRelax", &AnalysisParams::mTdRelax);
    analysis_field(f, "mTdMina", &AnalysisParams::mTdMina);
    analysis_field(f, "mTdNosync", &AnalysisParams::mTdNosync);
    analysis_field(f, "mTdBandLo", &AnalysisParams::mTdBandLo);
    analysis_field(f, "mTdBandHi", &AnalysisParams::mTdBandHi);
    analysis_field(f, "mTdG", &AnalysisParams::mTdG);
    analysis_field(f, "mTdHarmbdN", &AnalysisParams::mTdHarmbdN);
    analysis_field(f, "mTdHarmbdBw", &AnalysisParams::mTdHarmbdBw);
    analysis_field(f, "mTdHarmbdThresh", &AnalysisParams::mTdHarmbdThresh);
    analysis_field(f, "mTdHarmbdCrit", &AnalysisParams::mTdHarmbdCrit);
    analysis_field(f, "mTdHarmbdCover", &AnalysisParams::mTdHarmbdCover);
    analysis_field(f, "mTdHarmbdInteg", &AnalysisParams::mTdHarmbdInteg);
    analysis_field(f, "mTdNument", &AnalysisParams::mTdNument);
    analysis_field(f, "mTdThresh", &AnalysisParams::mTdThresh);
    analysis_field(f, "mTdDeclick", &AnalysisParams::mTdDeclick);
    analysis_field(f, "mTrVure", &AnalysisParams::mTrVure);
    analysis_field(f, "mTrVure2", &AnalysisParams::mTrVure2);
    analysis_field(f, "mTrFilt", &AnalysisParams::mTrFilt);
    // These two are held once, in Globals::mProc, so their paths carry no index: mProc.mTrMdlP is
    // a path, while mTrVure above needs mAnalysis[0] or mAnalysis[1] in front.
    proc_field(f, "mTrMdlP", &ProcessingParams::mTrMdlP);
    proc_field(f, "mTrMdlE", &ProcessingParams::mTrMdlE);
}

}  // namespace probe
