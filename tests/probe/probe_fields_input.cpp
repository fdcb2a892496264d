// Fields written by the input and framing options.
#include "driver/globals.h"
#include "probe_fields.h"

namespace probe {

namespace {
// "(seconds,samples)", each form "unset" when it is.
std::string position(const TimePosition& p) {
    std::string out = "(";
    out += p.hasSeconds() ? real(p.seconds) : std::string("unset");
    out += ',';
    out += p.hasSamples() ? integer(p.samples) : std::string("unset");
    out += ')';
    return out;
}
}  // namespace

void add_input_fields(Fields& f) {
    using G = const Globals&;
    f.addBoth("mInput", ".mFileName", [](G g, int k) { return text(g.mInput[k].mFileName); });
    f.addBoth("mInput", ".mBegin", [](G g, int k) { return position(g.mInput[k].mBegin); });
    f.addBoth("mInput", ".mEnd", [](G g, int k) { return position(g.mInput[k].mEnd); });
    f.addBoth("mInput", ".mStepFile", [](G g, int k) { return text(g.mInput[k].mStepFile); });
    f.addBoth("mInput", ".mStepSamples", [](G g, int k) { return real(g.mInput[k].mStepSamples); });
    f.addBoth("mInput", ".mStepSeconds", [](G g, int k) { return real(g.mInput[k].mStepSeconds); });
    f.addBoth("mInput", ".mStepAuto", [](G g, int k) { return integer(g.mInput[k].mStepAuto); });
    f.addBoth("mInput", ".mStepKind", [](G g, int k) { return text(g.mInput[k].mStepKind); });
    f.addBoth("mInput", ".mRunOn", [](G g, int k) { return integer(g.mInput[k].mRunOn); });
    f.addBoth("mInput", ".mPosDataFrame", [](G g, int k) { return integer(g.mInput[k].mPosDataFrame); });
    f.addBoth("mInput", ".mWindowSize", [](G g, int k) { return integer(g.mInput[k].mWindowSize); });
    f.addBoth("mInput", ".mWindowSizeMax", [](G g, int k) { return integer(g.mInput[k].mWindowSizeMax); });
    f.addBoth("mInput", ".mWindowSeconds", [](G g, int k) { return real(g.mInput[k].mWindowSeconds); });
    f.addBoth("mInput", ".mWindowSecondsMax", [](G g, int k) { return real(g.mInput[k].mWindowSecondsMax); });
    f.addBoth("mInput", ".mWindowSizeGiven", [](G g, int k) { return integer(g.mInput[k].mWindowSizeGiven); });
    f.addBoth("mInput", ".mWindowAutoText", [](G g, int k) { return text(g.mInput[k].mWindowAutoText); });
    f.addBoth("mInput", ".mRateFactor", [](G g, int k) { return real(g.mInput[k].mRateFactor); });
    f.addBoth("mInput", ".mChannel", [](G g, int k) { return integer(g.mInput[k].mChannel); });
    f.addBoth("mInput", ".mChannelGiven", [](G g, int k) { return integer(g.mInput[k].mChannelGiven); });
    f.addBoth("mInput", ".mChannelK", [](G g, int k) { return integer(g.mInput[k].mChannelK); });
    f.addBoth("mInput", ".mCentred", [](G g, int k) { return integer(g.mInput[k].mCentred); });
    f.addBoth("mInput", ".mT", [](G g, int k) { return real(g.mInput[k].mT); });
    f.addBoth("mInput", ".mMixList", [](G g, int k) { return text(g.mInput[k].mMixList); });
    f.addBoth("mInput", ".mF0File", [](G g, int k) { return text(g.mInput[k].mF0File); });
    f.addBoth("mInput", ".mParover", [](G g, int k) { return integer(g.mInput[k].mParover); });
    f.addBoth("mInput", ".mFilePat", [](G g, int k) { return text(g.mInput[k].mFilePat); });
    f.addBoth("mInput", ".mFilePatItems", [](G g, int k) {
        return list(g.mInput[k].mFilePatItems, [](const std::string& s) { return text(s); });
    });
    f.addBoth("mAnalysis", ".mFftSize", [](G g, int k) { return integer(g.mAnalysis[k].mFftSize); });
    f.addBoth("mAnalysis", ".mFftNp", [](G g, int k) { return integer(g.mAnalysis[k].mFftNp); });
    f.addBoth("mAnalysis", ".mWindowType", [](G g, int k) { return text(g.mAnalysis[k].mWindowType); });
    f.addBoth("mOutput", ".mOutputChannel", [](G g, int k) { return integer(g.mOutput[k].mOutputChannel); });
    f.add("mDataOut.mOutChannelGiven", [](G g) { return integer(g.mDataOut.mOutChannelGiven); });
    f.add("mDataOut.mOutChannel", [](G g) { return integer(g.mDataOut.mOutChannel); });
    f.add("mHasInput2", [](G g) { return integer(g.mHasInput2); });
    f.add("mRGiven", [](G g) { return integer(g.mRGiven); });
    f.add("mrGiven", [](G g) { return integer(g.mrGiven); });
    f.add("mIsDataIn1", [](G g) { return integer(g.mIsDataIn1); });
    f.add("mIsDataIn2", [](G g) { return integer(g.mIsDataIn2); });
    f.add("mMemMode", [](G g) { return integer(g.mMemMode); });
}

}  // namespace probe
