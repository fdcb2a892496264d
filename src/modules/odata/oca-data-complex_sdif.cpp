// The spectrum writer's SDIF form: the set-up of the shared file (name-value table, type
// declarations, header frame), one data frame per analysis frame in template modes 0 to 6, one
// frame per averaging segment, the coefficient frames of a spectral envelope, and the header
// rewritten with the frame count at the end.
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <numbers>
#include <string>
#include <utility>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "dsp/krv_window.h"
#include "modules/connexion.h"
#include "modules/odata/oca-data-complex.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

using Component = std::pair<const char*, const char*>;  // matrix signature, component name

sdif::SdifSignature signature(const char* text) { return sdif::SdifSignatureFromString(text); }

// Callers go straight on after a check that calls this, as if the tested condition held, so
// fatal_error must not return.
[[noreturn]] void fail_text(const char* text) { fatal_error("\n*** ERROR: %s\n", text); }
[[noreturn]] void fail_key(const char* key) { fail_text(lang_getmessage(key)); }

std::string decimal(int value) { return std::to_string(value); }

// The template mode's data matrix: signature and columns.
struct TemplateLayout {
    const char* signature;
    std::initializer_list<const char*> columns;
};
// The index is mGabaritMode itself, so the order of the rows is the numbering of the modes. There
// is no row for mode 7 or above: declareTypes and prepareFrames branch off to the averaged,
// envelope and state forms before they index the table. The number of column names is also the
// width of the data matrix, so a new column needs a matching SetCol in fillTemplate.
const TemplateLayout kTemplates[7] = {
    {"1GB0", {"logampl"}},           {"1GB1", {"amplitude"}},          {"1GB2", {"phase"}},
    {"1GB3", {"amplitude", "phase"}}, {"1GB4", {"frequency", "amplitude"}}, {"1GB5", {"real", "imaginary"}},
    {"1GB6", {"amplitude"}},
};

// The value of bin k of a packed complex spectrum of B bins: bin 0 and bin B - 1 are real and
// sit in the first pair.
struct PackedBins {
    // Borrowed, not owned. With 5 bins, bin 0 is pairs[0], bin 4 is pairs[1] and bins 1 to 3 lie
    // in pairs[2] to pairs[7], so nothing beyond index 2 * bins - 3 is read.
    const float* pairs;
    int bins;
    float re(int k) const { return k == 0 ? pairs[0] : k == bins - 1 ? pairs[1] : pairs[2 * k]; }
    float im(int k) const { return k == 0 || k == bins - 1 ? 0.0f : pairs[2 * k + 1]; }
    float amplitude(int k) const {
        if (k == 0 || k == bins - 1) return std::fabs(re(k));
        // The squares are summed in double, where no finite float can overflow when squared.
        const double r = re(k), i = im(k);
        return static_cast<float>(std::sqrt(r * r + i * i));
    }
    // A zero DC or highest real has the phase pi.
    float phase(int k) const {
        if (k == 0 || k == bins - 1) return re(k) > 0.0f ? 0.0f : kPi;
        return std::atan2(im(k), re(k));
    }
    // The two real bins need no case of their own here, since im() gives 0 for them and the sum is
    // the square of re().
    float power(int k) const { return re(k) * re(k) + im(k) * im(k); }
};

}  // namespace

// Runs once per channel. Each channel notes its bin count and prepares its own frames, but the
// file is declared, opened and given its header by the last channel alone, when the others have
// already connected. No data frame can therefore be written before the last channel has passed
// through here.
void Ocanal_Data_Complex::connectSdif(const DataFrame& left) {
    // Two floats are held per bin: a vector of 2050 values gives 1025 bins, from which the FFT
    // size below comes out as 2 * 1025 - 2 = 2048.
    const int bins = left.mData.size() / 2;
    mSdifBins = bins;
    if (envelopeOutput()) {
        const FrameExtHeader& ext = left.mHeader.getExtHeader("Ocanal_Data_Complex::connect");
        mEnvelopeInfo = ext.mInfo;
        // The same codes select the layout in prepareFrames and the unpacking in
        // writeCoefficients: 2 for predictor coefficients, 3 for cepstral ones and 4 for line
        // spectral frequencies. A new code has to be added in all of these places.
        if (mEnvelopeInfo < 2 || mEnvelopeInfo > 4) {
            // Checked before anything is written, so that no empty file is left.
            std::string text;
            format_string(text, lang_getmessage("ocanal-data:envnocoefficients"),
                          mGlobals->mAnalysis[0].mAnalysisName.c_str());
            fail_text(text.c_str());
        }
        // The data frame of envelope output holds no matrix for the window and frame sizes.
        mFrameInfo = false;
    }

    if (isLastChannel()) {
        Pelmar::SDIFEntity& file = mSdifOut.file();
        const int channels = mGlobals->mNumChannels;
        // The averaging exponent takes the place of the mode number, and an envelope writer that
        // does not average records neither.
        if (mAveraging)
            mNameValues.AddValue("avMode", decimal(mAveragingExponent));
        else if (!mEnvelopeMode)
            mNameValues.AddValue("GabaritMode", decimal(mGabaritMode));
        mNameValues.AddValue("Command", mCommandLine);
        mNameValues.AddValue("NumChannels", decimal(channels));
        mNameValues.AddValue("Soundfile", mSoundFile);
        char rate[64];
        // The table holds text, so the rate is spelled with six decimals: 44100 becomes
        // 44100.000000.
        std::snprintf(rate, sizeof rate, "%f", static_cast<double>(mSampleRate));
        mNameValues.AddValue("SampleRate", rate);
        file.AddNVT(mNameValues);

        // AddMatrix appends to a frame, so anything left from an earlier set-up has to go before
        // the new matrices are added.
        mSdifFrame.Clear();
        mHeaderFrame.Clear();
        declareTypes(file, bins);
        const float fftSize = static_cast<float>(2 * bins - 2);
        // The header lies one stream above the data and the settings frame of mode 7 two above,
        // which keeps the three kinds of frame apart when a reader selects by stream.
        const int headerStream = mSdifStream + 1;
        if (averagedOutput()) {
            // The negative time puts the header before data frames that start at 0, and before the
            // settings frame of mode 7, which has the time -0.5.
            mHeaderFrame.SetHeader("IAVS", headerStream, -1.0);
            Pelmar::SDIFMatrix info("IAVS", 1, 4, sdif::eFloat4);
            info.Set(0, 0, mSampleRate);
            info.Set(0, 1, static_cast<float>(channels));
            info.Set(0, 2, fftSize);
            info.Set(0, 3, static_cast<float>(mAveragingExponent));
            mHeaderFrame.AddMatrix(info);
        } else if (envelopeOutput()) {
            mHeaderFrame.SetHeader("IGEN", headerStream, -1.0);
            Pelmar::SDIFMatrix info("IGEN", 1, 3, sdif::eFloat4);
            info.Set(0, 0, mSampleRate);
            info.Set(0, 1, static_cast<float>(channels));
            info.Set(0, 2, fftSize);
            mHeaderFrame.AddMatrix(info);
        } else {
            mHeaderFrame.SetHeader("IGBG", headerStream, -1.0);
            Pelmar::SDIFMatrix info("IGBG", 1, 5, sdif::eFloat4);
            info.Set(0, 0, static_cast<float>(mGabaritMode));
            info.Set(0, 1, mSampleRate);
            info.Set(0, 2, static_cast<float>(channels));
            info.Set(0, 3, fftSize);
            info.Set(0, 4, -1.0f);  // the frame count, written when the file is completed
            // This has to be the first matrix added: completeSdifFile reaches the frame count as
            // column 4 of matrix 0.
            mHeaderFrame.AddMatrix(info);
        }

        bool opened = false;
        try {
            // The name-value table and the types have been handed over by now, because an SDIF
            // file holds them ahead of its frames.
            opened = file.OpenWrite(mOutName) != 0;
        } catch (const krv_internal::SDIFFileOpeningWarning&) {
            // The library's report of a file it cannot create: the open error below says it.
        }
        // Reached both when the library returns a failure and when it throws the warning caught
        // above, so the user sees the same message in both cases.
        if (!opened) {
            std::string text;
            format_string(text, lang_getmessage("ocanal-data:openerror"), mOutName.c_str());
            fail_text(text.c_str());
        }

        // A fixed stream gives one row that names it; otherwise channel i goes to stream i. Two
        // channels give the rows (0, 0) and (1, 1), while a fixed stream 5 gives the single row
        // (5, 5).
        const int rows = mFixedStream ? 1 : channels;
        Pelmar::SDIFMatrix map("XS2C", rows, 2, sdif::eInt4);
        for (int i = 0; i < rows; ++i) {
            const int stream = mFixedStream ? mSdifStream : i;
            map.Set(i, 0, stream);
            map.Set(i, 1, stream);
        }
        mHeaderFrame.AddMatrix(map);
        // This must stay the first frame written. completeSdifFile rewinds and writes the same
        // frame over it, so its matrices may not change in number or size after this point.
        file.WriteFrame(mHeaderFrame);
        // The settings apply to the whole file and are written once, between the header and the
        // first data frame.
        if (mGabaritMode == 7) file.WriteFrame(global_settings_frame(*mGlobals, mSdifStream + 2, mSampleRate));
    }
    // Outside the last-channel block, because each channel fills frames of its own.
    prepareFrames(left, bins);
}

// Has to run before the file is opened. The branches follow the same conditions as prepareFrames,
// and each signature declared here must agree with the matrices that are added there and with the
// header frame built in connectSdif.
void Ocanal_Data_Complex::declareTypes(Pelmar::SDIFEntity& file, int bins) {
    (void)bins;
    // Both helpers reuse one member object for successive types. Without the Clear, the columns of
    // one type would be carried over into the next.
    auto matrix = [&](const char* sig, std::initializer_list<const char*> columns) {
        mMatrixType.Clear();
        mMatrixType.mSignature = signature(sig);
        for (const char* column : columns) mMatrixType.AddColumn(column);
        file.AddMatrixType(mMatrixType);
    };
    auto frame = [&](const char* sig, std::initializer_list<Component> components) {
        mFrameType.Clear();
        mFrameType.mSignature = signature(sig);
        // A component is given by signature and name only; its columns belong to the matrix type
        // of that signature.
        for (const auto& [matrixSig, name] : components) {
            Pelmar::MatrixType component;
            component.mSignature = signature(matrixSig);
            mFrameType.AddMatrixType(component, name);
        }
        file.AddFrameType(mFrameType);
    };

    if (averagedOutput()) {
        matrix("IGBF", {"windowsize", "framesize"});
        matrix("1AVS", {"ampl_mean", "ampl_std"});
        frame("1AVS", {{"IGBF", "frameinfo"}, {"1AVS", "spectral_data"}});
        matrix("IAVS", {"samplerate", "nchannels", "fftsize", "exponent"});
        matrix("XS2C", {"stream_id", "channel"});
        frame("IAVS", {{"IAVS", "average_spectral_density_info"}, {"XS2C", "stream2channel_map"}});
    } else if (envelopeOutput()) {
        matrix("IGEN", {"samplerate", "nchannels", "fftsize"});
        matrix("XS2C", {"stream_id", "channel"});
        frame("IGEN", {{"IGEN", "global_envelope_info"}, {"XS2C", "stream2channel_map"}});
        matrix("XLSF", {"LineSpectralFrequencies"});
        if (mEnvelopeInfo == 4) {
            frame("XLSF", {{"1GAI", "envelope_gain"}, {"XLSF", "LineSpectralFrequencies"}, {"IWIN", "WindowInfo"}});
        } else {
            // 1ARA and 1CEC are standard SDIF frames, so only the matrices added to them are
            // listed. XLSF is not a standard frame and is declared with all its components.
            frame("1ARA", {{"IWIN", "WindowInfo"}});
            frame("1CEC", {{"ITFC", "TransferFunctionCoefficientsInfo"}, {"IWIN", "WindowInfo"}});
        }
    } else {
        matrix("IGBG", {"gabmode", "samplerate", "nchannels", "fftsize", "numframes"});
        matrix("XS2C", {"stream_id", "channel"});
        frame("IGBG", {{"IGBG", "gabaritinfo"}, {"XS2C", "stream2channel_map"}});
        matrix("IGBF", {"windowsize", "framesize"});
        // Returns before the table below is indexed, since mode 7 lies one past its last row.
        if (mGabaritMode == 7) {
            declare_frame_state_types(file);
            declare_frame_state_frame(file);
            return;
        }
        const TemplateLayout& layout = kTemplates[mGabaritMode];
        matrix(layout.signature, layout.columns);
        frame(layout.signature, {{"IGBF", "frameinfo"}, {layout.signature, "fftdata"}});
    }
}

// Builds the matrices once, and the later runs only replace their contents. The order is a
// contract: matrix 0 holds the window and frame sizes and matrix 1 the data, which
// run_oca_data_complex_sdif and fillTemplate fetch by index. The element types are fixed here too.
void Ocanal_Data_Complex::prepareFrames(const DataFrame& left, int bins) {
    const int precision = mSdifElementType;
    mSdifFrame.Clear();
    mSdifFrame.SetStreamID(mSdifStream);
    if (averagedOutput()) {
        mSdifFrame.SetSignature(signature("1AVS"));
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("IGBF", 1, 2, sdif::eUInt4));
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("1AVS", bins, 2, precision));
    } else if (mGabaritMode == 7) {
        prepare_frame_state(mSdifFrame, bins);
    } else if (!envelopeOutput()) {
        const TemplateLayout& layout = kTemplates[mGabaritMode];
        mSdifFrame.SetSignature(signature(layout.signature));
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("IGBF", 1, 2, mGabaritMode == 3 ? sdif::eFloat4 : sdif::eUInt4));
        // Mode 0 stores one byte per bin, made by L8, whatever element type was chosen for the
        // file; the other modes follow mSdifElementType.
        mSdifFrame.AddMatrix(Pelmar::SDIFMatrix(layout.signature, bins, static_cast<int>(layout.columns.size()),
                                                mGabaritMode == 0 ? static_cast<int>(sdif::eUInt1) : precision));
    } else {
        // In envelope output mSdifFrame gets no matrices and is not written; writeCoefficients
        // only takes the time from it. The coefficient frame has three matrices in a fixed order:
        // gain or transfer function information, then coefficients, then the window.
        mCoefficientFrame.Clear();
        mCoefficientFrame.SetStreamID(mSdifStream);
        switch (mEnvelopeInfo) {
            case 2:
                mCoefficientFrame.SetSignature(signature("1ARA"));
                mCoefficientFrame.AddMatrix(Pelmar::SDIFMatrix("1GAI", 1, 1, precision));
                // Created with no rows, as the number of coefficients is only known for each
                // frame; writeCoefficients resizes it.
                mCoefficientFrame.AddMatrix(Pelmar::SDIFMatrix("1ARA", 0, 1, precision));
                break;
            case 3: {
                mCoefficientFrame.SetSignature(signature("1CEC"));
                Pelmar::SDIFMatrix info("ITFC", 1, 2, precision);
                // The sample rate is the same for all frames and is set once. Column 1, the number
                // of coefficients, is filled in for each frame.
                info.Set(0, 0, static_cast<double>(mSampleRate));
                mCoefficientFrame.AddMatrix(info);
                mCoefficientFrame.AddMatrix(Pelmar::SDIFMatrix("1CEC", 0, 1, precision));
                break;
            }
            default:
                mCoefficientFrame.SetSignature(signature("XLSF"));
                mCoefficientFrame.AddMatrix(Pelmar::SDIFMatrix("1GAI", 1, 1, precision));
                mCoefficientFrame.AddMatrix(Pelmar::SDIFMatrix("XLSF", 0, 1, precision));
                break;
        }
        // The analysis window: its code, and its parameter where it has one.
        int code = -1;
        // A negative value means that there is no parameter. Without any configured window both
        // values stay at -1, and the matrix records the code -1.
        float parameter = -1.0f;
        const auto& windows = mGlobals->mWindows[mTrack];
        if (!windows.empty()) {
            // The window is looked up by its length, and a frame without a valid extended header
            // is looked up with the length 0.
            const int length = left.mHeader.mExtValid ? left.mHeader.mExt.mWinLength : 0;
            code = (*windows[mGlobals->findWindowIndex(mTrack, length)]).getWindowCode(parameter);
        }
        // A parameter may be fractional, so it needs a matrix of doubles with a third column;
        // otherwise two integers are enough. In both shapes column 1 is the window length, which
        // writeCoefficients sets for each frame.
        if (parameter >= 0.0f) {
            Pelmar::SDIFMatrix window("IWIN", 1, 3, sdif::eFloat8);
            window.Set(0, 0, static_cast<double>(code));
            window.Set(0, 2, static_cast<double>(parameter));
            mCoefficientFrame.AddMatrix(window);
        } else {
            Pelmar::SDIFMatrix window("IWIN", 1, 2, sdif::eInt4);
            window.Set(0, 0, code);
            mCoefficientFrame.AddMatrix(window);
        }
    }
}

// Handles one frame of one channel: it checks the frame against the prepared matrices, fills them
// according to the output form and writes the result. The checks come before the fill because the
// column buffers and matrices were sized by prepareFrames.
int Ocanal_Data_Complex::run_oca_data_complex_sdif() {
    ++mFrameCounter;
    const DataFrame& frame = *mInFrame;
    const int bins = mElementCount;
    // An averaged segment is read as a packed complex frame of the writer's own pairs.
    const float* pairs = mAveragedFrame ? mAveraged.data() : frame.mData.data();
    const uint32_t code = mAveragedFrame ? kReprComplex : frame.mCode & kReprMask;

    // The averaged and envelope forms need frames of the size the file was set up for.
    const bool templateFrame = mGabaritMode < 8;
    // Template frames may differ in size from the first one, as long as they fit the matrix; that
    // is checked further down.
    if (!templateFrame && bins != mSdifBins) fail_key("ocanal-data:internalerror");
    if (envelopeOutput()) {
        writeCoefficients(frame);
        return 0;
    }
    // The state holds amplitudes, phases and frequencies: only the frequency representations have all three.
    if (mGabaritMode == 7 && code != kReprAmpFreq && code != kReprAmpFreqSync) fail_key("ocanal-data:badffttype");
    // Matrix 1 is the spectrum in the template, averaged and mode 7 forms alike. Envelope output
    // has returned already, as its mSdifFrame has no matrix to fetch.
    Pelmar::SDIFMatrix& data = mSdifFrame.GetMatrix(1u);
    if (data.RowCount() < bins) fail_text("oca-data-complex: mismatch betweeen data and matrix size");
    if (mGabaritMode == 7) {
        write_frame_state(mSdifFrame, frame, bins, mStateWork);
    } else if (!templateFrame) {
        // The averaged pairs are plain interleaved columns here, not a packed spectrum: the first
        // value of pair k goes to ampl_mean and the second to ampl_std.
        mColumn.assign(static_cast<size_t>(data.RowCount()), 0.0f);
        for (int k = 0; k < bins; ++k) mColumn[k] = pairs[2 * k];
        data.SetCol(mColumn.data(), 0);
        for (int k = 0; k < bins; ++k) mColumn[k] = pairs[2 * k + 1];
        data.SetCol(mColumn.data(), 1);
    } else {
        fillTemplate(frame, pairs, code, bins);
    }
    mSdifOut.file().WriteFrame(mSdifFrame);
    return 0;
}

// Converts the frame's representation into the columns of the mode. Complex frames are read
// through PackedBins, where the two real bins share the first pair; the others have the amplitude
// and a second value of bin k at 2k and 2k + 1. The caller has made sure that the matrix has at
// least as many rows as there are bins.
void Ocanal_Data_Complex::fillTemplate(const DataFrame& frame, const float* pairs, uint32_t code, int bins) {
    Pelmar::SDIFMatrix& data = mSdifFrame.GetMatrix(1u);
    const int mode = mGabaritMode;
    const bool complex = code == kReprComplex;
    const bool polar = code == kReprAmpPhase;
    const bool fullFrequencies = mode == 4 && frame.mFreq.size() == bins;
    // Phases and parts need the phase of every bin, which the amplitude-and-frequency codes drop.
    const bool needsPhase = mode == 2 || mode == 3 || mode == 5 || (mode == 4 && !fullFrequencies);
    // This test turns away codes without phases, and the next one codes that are not known at all.
    // An amplitude-and-frequency frame thus passes in mode 1, fails in mode 2, and passes in mode
    // 4 only if it brings a frequency for every bin.
    if (needsPhase && !complex && !polar) fail_key("ocanal-data:badffttype");
    if (!complex && !polar && code != kReprAmpFreq && code != kReprAmpFreqSync) fail_key("ocanal-data:badffttype");

    // Only meaningful for a complex frame; a and p below are the readers for the other codes.
    // Mixing them up would misread the first pair.
    const PackedBins packed{pairs, bins};
    auto a = [pairs](int k) { return pairs[2 * k]; };
    auto p = [pairs](int k) { return pairs[2 * k + 1]; };
    // Sized by the matrix and not by the frame, because SetCol takes a full column. With 513 bins
    // in a matrix of 1025 rows, rows 513 to 1024 of a column put through this buffer are 0.
    mColumn.assign(static_cast<size_t>(data.RowCount()), 0.0f);
    float* column = mColumn.data();
    // Fills column j of the matrix from value(k) for every bin.
    auto put = [&](int j, auto value) {
        for (int k = 0; k < bins; ++k) column[k] = value(k);
        data.SetCol(column, j);
    };

    switch (mode) {
        case 0:
            mBytes.assign(static_cast<size_t>(data.RowCount()), 0);
            // L8 is given a power in both cases, so an amplitude is squared first; both kinds of
            // frame then end on the same scale.
            for (int k = 0; k < bins; ++k) mBytes[k] = L8(complex ? packed.power(k) : a(k) * a(k));
            data.SetCol(mBytes.data(), 0);
            break;
        case 1:
        case 6:
            if (complex)
                put(0, [&](int k) { return packed.amplitude(k); });
            else
                put(0, a);
            break;
        case 2:
            if (complex)
                put(0, [&](int k) { return packed.phase(k); });
            else
                put(0, p);
            break;
        case 3:
            if (complex) {
                put(0, [&](int k) { return packed.amplitude(k); });
                put(1, [&](int k) { return packed.phase(k); });
            } else {
                put(0, a);
                put(1, p);
            }
            break;
        case 4: {
            if (fullFrequencies) {
                data.SetCol(frame.mFreq.data(), 0);
            } else {
                const double rate = frame.mHeader.mSampleRate;
                const double hop = mBinCentres ? 0.0 : frame.mHeader.inframeStep;
                // The history is resized only when it is too small, so the phases kept from the
                // previous frame are still there when next() compares against them.
                if (mPreviousPhases.bins() < bins) mPreviousPhases.resize(bins);
                // The lowest and highest bins are real and have no running phase to measure, so
                // they get their nominal frequencies, 0 and half the sample rate, and the loop
                // leaves them out.
                data.Set(0, 0, 0.0f);
                for (int k = 1; k < bins - 1; ++k) {
                    // Both paths give a phase between -pi and pi. A stored phase may be unwrapped,
                    // so it is taken through its sine and cosine: 7.0 becomes about 0.717, which
                    // is 7.0 less one full turn.
                    const float phase = complex ? std::atan2(packed.im(k), packed.re(k))
                                                : static_cast<float>(std::atan2(std::sin(p(k)), std::cos(p(k))));
                    data.Set(k, 0, mPreviousPhases.next(k, phase, rate, bins, hop));
                }
                // With a single bin this row would be row 0, which has to keep the frequency 0.
                if (bins > 1) data.Set(bins - 1, 0, static_cast<float>(rate / 2));
            }
            if (complex) {
                for (int k = 0; k < bins; ++k) data.Set(k, 1, packed.amplitude(k));
            } else {
                // The DC amplitude takes the sign of its phase: pi gives a negative value.
                for (int k = 0; k < bins; ++k) column[k] = a(k);
                if (bins > 0) column[0] = static_cast<float>(a(0) * std::cos(double(p(0))));
                data.SetCol(column, 1);
            }
            break;
        }
        case 5:
            // For amplitude and phase the parts are a * cos(p) and a * sin(p): amplitude 2 at
            // phase pi / 2 gives a real part of about 0 and an imaginary part of 2.
            if (complex) {
                put(0, [&](int k) { return packed.re(k); });
                put(1, [&](int k) { return packed.im(k); });
            } else {
                put(0, [&](int k) { return static_cast<float>(a(k) * std::cos(double(p(k)))); });
                put(1, [&](int k) { return static_cast<float>(a(k) * std::sin(double(p(k)))); });
            }
            break;
        default: break;
    }
}

// The coefficients come from the writer's copy of the frame's vector: the frame is never changed.
void Ocanal_Data_Complex::writeCoefficients(const DataFrame& frame) {
    // The matrices were laid out for the code seen at connection, and the switch below goes by the
    // code of this frame, so the two have to agree throughout the file.
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Complex::run_oca_data_complex_sdif");
    const int n = ext.mSpecInfo.size();
    mCoefficients.assign(ext.mSpecInfo.data(), ext.mSpecInfo.data() + n);
    int count = n;
    switch (ext.mInfo) {
        case 2:  // the gain, then the predictor coefficients behind a leading 1
            // The gain's place is reused for the leading 1, so the count stays n: {g, a1, a2}
            // gives the gain g and the column {1, a1, a2}.
            if (n > 0) {
                mCoefficientFrame.GetMatrix(0u).Set(0, 0, mCoefficients[0]);
                mCoefficients[0] = 1.0f;
            }
            break;
        case 3:  // cepstral coefficients and their order
            mCoefficientFrame.GetMatrix(0u).Set(0, 1, n);
            break;
        case 4:  // the frequencies, then the gain; an empty vector has neither
            // The gain is the last value and is left out of the column: {f1, f2, f3, g} gives the
            // gain g and a count of 3.
            mCoefficientFrame.GetMatrix(0u).Set(0, 0, n > 0 ? mCoefficients[n - 1] : 0.0f);
            count = n > 0 ? n - 1 : 0;
            break;
        default: fail_text("Bug in oca-data-complex:env output\n");
    }
    Pelmar::SDIFMatrix& coefficients = mCoefficientFrame.GetMatrix(1u);
    // The number of rows follows each frame, and a count of 0 leaves an empty matrix, for which
    // there is no column to set.
    coefficients.Resize(count, 1);
    if (count > 0) coefficients.SetCol(mCoefficients.data(), 0);
    mCoefficientFrame.SetTime(mSdifFrame.GetTime());
    // Column 1 is the window length in both shapes of the IWIN matrix, so this needs no test for a
    // window parameter.
    mCoefficientFrame.GetMatrix(2u).Set(0, 1, static_cast<int>(ext.mWinLength));
    mSdifOut.file().WriteFrame(mCoefficientFrame);
}

void Ocanal_Data_Complex::completeSdifFile() {
    // Only the IGBG header has a frame count. The averaged and envelope headers have four and
    // three columns, so there is no column 4 to write in them.
    if (mGabaritMode > 7 || !mSdifOut.file().IsOpen()) return;
    // A file on the standard output cannot be rewound: its count stays -1, "unknown".
    if (!mSdifOut.file().Rewind()) return;
    // Only the value changes, from -1 to, say, 250, so the rewritten frame covers exactly the
    // bytes of the first one and the data after it stays intact.
    mHeaderFrame.GetMatrix(0u).Set(0, 4, static_cast<int>(mFrameCounter));
    mSdifOut.file().WriteFrame(mHeaderFrame);
}
