/*
 * Builds test sounds in memory from sums of sines, recursive filters and pseudo-random noise. Each
 * generator takes a zeroed buffer from silence(), which fixes the frame count, then fills it or
 * adds to it. Random parts come from Noise objects local to the call, seeded by a constant or by
 * the caller, so no state outlives a call and the functions can run in any order. click_times and
 * syllable_starts give the event times to the generators as well as to callers, so reported and
 * rendered positions agree.
 */
#include "signals.h"

#include <algorithm>
#include <cmath>

namespace pvbench {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Raised-cosine gain for a fade of `fade` seconds at both ends of a segment of `length` seconds.
double edge_fade(double t, double length, double fade) {
    // Without a fade there is nothing to shape, and the divisions by `fade` below would fail.
    if (fade <= 0.0) return 1.0;
    double g = 1.0;
    if (t < fade) g = 0.5 - 0.5 * std::cos(kTwoPi * 0.5 * t / fade);
    const double left = length - t;
    // The smaller gain wins where both fades overlap in a short segment. Clamping `left` keeps the
    // gain at 0 past the end instead of letting the cosine rise again.
    if (left < fade) g = std::min(g, 0.5 - 0.5 * std::cos(kTwoPi * 0.5 * std::max(left, 0.0) / fade));
    return g;
}

}  // namespace

double Noise::next() {
    // splitmix64: full period, good enough for test noise and identical on every platform
    mState += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = mState;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fill a double's mantissa exactly: 0 .. 2^53 - 1 scales to [0, 2), and
    // subtracting 1 gives [-1, 1).
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

Sound silence(double seconds, int rate, int channels) {
    Sound s;
    s.rate = rate;
    s.channels = channels;
    // Frames are rounded before multiplying by the channel count, so the buffer holds whole
    // frames. The duration must not be negative, because the count becomes unsigned.
    s.samples.assign(static_cast<std::size_t>(std::llround(seconds * rate)) * channels, 0.0f);
    return s;
}

Sound music_mix(double seconds, int rate) {
    Sound s = silence(seconds, rate, 2);
    const std::size_t n = s.frames();
    std::vector<double> left(n, 0.0), right(n, 0.0);

    // Notes every 0.5 s, each a plucked tone of six harmonics; the tune changes per four-second bar.
    static const double kNotes[] = {220.0,  277.18, 329.63, 440.0,  392.0,  293.66, 246.94, 369.99,
                                    196.0,  261.63, 311.13, 415.30, 349.23, 233.08, 207.65, 493.88};
    const double notePeriod = 0.5;
    const double noteTau = 0.35;
    int noteIndex = 0;
    for (double start = 0.0; start < seconds; start += notePeriod, ++noteIndex) {
        // A step of 5 visits all 16 table entries before repeating, and noteIndex / 8 shifts the
        // pattern by one entry every eight notes, or four seconds. Note 1 takes entry 5 (293.66
        // Hz); note 8 takes (40 + 1) % 16 = 9 (261.63 Hz).
        const double f0 = kNotes[(noteIndex * 5 + noteIndex / 8) % 16];
        const double panLeft = (noteIndex % 2 == 0) ? 0.8 : 0.35;
        // The two gains sum to 1.15, so odd notes mirror even ones: 0.8 / 0.35 becomes 0.35 / 0.8.
        const double panRight = 1.15 - panLeft;
        const std::size_t first = static_cast<std::size_t>(std::llround(start * rate));
        // A note is cut after six time constants (2.1 s), where its envelope is down to about
        // 0.0025. That is longer than the note period, so up to five notes overlap and the samples
        // must be added, not assigned.
        const std::size_t last = std::min(n, first + static_cast<std::size_t>(6.0 * noteTau * rate));
        for (std::size_t i = first; i < last; ++i) {
            const double t = static_cast<double>(i - first) / rate;
            const double env = std::exp(-t / noteTau);
            double v = 0.0;
            for (int k = 1; k <= 6; ++k) {
                const double fk = f0 * k;
                // Harmonics near half the sample rate would alias; they rise with k, so the first
                // one too high ends the loop.
                if (fk >= 0.45 * rate) break;
                v += (0.5 / k) * std::sin(kTwoPi * fk * t + 0.3 * k);
            }
            left[i] += 0.3 * panLeft * env * v;
            right[i] += 0.3 * panRight * env * v;
        }
    }

    // Exponential glide 300 -> 1200 Hz over 1.5 s, starting 1 s into every bar.
    for (double bar = 0.0; bar < seconds; bar += 4.0) {
        const double start = bar + 1.0;
        const double length = 1.5;
        const std::size_t first = static_cast<std::size_t>(std::llround(start * rate));
        // The end is clamped to the buffer. If the sound stops before the glide's start, `first`
        // is not below `last` and the loop does nothing.
        const std::size_t last = std::min(n, static_cast<std::size_t>(std::llround((start + length) * rate)));
        double phase = 0.0;
        for (std::size_t i = first; i < last; ++i) {
            const double t = static_cast<double>(i - first) / rate;
            const double f = 300.0 * std::pow(4.0, t / length);
            // The frequency changes with every sample, so the phase is summed step by step; sin(2
            // pi f t) with a moving f would glide at the wrong rate. Halfway, at 0.75 s, f is 300
            // * 4^0.5 = 600 Hz.
            phase += kTwoPi * f / rate;
            const double v = 0.08 * edge_fade(t, length, 0.05) * std::sin(phase);
            left[i] += v;
            right[i] += v;
        }
    }

    // Noise bursts on the off-beats, different noise in each channel, and a faint noise floor.
    Noise noiseLeft(0x6B6F7276616E65ull), noiseRight(0x6E6F697365ull);
    const double burstTau = 0.03;
    std::size_t nextBurst = static_cast<std::size_t>(0.25 * rate);
    std::size_t burstStart = 0;
    bool inBurst = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Bursts fall at 0.25 s, 0.75 s and so on, between the notes. Before the first one
        // `inBurst` is false and only the floor gain of 0.003 applies; afterwards each burst
        // decays until the next resets burstStart.
        if (i == nextBurst) {
            burstStart = i;
            inBurst = true;
            nextBurst += static_cast<std::size_t>(0.5 * rate);
        }
        double gain = 0.003;
        if (inBurst) gain += 0.12 * std::exp(-static_cast<double>(i - burstStart) / (burstTau * rate));
        // Both generators advance once per frame whatever the gain, so the noise value at a frame
        // depends only on its index.
        left[i] += gain * noiseLeft.next();
        right[i] += gain * noiseRight.next();
    }

    for (std::size_t i = 0; i < n; ++i) {
        s.at(i, 0) = static_cast<float>(left[i]);
        s.at(i, 1) = static_cast<float>(right[i]);
    }
    return s;
}

// Unlike music_mix this drops no high harmonics, so f0 * partials must stay below rate / 2 to
// avoid aliasing. With ten partials the amplitudes add up to about 0.88, which bounds the peak
// below full scale.
Sound harmonic_tone(double seconds, int rate, double f0, int partials) {
    Sound s = silence(seconds, rate, 1);
    for (std::size_t i = 0; i < s.frames(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        for (int k = 1; k <= partials; ++k) v += (0.3 / k) * std::sin(kTwoPi * f0 * k * t + 0.7 * k);
        s.at(i, 0) = static_cast<float>(edge_fade(t, seconds, 0.02) * v);
    }
    return s;
}

Sound inharmonic_tone(double seconds, int rate) {
    Sound s = silence(seconds, rate, 1);
    for (std::size_t i = 0; i < s.frames(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        // Incremented before use, so the first partial starts at phase 0.7. Ten partials of 0.08
        // cannot exceed 0.8 in sum.
        int k = 0;
        // spread start phases keep the sum's crest low
        for (double f : kInharmonicPartials) v += 0.08 * std::sin(kTwoPi * f * t + 0.7 * ++k);
        s.at(i, 0) = static_cast<float>(edge_fade(t, seconds, 0.02) * v);
    }
    return s;
}

std::vector<double> click_times(double seconds, double first, double period) {
    std::vector<double> times;
    // No click starts in the last 0.1 s, which leaves each one over six time constants to die
    // away. `period` must be positive or the loop would not end. For 1 s with first 0.25 and
    // period 0.5 the result is 0.25 and 0.75.
    for (double t = first; t < seconds - 0.1; t += period) times.push_back(t);
    return times;
}

Sound decaying_clicks(double seconds, int rate, double first, double period) {
    Sound s = silence(seconds, rate, 1);
    Noise noise(0x636C69636B73ull);
    const double tau = 0.015;
    static const double kResonances[] = {800.0, 2100.0, 4700.0};
    for (double start : click_times(seconds, first, period)) {
        const std::size_t begin = static_cast<std::size_t>(std::llround(start * rate));
        // Twelve time constants (0.18 s) take the envelope to about 6e-6, so the cut is inaudible.
        const std::size_t end = std::min(s.frames(), begin + static_cast<std::size_t>(12.0 * tau * rate));
        for (std::size_t i = begin; i < end; ++i) {
            const double t = static_cast<double>(i - begin) / rate;
            double v = 0.0;
            // Cosines all start at 1, which puts the resonances at their full 0.6 on the very
            // first sample; sines would start from zero and soften the attack.
            for (double f : kResonances) v += 0.2 * std::cos(kTwoPi * f * t);
            v += 0.15 * noise.next();
            // Adding lets clicks overlap when `period` is shorter than their 0.18 s tail.
            s.at(i, 0) += static_cast<float>(std::exp(-t / tau) * v);
        }
    }
    return s;
}

Sound identical_channels(const Sound& in, int channels) {
    Sound s = silence(0.0, in.rate, channels);
    s.samples.resize(in.frames() * channels);
    for (std::size_t i = 0; i < in.frames(); ++i) {
        double sum = 0.0;
        for (int c = 0; c < in.channels; ++c) sum += in.at(i, c);
        // The mean, not the plain sum, keeps the level: 0.4 and 0.2 give 0.3. An input without
        // channels has no frames, so the division is never reached.
        const float v = static_cast<float>(sum / in.channels);
        for (int c = 0; c < channels; ++c) s.at(i, c) = v;
    }
    return s;
}

std::vector<double> syllable_starts(double seconds) {
    std::vector<double> starts;
    // Only syllables that fit completely are listed: 1 s gives 0.1, 0.4 and 0.7, while a sound
    // shorter than about 0.3 s gives none.
    for (double start = kSyllableFirst; start + kSyllableLength <= seconds; start += kSyllablePeriod)
        starts.push_back(start);
    return starts;
}

Sound speechlike(double seconds, int rate, std::uint64_t seed) {
    Sound s = silence(seconds, rate, 1);
    Noise vary(seed);
    // Formant frequencies of three vowels (a, i, u) and the bandwidths of the three formants.
    const double vowels[3][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}};
    const double bandwidths[3] = {90, 110, 170};
    const std::vector<double> starts = syllable_starts(seconds);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        double formants[3];
        for (int i = 0; i < 3; ++i) formants[i] = vowels[k % 3][i] * (1.0 + 0.03 * vary.next());
        // The glide direction alternates every syllable and the vowel cycles every three, so a
        // combination returns after six syllables.
        const double f0From = k % 2 == 0 ? 100.0 : 180.0, f0To = k % 2 == 0 ? 180.0 : 100.0;
        const auto first = static_cast<std::size_t>(std::llround(starts[k] * rate));
        const auto count = static_cast<std::size_t>(std::llround(kSyllableLength * rate));
        double phase = 0.0;
        for (std::size_t n = 0; n < count && first + n < s.frames(); ++n) {
            const double t = double(n) / rate;
            const double f0 = f0From + (f0To - f0From) * t / kSyllableLength;
            phase += kTwoPi * f0 / rate;
            double v = 0.0;
            // Harmonics stop below 5 kHz, so their number follows the glide: 49 at 100 Hz, 27 at
            // 180 Hz. All use multiples of one running phase and stay locked together.
            for (int h = 1; h * f0 < 5000.0; ++h) {
                const double f = h * f0;
                double gain = 1.0 / h;
                for (int i = 0; i < 3; ++i) {
                    const double r = f / formants[i];
                    // Magnitude of a two-pole resonance: near 1 far below the formant and formant
                    // / bandwidth at its centre, about 8 for 730 / 90. Only the level is shaped;
                    // the harmonics' phases stay untouched.
                    gain *= 1.0 / std::sqrt((1 - r * r) * (1 - r * r) + (f * bandwidths[i] / (formants[i] * formants[i])) *
                                                                          (f * bandwidths[i] / (formants[i] * formants[i])));
                }
                v += gain * std::sin(h * phase);
            }
            s.at(first + n, 0) = static_cast<float>(v * edge_fade(t, kSyllableLength, 0.02));
        }
    }
    float peak = 0.0f;
    for (float v : s.samples) peak = std::max(peak, std::fabs(v));
    // Scales the peak to 0.5; a sound without syllables is all zeros and must skip the division.
    if (peak > 0.0f)
        for (float& v : s.samples) v *= 0.5f / peak;
    return s;
}

Sound coloured_noise(double seconds, int rate, std::uint64_t seed) {
    Sound s = silence(seconds, rate, 1);
    Noise noise(seed);
    // A two-pole resonance near 3 kHz on top of a one-pole low-pass tilt.
    const double radius = 0.95, angle = kTwoPi * 3000.0 / rate;
    // The pole radius of 0.95 lies inside the unit circle, so the recursion stays stable.
    const double a1 = 2 * radius * std::cos(angle), a2 = -radius * radius;
    double tilt = 0.0, y1 = 0.0, y2 = 0.0;
    double power = 0.0;
    std::vector<double> x(s.frames());
    for (std::size_t n = 0; n < x.size(); ++n) {
        // Sum of four uniforms: close enough to Gaussian.
        const double white = (noise.next() + noise.next() + noise.next() + noise.next()) * 0.5;
        tilt = 0.85 * tilt + white;
        const double peak = 0.1 * white + a1 * y1 + a2 * y2;
        // y2 must take the old y1 before y1 is overwritten.
        y2 = y1;
        y1 = peak;
        x[n] = tilt + peak;
        power += x[n] * x[n];
    }
    // The gain comes from the whole take, so a longer sound with the same seed is not simply a
    // shorter one continued. An empty sound has zero power and gets gain 0 instead of 0 / 0.
    const double gain = power > 0 ? 0.05 / std::sqrt(power / double(x.size())) : 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) s.at(n, 0) = static_cast<float>(x[n] * gain);
    return s;
}

}  // namespace pvbench
