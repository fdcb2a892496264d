// Noise models for the subtraction filter's tests: small SDIF files written through the
// program's own SDIF layer (averaged-spectrum types, the header frame first), their malformed
// variants, and the measurement of a model from a sound by the program's own FFT analysis.
#pragma once

#include <string>
#include <vector>

namespace krvtest {

// One data frame: per row the mean and the deviation of the amplitude.
struct NoiseModelFrame {
    int stream = 0;
    double time = 0.0;
    std::vector<double> mean;
    std::vector<double> deviation;
    bool withFrameInfo = true;  // the IGBF matrix
    bool withSpectrum = true;   // the 1AVS matrix
    int columns = 2;            // of the 1AVS matrix
};

struct NoiseModel {
    double sampleRate = 44100.0;
    int channels = 1;
    int fftSize = 1024;
    int headerStream = -1;  // -1: the stream after the last channel's
    // Malformed variants.
    bool withHeaderFrame = true;
    bool withHeaderMatrix = true;  // false: the header frame holds only the stream map
    std::string dataFrameType = "1AVS";  // another type makes a file the reader cannot use
    std::vector<NoiseModelFrame> frames;
};

// rows rows of the given mean and deviation.
NoiseModelFrame flat_frame(int rows, double mean, double deviation, double time = 0.0, int stream = 0);

// Writes the model; a failure to write throws std::runtime_error.
void write_noise_model(const std::string& path, const NoiseModel& model);

// Per bin the mean and the deviation (divisor frames - 1, at least 1) of the amplitudes of a
// mono sound's frames, as the program's FFT analysis computes them (window 1024, hop 256,
// N = fftSize), and the mean time of those frames.
struct MeasuredNoise {
    std::vector<double> mean;
    std::vector<double> deviation;
    double time = 0.0;
    int frames = 0;
};
MeasuredNoise measure_noise(const std::vector<double>& samples, int rate = 44100);

}  // namespace krvtest
