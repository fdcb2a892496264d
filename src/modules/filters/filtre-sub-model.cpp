// The noise model of the subtraction filter: an SDIF file with one IAVS header frame (sample
// rate, channel count) and time-stamped 1AVS frames (per model row the mean and the deviation
// of the noise amplitude). Each data frame is mapped onto the filter's bins once, when read.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "modules/connexion.h"
#include "modules/filters/filtre-sub.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/sdif_setup.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

namespace {

constexpr const char* kOpenContext = " Subtract_Filtre::Subtract_Filtre\n";
constexpr const char* kReadContext = "Subtract_Filtre::fct_read";

Pelmar::SelectionSet signature_set(std::initializer_list<const char*> signatures) {
    Pelmar::SelectionSet set;
    set.SetInForce(true);
    for (const char* s : signatures) set.Insert(sdif::SdifSignatureFromString(s));
    return set;
}

// max(v, floor) that also turns a NaN into the floor.
inline float floored(float v) { return v > Subtract_Filtre::kAmplitudeFloor ? v : Subtract_Filtre::kAmplitudeFloor; }

}  // namespace

void interp(const float* x, const float* y, int size, const float* q, int count, double* out) {
    const double first = x[0], last = x[size - 1];
    for (int i = 0; i < count; ++i) {
        const double query = q[i];
        // Written as a negated range test so that a NaN query, for which both comparisons fail,
        // also ends up as DBL_MAX.
        if (!(query >= first && query <= last)) {
            out[i] = DBL_MAX;
            continue;
        }
        int k = static_cast<int>(std::upper_bound(x, x + size, q[i]) - x) - 1;
        // A query equal to the last abscissa needs the clamp: with x = {0, 100, 200} and q = 200,
        // upper_bound gives index 3, so k is 2 and x[k + 1] would lie past the end. Clamped to 1,
        // the segment 100 to 200 yields exactly its right-hand value.
        k = std::clamp(k, 0, size - 2);
        const double x0 = x[k], x1 = x[k + 1], y0 = y[k], y1 = y[k + 1];
        out[i] = y0 + (query - x0) * (y1 - y0) / (x1 - x0);
    }
}

void Subtract_Filtre::modelError(const char* key, const char* context) const {
    std::string text;
    format_string(text, lang_getmessage(key), paramFile ? paramFile : "");
    throw krv::ParameterFileError(context, text, -1);
}

void Subtract_Filtre::openModel() {
    // The name is resolved once; the SDIF layer alone opens it, with the selection put back.
    const std::string name = sdif_param_path(paramFile);
    sdif_library_setup();
    try {
        // An exception from the format test is reported with the same message as a file that is
        // not SDIF.
        if (name.empty() || !sdif::SdifTestFileFormat(name.c_str())) modelError("filtre-subtract:nosdiffile", kOpenContext);
    } catch (const Pelmar::SDIFException&) {
        modelError("filtre-subtract:nosdiffile", kOpenContext);
    }
    sdifParams = true;
    mModel = std::make_unique<Pelmar::SDIFEntity>();
    mModelFrame = std::make_unique<Pelmar::SDIFFrame>();
    // The base gets plain pointers while ownership stays with mModel and mModelFrame; the
    // destructor resets them before the base is destroyed.
    sdifFile = mModel.get();
    sdifFrame = mModelFrame.get();
    try {
        if (!mModel->OpenRead(name)) modelError("filtre-subtract:nosdiffile", kOpenContext);
        Pelmar::SelectionSet streams;
        mModel->CollectStreamSelection(streams);
        mModel->IntersectFrameSelection(signature_set({"IAVS", "1AVS"}));
        mModel->IntersectMatrixSelection(signature_set({"IAVS", "1AVS", "IGBF"}));
        if (seekBack) mModel->EnableFrameDir();
        // Only the header matrix is let through for the first read; once the rate is known, the
        // selection is reset and narrowed again to the matrices fct_read() needs.
        mModel->IntersectMatrixSelection(signature_set({"IAVS"}));
        if (mModel->ReadNextFrame(*mModelFrame) == 0) modelError("filtre-subtract:fileheaderr", kOpenContext);
        const Pelmar::SDIFMatrix& header = mModelFrame->GetMatrix(0u);
        paramSampleRate = header.Get<double>(0, 0);
        // A rate that is not positive would put every model row at 0 Hz.
        if (!(paramSampleRate > 0.0) || !std::isfinite(paramSampleRate))
            modelError("filtre-subtract:fileheaderr", kOpenContext);
        mModel->ResetMatrixSelection();
        mModel->IntersectMatrixSelection(signature_set({"1AVS", "IGBF"}));
        // One selected stream is used as it stands, and more than one is refused. With no
        // selection, a model whose header gives several channels is narrowed to the stream
        // numbered like this filter's channel: for 2 channels and mChannel 1, stream 1 is read.
        if (streams.Size() > 1) modelError("filtre-subtract:badstreamsel", kOpenContext);
        if (streams.Size() == 0 && header.Get<int>(0, 1) > 1) {
            Pelmar::SelectionSet own;
            own.SetInForce(true);
            own.Insert(static_cast<std::uint32_t>(mChannel));
            mModel->IntersectStreamSelection(own);
        }
        // header refers into this frame, so clearing it has to wait until the channel count has
        // been used.
        mModelFrame->Clear();
    } catch (const Pelmar::SDIFEof&) {
        modelError("filtre-subtract:fileempty", kOpenContext);
    } catch (const Pelmar::SDIFException&) {
        modelError("filtre-subtract:fileheaderr", kOpenContext);
    }
}

// Start values that hold until model frames are read: mean 1 and deviation at the floor, in both
// slots and in the interpolated noise. connect() sizes the vectors before calling this.
int Subtract_Filtre::fct_init() {
    for (FiltreParamSlot* slot : {&prevParams, &nextParams}) {
        slot->frame.first = 1.0f;
        slot->frame.second = kAmplitudeFloor;
    }
    noiseParams.first = 1.0f;
    noiseParams.second = kAmplitudeFloor;
    return Module_Filtre::fct_init();
}

// Loads the next data frame into nextParams and nextTime. Returns 1 on success and -1 when the
// model is closed or has no further frame; a malformed frame throws instead.
int Subtract_Filtre::fct_read() {
    Pelmar::SDIFFrame& frame = *mModelFrame;
    const uint32_t headerSignature = sdif::SdifSignatureFromString("IAVS");
    try {
        // The header frame comes round again after a rewind: it is passed over.
        do {
            if (!mModel->IsOpen() || mModel->ReadNextFrame(frame) == 0) return -1;
        } while (frame.GetSignature() == headerSignature);
    } catch (const Pelmar::SDIFException& e) {
        // The clean end is seen before the read; an end met inside a frame is a cut model.
        throw krv::ParameterFileError(std::string(kReadContext) + "\n", e.what(), -1);
    }
    nextTime = frame.GetTime();
    if (nextTime < prevTime) modelError("general:badtimeorder", kReadContext);
    // The IGBF matrix has to be present, although none of its values are used here.
    if (!frame.MatrixExists("IGBF")) modelError("filtre-subtract:noigbfmatrixinframe", kReadContext);
    if (!frame.MatrixExists("1AVS")) modelError("filtre-subtract:no1avsmatrixinframe", kReadContext);
    const Pelmar::SDIFMatrix& spectrum = frame.GetMatrix(std::string("1AVS"));
    const int rows = spectrum.RowCount();
    // Two rows are the minimum because the row spacing divides by rows - 1 and interp() needs at
    // least one segment.
    if (rows < 2) {
        std::string text;
        format_string(text, lang_getmessage("filtre-subtract:fewrows"), paramFile ? paramFile : "", rows);
        throw krv::ParameterFileError(kReadContext, text, -1);
    }
    if (spectrum.ColumnCount() < 2) modelError("filtre-subtract:no1avsmatrixinframe", kReadContext);
    mapModelFrame(spectrum);
    return 1;
}

// Rows are taken as evenly spaced from 0 Hz to half the model's sample rate: at 44100 Hz, 513 rows
// lie 22050 / 512 = 43.07 Hz apart. If rows and bins coincide, the values are copied, otherwise
// they are resampled.
void Subtract_Filtre::mapModelFrame(const Pelmar::SDIFMatrix& spectrum) {
    const int rows = spectrum.RowCount();
    const int n = specSize;
    pas = 0.5 * paramSampleRate / (rows - 1);
    const double d = nyquist / (n - 1);
    float* const mean = nextParams.frame.first.data();
    float* const deviation = nextParams.frame.second.data();

    if (0.5 * paramSampleRate == nyquist && rows == n) {
        noiseParams.flags = prevParams.frame.flags = nextParams.frame.flags = 0;
        for (int r = 0; r < rows; ++r) {
            mean[r] = floored(spectrum.Get<float>(r, 0));
            deviation[r] = floored(spectrum.Get<float>(r, 1));
        }
        return;
    }

    // The flag is set in all three parameter frames together, which is why fct_copy() need not
    // carry it over; printParams() reports it.
    noiseParams.flags = prevParams.frame.flags = nextParams.frame.flags = 1;
    modelFreqs.resize(rows);
    for (int r = 0; r < rows; ++r) modelFreqs[r] = static_cast<float>(r * pas);
    // The bin grid is built once, while modelFreqs is rebuilt for each resampled frame because the
    // row count may change.
    if (binFreqs.empty()) {
        binFreqs.resize(n);
        for (int k = 0; k < n; ++k) binFreqs[k] = static_cast<float>(k * d);
    }
    logParams.first.resize(rows);
    logParams.second.resize(rows);
    for (int r = 0; r < rows; ++r) {
        // Interpolating logarithms gives a geometric course between rows: halfway between 0.01 and
        // 1 the result is 0.1, not 0.505. Flooring first keeps the logarithm finite for zero or
        // negative values.
        logParams.first[r] = static_cast<float>(std::log(static_cast<double>(floored(spectrum.Get<float>(r, 0)))));
        logParams.second[r] = static_cast<float>(std::log(static_cast<double>(floored(spectrum.Get<float>(r, 1)))));
    }

    const float lastModel = modelFreqs[rows - 1];
    int covered = n - 1;
    if (binFreqs[n - 1] > lastModel) {
        // Finds the highest bin inside the model's range, since interp() answers DBL_MAX beyond it
        // and exp() would turn that into infinity. With bins 43.07 Hz apart and a model ending at
        // 8000 Hz, 8000 / 43.07 = 185.8, so bins 0 to 185 are interpolated.
        covered = std::min(n - 1, static_cast<int>(lastModel / d));
        // Float rounding must not put the last query past the model.
        while (covered > 0 && binFreqs[covered] > lastModel) --covered;
    }
    std::vector<double> values(static_cast<size_t>(covered) + 1);
    interp(modelFreqs.data(), logParams.first.data(), rows, binFreqs.data(), covered + 1, values.data());
    for (int k = 0; k <= covered; ++k) mean[k] = static_cast<float>(std::exp(values[k]));
    interp(modelFreqs.data(), logParams.second.data(), rows, binFreqs.data(), covered + 1, values.data());
    for (int k = 0; k <= covered; ++k) deviation[k] = static_cast<float>(std::exp(values[k]));
    // Bins above the model's range are given practically no noise.
    for (int k = covered + 1; k < n; ++k) mean[k] = deviation[k] = kAmplitudeFloor;
}

// Makes the next model frame the previous one, so that fct_read() can overwrite nextParams and
// check its new time against prevTime.
int Subtract_Filtre::fct_copy() {
    prevTime = nextTime;
    prevParams.frame.second = nextParams.frame.second;
    prevParams.frame.first = nextParams.frame.first;
    return 1;
}

int Subtract_Filtre::fct_interpol() {
    // The weight is 0 at the previous frame's time and 1 at the next one's.
    float w = static_cast<float>((curTime - prevTime) / (nextTime - prevTime));
    // Two records at the same time as the frame: the later one.
    if (std::isnan(w)) w = 1.0f;
    // The factor is evaluated at the current time, with the input frame's own values if there is a
    // frame and the host's otherwise.
    const double factor = factorParam.getValue(curTime, mInFrame ? mInFrame->mHeader.mVecF : mGlobals->mHostUserData);
    const float f = static_cast<float>(factor);
    const int n = noiseParams.first.size();
    const float* const prevMean = prevParams.frame.first.data();
    const float* const nextMean = nextParams.frame.first.data();
    const float* const prevDev = prevParams.frame.second.data();
    const float* const nextDev = nextParams.frame.second.data();
    float* const level = noiseParams.first.data();
    float* const deviation = noiseParams.second.data();
    for (int k = 0; k < n; ++k) {
        // The deviation comes first because the level adds f times the interpolated deviation.
        // With w = 0.5, means 0.2 and 0.4, both deviations 0.1 and f = 2, the level is 0.3 + 0.2 =
        // 0.5. Over time the amplitudes are blended linearly, not in the log domain used across
        // frequency.
        deviation[k] = (1.0f - w) * prevDev[k] + w * nextDev[k];
        level[k] = (1.0f - w) * prevMean[k] + w * nextMean[k] + f * deviation[k];
    }
    return 1;
}
