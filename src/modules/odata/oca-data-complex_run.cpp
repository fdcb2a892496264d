// One frame of the spectrum writer when the output is a file of its own: the binary template
// file, or the rows of the text or raw-float table.
#include <cmath>
#include <cstring>

#include "modules/connexion.h"
#include "modules/odata/oca-data-complex.h"
#include "runtime/langmessages.h"
#include "runtime/util.h"

namespace {

// The coefficients a frame carries for the filter-coefficient column, by the kind of its data.
struct Coefficients {
    // Borrowed from the frame's header, so it must not outlive that frame's data.
    const float* values = nullptr;
    // Stays 0 for kinds that coefficients_of does not list, and the filter-coefficient column then
    // writes nothing. Callers must test k against it, since at() checks no bounds.
    int count = 0;
    bool unitGain = false;  // autoregressive: the first value is the gain, written as 1
    double at(int k) const { return unitGain && k == 0 ? 1.0 : values[k]; }
};

Coefficients coefficients_of(const FrameExtHeader& ext) {
    Coefficients c;
    const int n = ext.mSpecInfo.size();
    c.values = ext.mSpecInfo.data();
    switch (ext.mInfo) {
        case 2:  // autoregressive
            c.count = n;
            c.unitGain = true;
            break;
        case 3:  // cepstral
            c.count = n;
            break;
        case 4:  // line spectral frequencies, then the gain
            // The trailing gain is left out of the count: 11 values give 10 coefficients. An empty
            // vector gives 0, not -1.
            c.count = n > 0 ? n - 1 : 0;
            break;
        default: break;
    }
    return c;
}

// The squares are formed in double, so large floats do not overflow and tiny ones do not vanish.
double magnitude(float re, float im) { return std::sqrt(double(re) * re + double(im) * im); }

}  // namespace

int Ocanal_Data_Complex::run_oca_data_complex() {
    const DataFrame& frame = *mInFrame;
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Complex::run_oca_data_complex");
    // This has to run before either writer, because both take the bins from mPairs, not from the
    // frame.
    const int bins = unpackBins(frame);
    if (mGabarit)
        writeGabaritFrame(frame, bins);
    else
        writeRows(frame, ext, bins);
    return 0;
}

// Amplitude and phase become (a cos p, a sin p), packed as a complex spectrum is: the highest
// bin's real part in the imaginary slot of bin 0. Then the packed spectrum is unpacked.
int Ocanal_Data_Complex::unpackBins(const DataFrame& frame) {
    const uint32_t code = frame.mCode & kReprMask;
    if (code != kReprComplex && code != kReprAmpPhase && code != kReprAmpFreq && code != kReprAmpFreqSync)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-data:badffttype"));
    const int bins = frame.mData.size() / 2;
    const float* data = frame.mData.data();
    mPairs.resize(static_cast<size_t>(2 * bins));
    if (bins == 0) return 0;
    float* pairs = mPairs.data();
    if (code == kReprComplex) {
        std::memcpy(pairs, data, sizeof(float) * 2 * bins);
    } else {
        pairs[0] = static_cast<float>(data[0] * std::cos(double(data[1])));
        // Bin 0 and the highest bin are real, so only their cosine parts are kept. With 5 bins,
        // the highest one's amplitude and phase are data[8] and data[9].
        pairs[1] = static_cast<float>(data[2 * bins - 2] * std::cos(double(data[2 * bins - 1])));
        // Stops short of the highest bin, whose two slots are filled by the unpacking below.
        for (int k = 1; k < bins - 1; ++k) {
            const double a = data[2 * k];
            const double p = data[2 * k + 1];
            pairs[2 * k] = static_cast<float>(a * std::cos(p));
            pairs[2 * k + 1] = static_cast<float>(a * std::sin(p));
        }
    }
    // The order matters: pairs[1] has to be moved to the highest bin before it is cleared. With 5
    // bins it goes to pairs[8], while pairs[9] and pairs[1] become 0. A single bin is left as it
    // is, having no separate highest bin.
    if (bins >= 2) {
        pairs[2 * bins - 2] = pairs[1];
        pairs[2 * bins - 1] = 0.0f;
        pairs[1] = 0.0f;
    }
    return bins;
}

float Ocanal_Data_Complex::binFrequency(const DataFrame& frame, int k, int bins, float phase) {
    // The frame's own frequencies take precedence when they cover all bins; phase is then ignored.
    if (frame.mFreq.size() >= bins) return frame.mFreq[k];
    // Covers frames with more bins than connect saw, and template mode 4 when no frequency column
    // had the history sized.
    if (mPreviousPhases.bins() < bins) mPreviousPhases.resize(bins);
    // Without a step the phases give no rate: the bin's centre.
    const double hop = mBinCentres ? 0.0 : frame.mHeader.inframeStep;
    return mPreviousPhases.next(k, phase, frame.mHeader.mSampleRate, bins, hop);
}

void Ocanal_Data_Complex::writeGabaritFrame(const DataFrame& frame, int bins) {
    const int first = mFirstIndex;
    const int last = mLastIndex;
    const int mode = mGabaritMode;
    // The layout is fixed by the first frame that gives a nonzero count and then kept, so each
    // frame written takes the same number of bytes, even if later frames have fewer or more bins.
    if (mGabaritCount == 0) {
        // An inverted range gives 0 elements, not a negative count.
        const int span = std::max(last - first + 1, 0);
        switch (mode) {
            case 0: mGabaritCount = span, mGabaritSize = 1; break;
            case 1:
            case 6: mGabaritCount = span, mGabaritSize = 4; break;
            // Modes 2 to 5 start at bin 0 whatever first is, and modes 3 to 5 store two values per
            // bin. With first = 10 and last = 99, mode 1 holds 90 floats, mode 2 holds 100 and
            // mode 3 holds 200.
            case 2: mGabaritCount = last + 1, mGabaritSize = 4; break;
            case 3:
            case 4:
            case 5: mGabaritCount = 2 * (last + 1), mGabaritSize = 4; break;
            default: return;  // mode 7: the frame header alone
        }
        mGabaritBuffer.assign(static_cast<size_t>(mGabaritCount) * mGabaritSize, 0);
    }
    // An empty range writes nothing, and the sizing is tried again at the next frame.
    if (mGabaritCount == 0) return;

    unsigned char* out = mGabaritBuffer.data();
    // j counts floats, not bytes. Copying the bytes avoids writing through a float pointer into a
    // byte buffer.
    auto put = [out](int j, float value) { std::memcpy(out + 4 * j, &value, 4); };
    // Bins beyond the frame (a frame shorter than the first) count as zero.
    auto re = [&](int k) { return k < bins ? mPairs[2 * k] : 0.0f; };
    auto im = [&](int k) { return k < bins ? mPairs[2 * k + 1] : 0.0f; };
    switch (mode) {
        case 0:
            for (int j = 0; j < mGabaritCount; ++j) {
                const int k = first + j;
                // L8 expects a power, so the sum of squares goes in without a square root.
                out[j] = L8(re(k) * re(k) + im(k) * im(k));
            }
            break;
        case 1:
        case 6:
            for (int j = 0; j < mGabaritCount; ++j) put(j, static_cast<float>(magnitude(re(first + j), im(first + j))));
            break;
        case 2:
            for (int k = 0; k <= last; ++k) put(k, std::atan2(im(k), re(k)));
            break;
        case 3:
            for (int k = 0; k <= last; ++k) {
                put(2 * k, static_cast<float>(magnitude(re(k), im(k))));
                put(2 * k + 1, std::atan2(im(k), re(k)));
            }
            break;
        case 4:
            // Bin 0: the DC real part with its sign.
            put(0, 0.0f);
            put(1, re(0));
            // From bin 1 on, a pair is frequency then magnitude, the reverse of the order in mode
            // 3. The bin is tested before binFrequency is called because one beyond the frame has
            // no frequency to look up; it is written as 0.
            for (int k = 1; k <= last; ++k) {
                put(2 * k, k < bins ? binFrequency(frame, k, bins, std::atan2(im(k), re(k))) : 0.0f);
                put(2 * k + 1, static_cast<float>(magnitude(re(k), im(k))));
            }
            break;
        case 5:
            for (int k = 0; k <= last; ++k) {
                put(2 * k, re(k));
                put(2 * k + 1, im(k));
            }
            break;
        default: break;
    }
    checked_fwrite(mGabaritBuffer.data(), 1, mGabaritBuffer.size(), mStream);
}

void Ocanal_Data_Complex::writeRows(const DataFrame& frame, const FrameExtHeader& ext, int bins) {
    const Coefficients coefficients = coefficients_of(ext);
    const double rate = frame.mHeader.mSampleRate;
    // The bins run from 0 to half the sample rate, so B bins come from 2B - 2 points: 513 bins
    // give 1024, which at 44100 Hz is a spacing of about 43.07 Hz. A single bin gives 0 and an
    // empty frame -2, hence the test before the division.
    const int fftSize = 2 * bins - 2;
    const double binSpacing = fftSize > 0 ? rate / fftSize : 0.0;
    // Rows stop at the frame's last bin, where mPairs ends; they are not padded with zeros as
    // template frames are.
    const int last = std::min(mLastIndex, bins - 1);
    for (int k = mFirstIndex; k <= last; ++k) {
        const float re = mPairs[2 * k];
        const float im = mPairs[2 * k + 1];
        double f = 0.0;
        // Bin 0 stays at 0 and the highest bin is set to half the rate, so only the bins between
        // need binFrequency. It is called here, once per row, so that frequency and midicents
        // columns share one result.
        if (mFrequencyWanted && k > 0) f = k == bins - 1 ? rate / 2 : binFrequency(frame, k, bins, std::atan2(im, re));
        const double a = mAmplitudeWanted ? magnitude(re, im) : 0.0;
        for (const ColumnNode& column : mBinColumns) {
            double v = 0.0;
            switch (column.code) {
                case kColumnIndex: v = k; break;
                case kColumnBinFrequency: v = k * binSpacing; break;
                case kColumnReal: v = re; break;
                case kColumnImaginary: v = im; break;
                case kColumnFrequency: v = f; break;
                case kColumnMidicents: v = midicents(f); break;
                case kColumnAmplitude: v = a; break;
                case kColumnAmplitudeDb: v = amplitude_db(a); break;
                case kColumnAmplitude8Db: {
                    // A byte of its own, whatever the column's format.
                    const uint8_t level = level_byte(amplitude_db(a));
                    if (mTextForm)
                        std::fprintf(mStream, "\n%d", level);
                    else
                        checked_fwrite(&level, 1, 1, mStream);
                    // The level is already written, so the row must not reach writeValue and put
                    // out a second value.
                    continue;
                }
                case kColumnPhase: v = std::atan2(im, re); break;
                // The offset of 10 per bin exceeds the 2 pi span of atan2, so the curves of
                // neighbouring bins never overlap: bin 3 lies between about 26.9 and 33.1, bin 4
                // between 36.9 and 43.1.
                case kColumnPlotPhase: v = std::atan2(im, re) + 10.0 * k; break;
                case kColumnFilterCoefficient:
                    // A bin past the last coefficient gets no value at all, not a zero, so its row
                    // is one value shorter: 20 coefficients fill the column for bins 0 to 19.
                    if (k >= coefficients.count) continue;
                    v = coefficients.at(k);
                    break;
                default: break;
            }
            writeValue(column, v);
        }
    }
}
