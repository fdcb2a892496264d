/*
 * Builds small SDIF noise models and measures the figures for one from samples. For writing, the
 * types are declared on the entity, the file is opened, and the header frame and then the data
 * frames are built from the model and written in list order. Flags in the model leave out frames
 * or matrices, and the result is not checked, since malformed files are wanted too. Measuring is
 * separate: it runs the FFT analysis to its end and reduces the collected frames to a mean and a
 * deviation per bin.
 */
#include "noise_model_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "driver/krv.h"
#include "dsp/spekra_fft.h"
#include "modules/analysis/fft/fft_screening_run.h"

namespace krvtest {

namespace {

// The averaged-spectrum types as the data output declares them.
void declare_types(Pelmar::SDIFEntity& entity) {
    entity.AddMatrixType("IGBF", "windowsize, framesize");
    entity.AddMatrixType("1AVS", "ampl_mean, ampl_std");
    entity.AddMatrixType("IAVS", "samplerate, nchannels, fftsize, exponent");
    entity.AddMatrixType("XS2C", "stream_id, channel");
    entity.AddFrameType("1AVS", "IGBF frameinfo; 1AVS spectral_data");
    entity.AddFrameType("IAVS", "IAVS average_spectral_density_info; XS2C stream2channel_map");
    // A frame type the reader does not know, for the malformed variants.
    entity.AddMatrixType("1GB1", "v");
    entity.AddFrameType("1GB1", "1GB1 values");
}

Pelmar::SDIFFrame header_frame(const NoiseModel& model) {
    Pelmar::SDIFFrame frame;
    // With headerStream at -1 a mono model puts its header on stream 1, clear of channel 0. The
    // time -1 places it before data frames that start at 0.
    frame.SetHeader("IAVS", model.headerStream >= 0 ? model.headerStream : model.channels, -1.0);
    if (model.withHeaderMatrix) {
        Pelmar::SDIFMatrix info("IAVS", 1, 4, sdif::eFloat8);
        info.Set(0, 0, model.sampleRate);
        info.Set(0, 1, static_cast<double>(model.channels));
        info.Set(0, 2, static_cast<double>(model.fftSize));
        info.Set(0, 3, 1.0);
        frame.AddMatrix(info);
    }
    // One row per channel, mapping stream c to channel c. It is written even when the info matrix
    // is left out.
    Pelmar::SDIFMatrix map("XS2C", model.channels, 2, sdif::eFloat4);
    for (int c = 0; c < model.channels; ++c) {
        map.Set(c, 0, c);
        map.Set(c, 1, c);
    }
    frame.AddMatrix(map);
    return frame;
}

Pelmar::SDIFFrame data_frame(const NoiseModel& model, const NoiseModelFrame& spec) {
    Pelmar::SDIFFrame frame;
    const std::string type = model.dataFrameType;
    frame.SetHeader(type, spec.stream, spec.time);
    // For another type the frame gets a single 1 x 1 matrix of the same signature, and the mean,
    // deviation and flags of spec are ignored.
    if (type != "1AVS") {
        Pelmar::SDIFMatrix values(type, 1, 1, sdif::eFloat4);
        frame.AddMatrix(values);
        return frame;
    }
    if (spec.withFrameInfo) {
        Pelmar::SDIFMatrix info("IGBF", 1, 2, sdif::eFloat4);
        info.Set(0, 0, model.fftSize);
        info.Set(0, 1, model.fftSize);
        frame.AddMatrix(info);
    }
    if (spec.withSpectrum) {
        // The mean sets the row count, so with two columns the deviation needs at least as many
        // entries. One column leaves the deviation out.
        const int rows = static_cast<int>(spec.mean.size());
        Pelmar::SDIFMatrix spectrum("1AVS", rows, spec.columns, sdif::eFloat4);
        for (int r = 0; r < rows; ++r) {
            spectrum.Set(r, 0, static_cast<float>(spec.mean[r]));
            if (spec.columns > 1) spectrum.Set(r, 1, static_cast<float>(spec.deviation[r]));
        }
        frame.AddMatrix(spectrum);
    }
    return frame;
}

}  // namespace

NoiseModelFrame flat_frame(int rows, double mean, double deviation, double time, int stream) {
    NoiseModelFrame frame;
    frame.stream = stream;
    frame.time = time;
    frame.mean.assign(static_cast<size_t>(rows), mean);
    frame.deviation.assign(static_cast<size_t>(rows), deviation);
    return frame;
}

void write_noise_model(const std::string& path, const NoiseModel& model) {
    sdif_library_setup();
    Pelmar::SDIFEntity entity;
    declare_types(entity);
    if (!entity.OpenWrite(path)) throw std::runtime_error("cannot write the noise model " + path);
    if (model.withHeaderFrame) entity.WriteFrame(header_frame(model));
    for (const NoiseModelFrame& f : model.frames) entity.WriteFrame(data_frame(model, f));
    entity.Close();
}

MeasuredNoise measure_noise(const std::vector<double>& samples, int) {
    // The run reads the samples through a reference, so they must outlive it; it ends within this
    // function.
    fft_screening::ScreeningRun run(static_cast<int>(samples.size()),
                                    [&](int i) { return samples[static_cast<size_t>(i)]; },
                                    [](AnalysisParams& a) { a.mOTFlag = false; });
    run.runToEnd();
    MeasuredNoise result;
    const int bins = fft_screening::kBins;
    std::vector<double> sum(bins, 0.0), squares(bins, 0.0);
    std::vector<float> pairs(2 * bins);
    double timeSum = 0.0;
    for (const auto& frame : run.frames) {
        // An end-of-data frame counts neither in the sums nor in n, so it cannot pull the means
        // down.
        if (frame->mHeader.mEndOfData) continue;
        const float* data = frame->mData.data();
        const float* amplitude = data;
        if ((frame->mCode & kReprMask) == kReprComplex) {
            // Complex frames become pairs with the amplitude first, so both representations are
            // read at index 2k below. The second pointer is the pair of the last bin. The buffer
            // is reused for each frame.
            spekra::spectrumToPolar(data, data + 2 * (bins - 1), pairs.data());
            amplitude = pairs.data();
        }
        for (int k = 0; k < bins; ++k) {
            const double a = amplitude[2 * k];
            sum[k] += a;
            squares[k] += a * a;
        }
        timeSum += frame->mHeader.mTime;
        ++result.frames;
    }
    // At least 1, so a run without frames gives zeros instead of 0 / 0.
    const double n = std::max(1, result.frames);
    result.mean.resize(bins);
    result.deviation.resize(bins);
    for (int k = 0; k < bins; ++k) {
        const double mean = sum[k] / n;
        result.mean[k] = mean;
        // Sum of squared differences from the two running sums: amplitudes 1 and 3 give 10 - 2 * 4
        // = 2, over 1, so about 1.414. Rounding can push the difference just below zero, hence the
        // clamp before the root. A single frame gives 0.
        result.deviation[k] = std::sqrt(std::max(0.0, squares[k] - n * mean * mean) / std::max(1.0, n - 1));
    }
    result.time = timeSum / n;
    return result;
}

}  // namespace krvtest
