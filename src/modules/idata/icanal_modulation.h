// Periodic modulation of an input's transposition ("-trmdlp") and envelope transposition
// ("-trmdle"), optionally with a random frequency and depth redrawn at intervals of output time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ProcessingParams;

class InputModulation {
public:
    // Null when neither the pitch nor the envelope modulation is enabled.
    static std::unique_ptr<InputModulation> create(const ProcessingParams& settings);

    InputModulation(const double pitch[5], const double envelope[5]);

    // Redraws each part whose interval has run out.
    void redrawIfDue();
    // The two-point form over [t0, t1] (input seconds) with dilation c.
    void apply(double t0, double t1, double c, double& tr0, double& tr1, double& env0, double& env1);
    // The form for a segment description: boundary positions in samples at the rate.
    void applyOver(const std::vector<double>& positions, double rate, double c, std::vector<double>& transposition,
                   std::vector<double>& envelope);
    // The larger of the pitch depth as a ratio and the current pitch factor.
    double maxRatio() const;
    void restart();
    void printParams() const;

    // The next value of the object's own 48-bit generator, in [0, 1).
    double draw();

    struct Part {
        double freqMin = 0;
        double freqRange = 0;
        double depthMin = 0;
        double depthRange = 0;
        double interval = 0;
        double angularFreq = 0;  // radians per second of output time
        double depth = 0;        // cents
        double phase = 0;
        double factor = 1;
        double remaining = 1;  // output seconds until the next redraw
    };
    const Part& pitch() const { return mPitch; }
    const Part& envelope() const { return mEnvelope; }

private:
    static Part makePart(const double values[5]);
    void redraw(Part& part);
    void printPart(const Part& part, const char* freqFixed, const char* freqRandom, const char* ampFixed,
                   const char* ampRandom) const;

    uint64_t mState = 0x1330E;  // 48 bits: the state that seeding the drand48 family with 1 gives
    double mScale = 1.0 / 2147483648.0;  // 2^-31
    Part mPitch;
    Part mEnvelope;
};
