// Deterministic test sounds: the same arguments give the same samples on every machine and run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pvbench {

// Interleaved float samples.
struct Sound {
    int rate = 44100;
    int channels = 1;
    std::vector<float> samples;

    std::size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
    float at(std::size_t frame, int channel) const { return samples[frame * channels + channel]; }
    float& at(std::size_t frame, int channel) { return samples[frame * channels + channel]; }
};

Sound silence(double seconds, int rate, int channels);

// Stereo music-like mix: plucked harmonic notes with sharp attacks panned left and right, a sine glide
// in the middle, decaying noise bursts and a faint noise floor. The pattern repeats every four seconds
// with other notes, so any length is possible.
Sound music_mix(double seconds, int rate);

// Stationary harmonic tone: `partials` harmonics of f0 with amplitudes 0.3/k, 20 ms fades at both ends.
Sound harmonic_tone(double seconds, int rate, double f0, int partials);

// Stationary inharmonic tone: the ten partials below with equal amplitudes 0.08, 20 ms fades at both
// ends. Its close low partials (261.6 and 311.1 Hz) are not resolved by a 1024-point window.
constexpr double kInharmonicPartials[] = {196.0, 261.6, 311.1, 392.0, 523.3, 659.3, 987.8, 1480.0, 2093.0, 3136.0};
Sound inharmonic_tone(double seconds, int rate);

// Attack grid of the click sound used by the benchmark.
constexpr double kClickFirst = 0.25;
constexpr double kClickPeriod = 0.5;

// Decaying clicks: at `first` and then every `period` seconds a burst that starts at full level within
// one sample and decays exponentially (three resonances and noise, time constant 15 ms).
Sound decaying_clicks(double seconds, int rate, double first, double period);
// Attack times in seconds of decaying_clicks with the same arguments.
std::vector<double> click_times(double seconds, double first, double period);

// Speech-like mono sound: vowel-like syllables of 200 ms (a harmonic source with an f0 glide between
// 100 and 180 Hz through three formant resonances, alternating vowels) separated by 100 ms pauses,
// starting at kSyllableFirst. The seed varies the vowels' formants slightly.
constexpr double kSyllableFirst = 0.1;
constexpr double kSyllableLength = 0.2;
constexpr double kSyllablePeriod = 0.3;
Sound speechlike(double seconds, int rate, std::uint64_t seed);
// Start times in seconds of the syllables of speechlike with the same length.
std::vector<double> syllable_starts(double seconds);

// Stationary coloured noise: Gaussian noise through a fixed low-pass tilt and a resonance near
// 3 kHz, RMS 0.05. Another seed gives another take of the same process.
Sound coloured_noise(double seconds, int rate, std::uint64_t seed);

// The same sound in every channel of a `channels`-channel sound (the mono sum when the input has more).
Sound identical_channels(const Sound& in, int channels);

// Small counter-based generator: reproducible uniform noise in [-1, 1).
class Noise {
public:
    explicit Noise(std::uint64_t seed) : mState(seed) {}
    double next();

private:
    std::uint64_t mState;
};

}  // namespace pvbench
