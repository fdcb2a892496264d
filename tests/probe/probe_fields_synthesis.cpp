// Fields written by the synthesis options.
#include "probe_members.h"

namespace probe {

// Adds one entry per listed settings member to the caller's table, drawn from the global settings,
// the processing block and the per-input analysis and input blocks. Nothing is read here: each
// call hands over a path and a member pointer, and the value is fetched and turned into text when
// the entry is run against a Globals object. The compiler checks the pointer but not the string,
// so a rename has to change both.
void add_synthesis_fields(Fields& f) {
    globals_field(f, "mOversamp", &Globals::mOversamp);
    globals_field(f, "mOversampStart", &Globals::mOversampStart);
    globals_field(f, "mSynOversamp", &Globals::mSynOversamp);
    globals_field(f, "mSynOversampStart", &Globals::mSynOversampStart);
    globals_field(f, "mSynSkip", &Globals::mSynSkip);
    proc_field(f, "mShRand", &ProcessingParams::mShRand);
    proc_field(f, "mShIntth", &ProcessingParams::mShIntth);
    proc_field(f, "mShAmpsumth", &ProcessingParams::mShAmpsumth);
    proc_field(f, "mShOvmod", &ProcessingParams::mShOvmod);
    proc_field(f, "mShape", &ProcessingParams::mShape);
    proc_field(f, "mRndStval", &ProcessingParams::mRndStval);
    proc_field(f, "mRndForce", &ProcessingParams::mRndForce);
    proc_field(f, "mForceOrigPhases", &ProcessingParams::mForceOrigPhases);
    proc_field(f, "mRndVufkeSet", &ProcessingParams::mRndVufkeSet);
    proc_field(f, "mRndVufke", &ProcessingParams::mRndVufke);
    proc_field(f, "mRndFreq", &ProcessingParams::mRndFreq);
    proc_field(f, "mRndSin", &ProcessingParams::mRndSin);
    proc_field(f, "mRndVoi", &ProcessingParams::mRndVoi);
    proc_field(f, "mRndCalcPoly", &ProcessingParams::mRndCalcPoly);
    proc_field(f, "mSynSub", &ProcessingParams::mSynSub);
    proc_field(f, "mResM", &ProcessingParams::mResM);
    proc_field(f, "mResS", &ProcessingParams::mResS);
    proc_field(f, "mIcps", &ProcessingParams::mIcps);
    proc_field(f, "mIcpsChannels", &ProcessingParams::mIcpsChannels);
    // The last two come from per-input blocks, so each call yields two paths, such as
    // mAnalysis[0].mSynTr and mAnalysis[1].mSynTr.
    analysis_field(f, "mSynTr", &AnalysisParams::mSynTr);
    input_field(f, "mSyncPc", &InputParams::mSyncPc);
}

}  // namespace probe
