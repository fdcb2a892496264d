// Fields written by the input and framing options.
#include "probe_members.h"

namespace probe {

namespace {
// "(seconds,samples)", each form "unset" when it is.
std::string position(const TimePosition& p) {
    // The two forms are tested separately, so one may be set without the other: 1.5 seconds alone
    // gives "(1.5,unset)", and neither gives "(unset,unset)". Printing the word keeps an unset
    // form distinct from a real 0.
    std::string out = "(";
    out += p.hasSeconds() ? real(p.seconds) : std::string("unset");
    out += ',';
    out += p.hasSamples() ? integer(p.samples) : std::string("unset");
    out += ')';
    return out;
}
}  // namespace

// Most fields go through helpers that take a member pointer; the lambdas written out here are for
// fields that need a chosen form or an index. Members of several structs of Globals are registered
// together, so the struct does not tell which function holds a field.
void add_input_fields(Fields& f) {
    using G = const Globals&;
    input_field(f, "mFileName", &InputParams::mFileName);
    // Spelled out so that position() formats the value; k selects the input, giving
    // "mInput[0].mBegin" and "mInput[1].mBegin".
    f.addBoth("mInput", ".mBegin", [](G g, int k) { return position(g.mInput[k].mBegin); });
    f.addBoth("mInput", ".mEnd", [](G g, int k) { return position(g.mInput[k].mEnd); });
    input_field(f, "mStepFile", &InputParams::mStepFile);
    // Samples and seconds are separate members with separate paths, so a check on one says nothing
    // about the other. The same holds for the window sizes below.
    input_field(f, "mStepSamples", &InputParams::mStepSamples);
    input_field(f, "mStepSeconds", &InputParams::mStepSeconds);
    input_field(f, "mStepAuto", &InputParams::mStepAuto);
    input_field(f, "mStepKind", &InputParams::mStepKind);
    input_field(f, "mRunOn", &InputParams::mRunOn);
    input_field(f, "mPosDataFrame", &InputParams::mPosDataFrame);
    input_field(f, "mWindowSize", &InputParams::mWindowSize);
    input_field(f, "mWindowSizeMax", &InputParams::mWindowSizeMax);
    input_field(f, "mWindowSeconds", &InputParams::mWindowSeconds);
    input_field(f, "mWindowSecondsMax", &InputParams::mWindowSecondsMax);
    input_field(f, "mWindowSizeGiven", &InputParams::mWindowSizeGiven);
    input_field(f, "mWindowAutoText", &InputParams::mWindowAutoText);
    input_field(f, "mRateFactor", &InputParams::mRateFactor);
    input_field(f, "mChannel", &InputParams::mChannel);
    input_field(f, "mChannelGiven", &InputParams::mChannelGiven);
    input_field(f, "mChannelK", &InputParams::mChannelK);
    input_field(f, "mCentred", &InputParams::mCentred);
    input_field(f, "mT", &InputParams::mT);
    input_field(f, "mMixList", &InputParams::mMixList);
    input_field(f, "mF0File", &InputParams::mF0File);
    input_field(f, "mParover", &InputParams::mParover);
    input_field(f, "mFilePat", &InputParams::mFilePat);
    input_field(f, "mFilePatItems", &InputParams::mFilePatItems);
    analysis_field(f, "mFftSize", &AnalysisParams::mFftSize);
    analysis_field(f, "mFftNp", &AnalysisParams::mFftNp);
    analysis_field(f, "mWindowType", &AnalysisParams::mWindowType);
    // Exists once for each output, hence the index, while the two mDataOut fields below exist once
    // for the whole run.
    f.addBoth("mOutput", ".mOutputChannel", [](G g, int k) { return integer(g.mOutput[k].mOutputChannel); });
    f.add("mDataOut.mOutChannelGiven", [](G g) { return integer(g.mDataOut.mOutChannelGiven); });
    f.add("mDataOut.mOutChannel", [](G g) { return integer(g.mDataOut.mOutChannel); });
    globals_field(f, "mHasInput2", &Globals::mHasInput2);
    // mRGiven and mrGiven are different members; the exact comparison of paths keeps them apart.
    globals_field(f, "mRGiven", &Globals::mRGiven);
    globals_field(f, "mrGiven", &Globals::mrGiven);
    globals_field(f, "mIsDataIn1", &Globals::mIsDataIn1);
    globals_field(f, "mIsDataIn2", &Globals::mIsDataIn2);
    globals_field(f, "mMemMode", &Globals::mMemMode);
    // Completed by the consistency checks.
    input_field(f, "mInputType", &InputParams::mInputType);
    // A printer reads the Globals as it stands when called, so what these fields show depends on
    // whether those checks have already run on it.
    input_field(f, "mWindowKind", &InputParams::mWindowKind);
    input_field(f, "mAdaptFftSize", &InputParams::mAdaptFftSize);
    input_field(f, "mWindowMode", &InputParams::mWindowMode);
    proc_field(f, "mCentredIn1", &ProcessingParams::mCentredIn1);
}

}  // namespace probe
