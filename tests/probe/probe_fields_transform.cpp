// Fields written by the transformation options.
#include "probe_members.h"

namespace probe {

// Registers members of the global, processing and analysis settings by pointer, then adds the
// filter lists by hand. The filters need their own function because FilterSpec is a struct for
// which the value overloads have no form.
void add_transform_fields(Fields& f) {
    globals_field(f, "mTransposing", &Globals::mTransposing);
    globals_field(f, "mTransEnvKeep", &Globals::mTransEnvKeep);
    globals_field(f, "mHGiven", &Globals::mHGiven);
    globals_field(f, "mGGiven", &Globals::mGGiven);
    globals_field(f, "mMixFileGiven", &Globals::mMixFileGiven);
    globals_field(f, "mAmpGiven", &Globals::mAmpGiven);
    // mFCombineMax and mfCombineMax differ only in the case of one letter but are separate
    // members, so each keeps its own entry.
    globals_field(f, "mFCombineMax", &Globals::mFCombineMax);
    globals_field(f, "mfCombineMax", &Globals::mfCombineMax);
    globals_field(f, "mMaxFreqDevFac_In_filterFreqLim", &Globals::mMaxFreqDevFac_In_filterFreqLim);
    proc_field(f, "mDilationGiven", &ProcessingParams::mDilationGiven);
    proc_field(f, "mH", &ProcessingParams::mH);
    proc_field(f, "mMixerName", &ProcessingParams::mMixerName);
    proc_field(f, "mMixerType", &ProcessingParams::mMixerType);
    proc_field(f, "mMixFile", &ProcessingParams::mMixFile);
    proc_field(f, "mAmpName", &ProcessingParams::mAmpName);
    proc_field(f, "mTremoloShape", &ProcessingParams::mTremoloShape);
    proc_field(f, "mCrossPs", &ProcessingParams::mCrossPs);
    proc_field(f, "mCrossExp", &ProcessingParams::mCrossExp);
    analysis_field(f, "mTransMode", &AnalysisParams::mTransMode);
    analysis_field(f, "mPsFac", &AnalysisParams::mPsFac);
    // Each entry as [type,param,avsfac,avalpha,avbeta,avrelax,avdet,avgamma].
    f.addBoth("mFilters", "", [](const Globals& g, int k) {
        // The outer list runs over the filters of input k and the inner one over the fields of one
        // filter, giving a list of lists.
        return list(g.mFilters[k], [](const FilterSpec& s) {
            // The vector holds finished strings, so the integer avgamma can stand beside the seven
            // text fields; their order here is the printed order.
            std::vector<std::string> fields{text(s.type),    text(s.param),   text(s.avsfac),  text(s.avalpha),
                                            text(s.avbeta),  text(s.avrelax), text(s.avdet),   integer(s.avgamma)};
            return list(fields, [](const std::string& v) { return v; });
        });
    });
}

}  // namespace probe
