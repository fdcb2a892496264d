/*
 * Builds the voice-conversion filter from its option text and readies it for the frame size it is
 * connected to. Construction parses and reports the options, loads the model and then applies the
 * settings, since a coefficient given in the text has to go into an existing model. On connection
 * the base wires the frames first; fct_init then derives the FFT size from the bin count, checks
 * the model against it and lets setup build the axes and start values that run_ad reads.
 */
#include "modules/filters/filtre-vconv.h"

#include <memory>
#include <new>
#include <string>

#include "modules/connexion.h"
#include "modules/filters/conversion_model.h"
#include "norvix/norvix_error.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/notice_stream.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"

Module* new_vconv_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    try {
        return new VConv_Filtre(spec.param, response, phaseFlag, apply, combineMode, true, seekBack, settings,
                                channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-vconv:allocerror"));
    }
}

VConv_Filtre::VConv_Filtre(const char* options, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool load, bool seekBack, Globals* settings, int channel, int track)
    : Module_Filtre_Mode(nullptr, response, phaseFlag, apply, combineMode, seekBack, settings, false, false, channel,
                         track, kType) {
    mDescription = "voice conversion filter module";
    if (!load) return;
    const VConvOptions parsed = parse_vconv_options(options ? options : "");
    report_vconv_options(parsed, error_stream());
    mModel = new ConversionModel(parsed.modelFile.c_str(), notice_stream(settings->mProc.mOutName));
    // A constructor that throws never reaches its own destructor, so the model has to be freed
    // here before the exception goes on.
    try {
        applyOptions(parsed);
    } catch (...) {
        delete mModel;
        mModel = nullptr;
        throw;
    }
}

VConv_Filtre::~VConv_Filtre() { delete mModel; }

void VConv_Filtre::applyOptions(const VConvOptions& options) {
    mLsfMethod = options.lsfMethod;
    mOrderF0 = options.orderF0;
    mEnvPrecision = options.envPrecision;
    mOrderScale = options.orderScale;
    mMode = options.mode;
    mAutoOrder = options.autoOrder;
    // Without a positive coefficient the model keeps its own. A new one takes effect through
    // computeLCMatrix, so the two lines belong together.
    if (mModel && options.normalisation > 0.0) {
        mModel->normCoef = static_cast<float>(options.normalisation);
        mModel->computeLCMatrix();
    }
}

void VConv_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-vconv:moduletype"));
    Module_Filtre_Mode::printParams();
}

DataFrame* VConv_Filtre::connect(DataFrame* left) {
    if (!left) throw norvix::error("There is no left connection.");
    DataFrame* result = Module_Filtre_Mode::connect(left);
    // fct_init reads mInFrame, mOutFrame and specSize, which the base connect has to set first.
    fct_init();
    return result;
}

int VConv_Filtre::fct_init() {
    const int fs = static_cast<int>(mInFrame->mHeader.mSampleRate);
    // The frame's views may not be laid out before its first data; its size gives the same count.
    const int bins = mOutFrame->mRealView.size() > 1 ? mOutFrame->mRealView.size() : specSize;
    const int N = 2 * bins - 2;
    // The prediction polynomials take their coefficients from the N/2 autocorrelation lags: a
    // model that needs more would fail at the first frame, after the outputs were opened.
    const int lags = N / 2;
    // K is already a coefficient count, while L is an order and needs one more. For N = 1024 there
    // are 512 lags, so K may reach 512 but L only 511.
    const int K = mModel ? mModel->recoDimension() : 0, L = mModel ? mModel->transfoDimension() : 0;
    if (mModel && (K > lags || L + 1 > lags)) {
        std::string text;
        format_string(text, lang_getmessage("filtre-vconv:modeltoolarge"), mModel->fileName().c_str(),
                      K > lags ? "D_r" : "D_t + 1", K > lags ? K : L + 1, N, lags);
        throw krv::ParameterFileError(" VConv_Filtre::fct_init\n", text, -1);
    }
    // The size check has to come before this call, so that a refused model leaves the axes and
    // start values unchanged.
    setup(fs, N);
    return Module_Filtre::fct_init();
}

// No parameter file: there is nothing to read.
int VConv_Filtre::fct_read() { return 1; }
int VConv_Filtre::fct_copy() { return 1; }
