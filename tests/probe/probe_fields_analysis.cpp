// Fields written by the analysis method options and the data-output options.
#include "driver/globals.h"
#include "probe_fields.h"

namespace probe {

namespace {
std::string character(char c) { return std::string("'") + c + "'"; }
}  // namespace

void add_analysis_fields(Fields& f) {
    using G = const Globals&;
    f.addBoth("mAnalysis", ".mAnalysisGiven", [](G g, int k) { return integer(g.mAnalysis[k].mAnalysisGiven); });
    f.addBoth("mAnalysis", ".mAnalysisName", [](G g, int k) { return text(g.mAnalysis[k].mAnalysisName); });
    f.addBoth("mAnalysis", ".mEnvSpec", [](G g, int k) { return text(g.mAnalysis[k].mEnvSpec); });
    f.addBoth("mAnalysis", ".mEnvMethod", [](G g, int k) { return integer(g.mAnalysis[k].mEnvMethod); });
    f.addBoth("mAnalysis", ".mEnvTE", [](G g, int k) { return integer(g.mAnalysis[k].mEnvTE); });
    f.addBoth("mAnalysis", ".mEnvPlus", [](G g, int k) { return integer(g.mAnalysis[k].mEnvPlus); });
    f.addBoth("mAnalysis", ".mEnvOrder", [](G g, int k) { return integer(g.mAnalysis[k].mEnvOrder); });
    f.addBoth("mAnalysis", ".mEnvOrderHz", [](G g, int k) { return real(g.mAnalysis[k].mEnvOrderHz); });
    f.addBoth("mAnalysis", ".mEnvFactor", [](G g, int k) { return real(g.mAnalysis[k].mEnvFactor); });
    f.addBoth("mAnalysis", ".mF0Params", [](G g, int k) { return text(g.mAnalysis[k].mF0Params); });
    f.addBoth("mAnalysis", ".mFreezeParam", [](G g, int k) { return integer(g.mAnalysis[k].mFreezeParam); });
    f.addBoth("mAnalysis", ".mNewFreezeParams", [](G g, int k) { return text(g.mAnalysis[k].mNewFreezeParams); });
    f.addBoth("mAnalysis", ".mMaskType", [](G g, int k) { return integer(g.mAnalysis[k].mMaskType); });
    f.addBoth("mAnalysis", ".mPeakAmpFac", [](G g, int k) { return real(g.mAnalysis[k].mPeakAmpFac); });
    f.addBoth("mAnalysis", ".mPicWidth", [](G g, int k) { return integer(g.mAnalysis[k].mPicWidth); });
    f.addBoth("mAnalysis", ".mFormantCount", [](G g, int k) { return real(g.mAnalysis[k].mFormantCount); });
    f.addBoth("mAnalysis", ".mSpectrumRep", [](G g, int k) { return integer(g.mAnalysis[k].mSpectrumRep); });
    f.addBoth("mAnalysis", ".mP", [](G g, int k) { return integer(g.mAnalysis[k].mP); });
    f.addBoth("mAnalysis", ".mNs", [](G g, int k) { return integer(g.mAnalysis[k].mNs); });
    f.addBoth("mAnalysis", ".mTrueLpc", [](G g, int k) { return integer(g.mAnalysis[k].mTrueLpc); });
    f.addBoth("mAnalysis", ".mDataOutSelected", [](G g, int k) { return integer(g.mAnalysis[k].mDataOutSelected); });
    f.addBoth("mAnalysis", ".mOGiven", [](G g, int k) { return integer(g.mAnalysis[k].mOGiven); });
    f.addBoth("mAnalysis", ".mEnvP", [](G g, int k) { return integer(g.mAnalysis[k].mEnvP); });
    f.addBoth("mAnalysis", ".mLsfOut", [](G g, int k) { return integer(g.mAnalysis[k].mLsfOut); });
    f.addBoth("mAnalysis", ".mLsfOrder", [](G g, int k) { return integer(g.mAnalysis[k].mLsfOrder); });
    f.addBoth("mAnalysis", ".mLsfMethod", [](G g, int k) { return integer(g.mAnalysis[k].mLsfMethod); });
    f.addBoth("mAnalysis", ".mONFlag", [](G g, int k) { return integer(g.mAnalysis[k].mONFlag); });
    f.addBoth("mAnalysis", ".mONFlag2", [](G g, int k) { return integer(g.mAnalysis[k].mONFlag2); });
    f.addBoth("mAnalysis", ".mOTFlag", [](G g, int k) { return integer(g.mAnalysis[k].mOTFlag); });
    f.addBoth("mAnalysis", ".mOutputV", [](G g, int k) { return integer(g.mAnalysis[k].mOutputV); });
    f.addBoth("mAnalysis", ".mEnvGlMrk", [](G g, int k) { return integer(g.mAnalysis[k].mEnvGlMrk); });
    f.addBoth("mAnalysis", ".mEnvRd", [](G g, int k) { return text(g.mAnalysis[k].mEnvRd); });
    f.addBoth("mAnalysis", ".mEnvRdNew", [](G g, int k) { return text(g.mAnalysis[k].mEnvRdNew); });
    f.add("mRawAnalysis[0]", [](G g) { return integer(g.mRawAnalysis[0]); });
    f.add("mRawAnalysis[1]", [](G g) { return integer(g.mRawAnalysis[1]); });
    f.add("mAGiven", [](G g) { return integer(g.mAGiven); });
    f.add("maGiven", [](G g) { return integer(g.maGiven); });
    f.add("mANone", [](G g) { return integer(g.mANone); });
    f.add("mTransposing", [](G g) { return integer(g.mTransposing); });

    f.add("mDataOut.mDataOut", [](G g) { return integer(g.mDataOut.mDataOut); });
    f.add("mDataOut.mDataFile", [](G g) { return text(g.mDataOut.mDataFile); });
    f.add("mDataOut.mAsciiOut", [](G g) { return integer(g.mDataOut.mAsciiOut); });
    f.add("mDataOut.mGabaritOut", [](G g) { return integer(g.mDataOut.mGabaritOut); });
    f.add("mDataOut.mSdifOut", [](G g) { return integer(g.mDataOut.mSdifOut); });
    f.add("mDataOut.mDataKind", [](G g) { return integer(g.mDataOut.mDataKind); });
    f.add("mDataOut.mDataColumns", [](G g) { return text(g.mDataOut.mDataColumns); });
    f.add("mDataOut.mDataFormat", [](G g) { return integer(g.mDataOut.mDataFormat); });
    f.add("mDataOut.mPrecision", [](G g) { return character(g.mDataOut.mPrecision); });
    f.add("mDataOut.mNumPeaks", [](G g) { return integer(g.mDataOut.mNumPeaks); });
    f.add("mDataOut.mAvSeg", [](G g) { return text(g.mDataOut.mAvSeg); });
    f.add("mDataOut.mK", [](G g) { return integer(g.mDataOut.mK); });
    f.add("mDataOut.mk", [](G g) { return integer(g.mDataOut.mk); });
    f.add("mDataOut.mOMode", [](G g) { return integer(g.mDataOut.mOMode); });
    f.add("mDataOut.mOTMode", [](G g) { return integer(g.mDataOut.mOTMode); });
    f.add("mDataOut.mSign", [](G g) { return integer(g.mDataOut.mSign); });
    f.add("mDataOut.mOGcomplex", [](G g) { return integer(g.mDataOut.mOGcomplex); });
    f.add("mDataOut.mOE", [](G g) { return integer(g.mDataOut.mOE); });
    f.add("mDataOut.mOfVariant", [](G g) { return integer(g.mDataOut.mOfVariant); });
    f.add("mDataOut.mDataFrameTrans", [](G g) { return integer(g.mDataOut.mDataFrameTrans); });
    f.addBoth("mOutput", ".mSoundOut", [](G g, int k) { return integer(g.mOutput[k].mSoundOut); });
    f.addBoth("mOutput", ".mSoundFormat", [](G g, int k) { return integer(g.mOutput[k].mSoundFormat); });
    f.addBoth("mOutput", ".mSampleBytes", [](G g, int k) { return integer(g.mOutput[k].mSampleBytes); });
    f.addBoth("mOutput", ".mSampleIsInt", [](G g, int k) { return integer(g.mOutput[k].mSampleIsInt); });
}

}  // namespace probe
