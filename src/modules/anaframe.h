// The analysis frame of the FFT analysis method: an analysis frame with the state it needs while it
// waits in the method's look-ahead queue (transient state, spectrum snapshots taken at an attack,
// per-bin transient masks, optional reassignment vectors, a voicing estimate).
#pragma once

#include <complex>
#include <cstdint>

#include "modules/connexion.h"

class AnaFrame : public DataFrameAna {
public:
    static constexpr double kOpenEnd = 4611686018427387904.0;  // 2^62: no transient end, no keep time

    AnaFrame();
    AnaFrame(int limit, uint32_t code);
    AnaFrame(const AnaFrame& other);
    AnaFrame& operator=(const AnaFrame& other) {
        assignTo(other);
        return *this;
    }

    DataFrame* clone() const override;
    // From another AnaFrame: the analysis part, then the transient state, masks, snapshots and
    // reassignment vectors (not the voicing estimate, the second peak mask or the two levels).
    // From a plain analysis frame: the analysis part, then clearTransientData.
    void assignTo(const DataFrame& source) override;

    // Prepares the frame for a new analysis instant: silent, values zeroed, every analysis and
    // transient member cleared, capacities kept.
    void clearFrame();
    // clearFrame but for the values of the main buffer and the frequencies, which stay as they
    // are: for a caller that writes them all at once.
    void clearFrameKeepingValues();
    void clearTransientData();

    // The optional reassignment buffers, one value per bin.
    void enableTimeReass(bool withDerivative);
    void disableTimeReass();
    void enableFreqReass();
    void disableFreqReass();

    // Refreshes mvMaxPos and mvMinPos from the amplitude view; returns the number of minima.
    int updateMinMax();

    // The restart mark, or also the restart imposed by another channel when `forced`.
    bool isRestart(bool forced) const { return mRestart || (forced && mRestartForced); }
    void resetTransientState();
    // Ends the frame's attack: reset, times open, the given mark, the restart still to come.
    void releaseTransientState(uint8_t mark);
    // The flags, the three times and the two levels of the other frame; no vector.
    void copyTransientState(const AnaFrame& other);
    // mvIsTransC := mask (or mvTransMask | mask when combining), then every peak whose maximum bin
    // is marked gets its whole region marked.
    void updateTransientMask(const norvix::Vector<uint8_t>& mask, bool combine);
    // Carries the previous frame's transient state into this one; raises the amplitude level by
    // the largest marked amplitude of the band [first, last]. An empty band throws InternalError.
    void extendState(const AnaFrame& previous, int first, int last, bool combine);

    double mTransStart = 0.0;
    double mTransEnd = kOpenEnd;
    double mTransKeepUntil = -kOpenEnd;
    norvix::Vector<float> mvTransSnapAmp;
    norvix::Vector<std::complex<float>> mvTransSnapCplx;
    norvix::Vector<float> mvTransSnapFreq;
    norvix::Vector<float> mvTransSnapPha;
    norvix::Vector<uint8_t> mvTransSnapIsSin;
    float mVUFreqEstimate = 0.0f;  // -1.0: discarded by the voicing finalisation
    norvix::Vector<float> mvTimeReass;
    norvix::Vector<float> mvTimeReassDeriv;
    norvix::Vector<float> mvFreqReass;
    norvix::Vector<uint8_t> mvTransPeakMask2;
    norvix::Vector<uint8_t> mvTransPeakMask;
    norvix::Vector<uint8_t> mvTransMask;
    float mTransRelLevel = 0.0f;
    float mTransAmpLevel = 0.0f;
    uint8_t mHasTimeReass = 0;
    uint8_t mHasFreqReass = 0;
    uint8_t mSpecNormOn = 0;
    uint8_t mAttack = 0;
    uint8_t mRestart = 0;
    uint8_t mRestartPending = 0;
    uint8_t mRestartForced = 0;
    uint8_t mTransMark = 0;

private:
    int binCount() const { return mData.size() / 2; }
};

// The frame as an AnaFrame when its tag is 3; else null.
AnaFrame* castToAnaFrame(DataFrame* frame);
const AnaFrame* castToAnaFrame(const DataFrame* frame);
