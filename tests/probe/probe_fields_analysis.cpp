// Fields written by the analysis method options and the data-output options.
#include "probe_members.h"

namespace probe {

namespace {
// Taking the member as a pointer lets one template serve fields of different types; T is deduced
// from the member, and value() is resolved for that type.
template <class T>
void data_field(Fields& f, const char* name, T DataOutputParams::*member) {
    // The path text is built now, but the lambda keeps only the member pointer and reads the
    // Globals it is given when called, so it prints the settings of that moment.
    f.add(std::string("mDataOut.") + name, [member](const Globals& g) { return value(g.mDataOut.*member); });
}
// One call registers two paths: "mSoundOut" becomes "mOutput[0].mSoundOut" and
// "mOutput[1].mSoundOut".
template <class T>
void output_field(Fields& f, const char* name, T OutputParams::*member) {
    f.addBoth("mOutput", std::string(".") + name, [member](const Globals& g, int k) { return value(g.mOutput[k].*member); });
}
}  // namespace

// Nothing ties the quoted name to the member pointer beside it, so renaming a member means editing
// both. The order of the calls does not matter while paths differ, but a path registered twice
// keeps only the later printer, because Fields::add assigns to the map entry.
void add_analysis_fields(Fields& f) {
    using A = AnalysisParams;
    analysis_field(f, "mAnalysisGiven", &A::mAnalysisGiven);
    analysis_field(f, "mAnalysisName", &A::mAnalysisName);
    analysis_field(f, "mEnvMethod", &A::mEnvMethod);
    analysis_field(f, "mEnvTE", &A::mEnvTE);
    analysis_field(f, "mEnvPlus", &A::mEnvPlus);
    analysis_field(f, "mEnvOrder", &A::mEnvOrder);
    analysis_field(f, "mEnvOrderHz", &A::mEnvOrderHz);
    analysis_field(f, "mEnvFactor", &A::mEnvFactor);
    analysis_field(f, "mF0Params", &A::mF0Params);
    analysis_field(f, "mFreezeParam", &A::mFreezeParam);
    analysis_field(f, "mNewFreezeParams", &A::mNewFreezeParams);
    analysis_field(f, "mMaskType", &A::mMaskType);
    analysis_field(f, "mPeakAmpFac", &A::mPeakAmpFac);
    analysis_field(f, "mPicWidth", &A::mPicWidth);
    analysis_field(f, "mFormantCount", &A::mFormantCount);
    analysis_field(f, "mSpectrumRep", &A::mSpectrumRep);
    analysis_field(f, "mP", &A::mP);
    analysis_field(f, "mNs", &A::mNs);
    analysis_field(f, "mTrueLpc", &A::mTrueLpc);
    analysis_field(f, "mDataOutSelected", &A::mDataOutSelected);
    analysis_field(f, "mOGiven", &A::mOGiven);
    analysis_field(f, "mLsfOut", &A::mLsfOut);
    analysis_field(f, "mLsfOrder", &A::mLsfOrder);
    analysis_field(f, "mLsfMethod", &A::mLsfMethod);
    analysis_field(f, "mONFlag", &A::mONFlag);
    analysis_field(f, "mONFlag2", &A::mONFlag2);
    analysis_field(f, "mOTFlag", &A::mOTFlag);
    analysis_field(f, "mOutputV", &A::mOutputV);
    // A pointer to member cannot name a single array element, so each index has its own lambda.
    f.add("mRawAnalysis[0]", [](const Globals& g) { return integer(g.mRawAnalysis[0]); });
    f.add("mRawAnalysis[1]", [](const Globals& g) { return integer(g.mRawAnalysis[1]); });
    // mAGiven and maGiven differ only in the case of one letter. Paths are compared exactly, so
    // they are two separate entries and must not be merged.
    globals_field(f, "mAGiven", &Globals::mAGiven);
    globals_field(f, "maGiven", &Globals::maGiven);
    globals_field(f, "mANone", &Globals::mANone);

    using D = DataOutputParams;
    // The path comes out as "mDataOut.mDataOut": the prefix names the struct inside Globals, and
    // the struct has a member of the same name.
    data_field(f, "mDataOut", &D::mDataOut);
    data_field(f, "mDataFile", &D::mDataFile);
    data_field(f, "mAsciiOut", &D::mAsciiOut);
    data_field(f, "mGabaritOut", &D::mGabaritOut);
    data_field(f, "mSdifOut", &D::mSdifOut);
    data_field(f, "mDataKind", &D::mDataKind);
    data_field(f, "mDataColumns", &D::mDataColumns);
    data_field(f, "mDataFormat", &D::mDataFormat);
    // Written by hand to get single quotes, where text() would give double ones and add
    // backslashes. Starting from a std::string makes each + append text.
    f.add("mDataOut.mPrecision", [](const Globals& g) { return std::string("'") + g.mDataOut.mPrecision + "'"; });
    data_field(f, "mNumPeaks", &D::mNumPeaks);
    data_field(f, "mAvSeg", &D::mAvSeg);
    data_field(f, "mK", &D::mK);
    data_field(f, "mk", &D::mk);
    data_field(f, "mOMode", &D::mOMode);
    data_field(f, "mOTMode", &D::mOTMode);
    data_field(f, "mSign", &D::mSign);
    data_field(f, "mOGcomplex", &D::mOGcomplex);
    data_field(f, "mOE", &D::mOE);
    data_field(f, "mOfVariant", &D::mOfVariant);
    data_field(f, "mDataFrameTrans", &D::mDataFrameTrans);
    output_field(f, "mSoundOut", &OutputParams::mSoundOut);
    output_field(f, "mSoundFormat", &OutputParams::mSoundFormat);
    output_field(f, "mSampleBytes", &OutputParams::mSampleBytes);
    output_field(f, "mSampleIsInt", &OutputParams::mSampleIsInt);
}

}  // namespace probe
