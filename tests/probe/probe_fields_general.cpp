// Fields written by the general and run-control options, the output name and the
// number-or-file options.
#include "probe_fields.h"
#include "runtime/settings/globals.h"

namespace probe {

namespace {
// Copies n values out of a plain array so that list() can take them; {true, false} gives "[1,0]".
// The pointer carries no length, so n must not exceed the array's size.
std::string flags(const bool* values, int n) {
    std::vector<bool> items(values, values + n);
    return list(items, [](bool b) { return integer(b); });
}
// Values keep the full precision of real(), so {0.5, 2} gives "[0.5,2]" and an empty vector gives
// "[]".
std::string reals(const std::vector<double>& items) {
    return list(items, [](double v) { return real(v); });
}
}  // namespace

// Each lambda picks its value form by hand. integer() takes a long long, so a bool prints as 0 or
// 1. The lambdas that capture nothing depend only on the Globals passed to them, so one table can
// print several sets of settings.
void add_general_fields(Fields& f) {
    f.add("mProc.mThreads", [](const Globals& g) { return integer(g.mProc.mThreads); });
    f.add("mProc.mOutName", [](const Globals& g) { return text(g.mProc.mOutName); });
    f.add("mProc.mRamp", [](const Globals& g) { return integer(g.mProc.mRamp); });
    f.add("mProc.mDup", [](const Globals& g) {
        // Each row is already finished text, so the outer list passes it through unchanged; text()
        // would put quotes around it. Rows {1}, {} and {2, 3} give "[[1],[],[2,3]]".
        std::vector<std::string> rows{reals(g.mProc.mDup[0]), reals(g.mProc.mDup[1]), reals(g.mProc.mDup[2])};
        return list(rows, [](const std::string& row) { return row; });
    });
    f.add("mProc.mTransFlag", [](const Globals& g) { return integer(g.mProc.mTransFlag); });
    f.add("mProc.mX", [](const Globals& g) { return real(g.mProc.mX); });
    f.add("mProc.mX2", [](const Globals& g) { return real(g.mProc.mX2); });
    f.add("mProc.mY", [](const Globals& g) { return real(g.mProc.mY); });
    f.add("mProc.mY2", [](const Globals& g) { return real(g.mProc.mY2); });
    f.add("mProc.mQ", [](const Globals& g) { return real(g.mProc.mQ); });
    f.add("mProc.mAmpGain", [](const Globals& g) { return real(g.mProc.mAmpGain); });
    // The file names have paths of their own beside the numbers above, so mX and mXFile can be
    // examined separately.
    f.add("mProc.mXFile", [](const Globals& g) { return text(g.mProc.mXFile); });
    f.add("mProc.mX2File", [](const Globals& g) { return text(g.mProc.mX2File); });
    f.add("mProc.mYFile", [](const Globals& g) { return text(g.mProc.mYFile); });
    f.add("mProc.mY2File", [](const Globals& g) { return text(g.mProc.mY2File); });
    f.add("mProc.mQFile", [](const Globals& g) { return text(g.mProc.mQFile); });
    f.add("mProc.mAmpFile", [](const Globals& g) { return text(g.mProc.mAmpFile); });
    f.add("mAmpFileGiven", [](const Globals& g) { return integer(g.mAmpFileGiven); });
    f.add("mNumChannels", [](const Globals& g) { return integer(g.mNumChannels); });
    f.add("mVerbose", [](const Globals& g) { return integer(g.mVerbose); });
    f.add("mZ", [](const Globals& g) { return integer(g.mZ); });
    f.add("mWinn", [](const Globals& g) { return integer(g.mWinn); });
    f.add("mWinn2", [](const Globals& g) { return integer(g.mWinn2); });
    // The 4 has to stay within the length of mVectorCode, which flags() cannot check.
    f.add("mVectorCode", [](const Globals& g) { return flags(g.mVectorCode, 4); });
    // The one mDataOut field registered here; the others are added with the analysis and input
    // fields.
    f.add("mDataOut.mDataFrame", [](const Globals& g) { return integer(g.mDataOut.mDataFrame); });
    f.addBoth("mOutput", ".mInfo", [](const Globals& g, int k) { return integer(g.mOutput[k].mInfo); });
    f.addBoth("mOutput", ".mMeta", [](const Globals& g, int k) { return integer(g.mOutput[k].mMeta); });
    f.addBoth("mOutput", ".mNormalize", [](const Globals& g, int k) { return integer(g.mOutput[k].mNormalize); });
    f.addBoth("mOutput", ".mNormLevel", [](const Globals& g, int k) { return real(g.mOutput[k].mNormLevel); });
    f.addBoth("mOutput", ".mInPlace", [](const Globals& g, int k) { return integer(g.mOutput[k].mInPlace); });
    f.addBoth("mOutput", ".mT", [](const Globals& g, int k) { return real(g.mOutput[k].mT); });
    f.addBoth("mOutput", ".mTirel", [](const Globals& g, int k) { return text(g.mOutput[k].mTirel); });
    f.addBoth("mOutput", ".mOFilePat", [](const Globals& g, int k) { return text(g.mOutput[k].mOFilePat); });
    // Quoting each item keeps a comma inside it apart from the separators: the items a,b and c
    // print as ["a,b","c"].
    f.addBoth("mOutput", ".mOFilePatItems", [](const Globals& g, int k) {
        return list(g.mOutput[k].mOFilePatItems, [](const std::string& s) { return text(s); });
    });
    // Runs up to BPT_NUM_TYPES, so a slot added to that range gets a path without a change here.
    // slot is captured by value because the printer is called after the loop has ended. The path
    // leaves out the inner member: "mBPF[0]" prints mBPF.slots[0].
    for (int slot = 0; slot < BPT_NUM_TYPES; ++slot)
        f.add("mBPF[" + std::to_string(slot) + "]", [slot](const Globals& g) { return points(g.mBPF.slots[slot]); });
}

}  // namespace probe
