// The SDIF marker output of transients (output kind 7): begin and end markers of the transients
// that the analysis reports (marker mode), kept in time order over all channels in the shared
// pending queue; or a detection function over the last 10 amplitude spectra, with one "1MRK"
// marker at each of its local maxima (spectral-difference mode).
#pragma once

#include <array>
#include <vector>

#include "modules/connexion.h"
#include "modules/odata/ocanal-data.h"
#include "runtime/settings/paramhandler.h"

class Ocanal_Data_Transient : public Ocanal_Data {
public:
    static const ClassTag& classTag();
    static constexpr int kRingSize = 10;

    Ocanal_Data_Transient(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;
    void printParams() override;

    int mMode = 2;
    int mDirection = 1;
    ParameterHandler mMinimumAmplitude;
    std::array<std::vector<float>, kRingSize> mRing;
    std::array<float, kRingSize> mRingTimes;
    int mRingPosition = 0;
    std::vector<float> mOlderSum;
    std::vector<float> mNewerSum;
    float mPrevious = 0.0f;
    float mBeforePrevious = 0.0f;
    bool mRingFilled = false;  // the ring holds the first frame's floor
    float mLastTransient[4] = {};
    int mMarkerId = 0;

    bool markerMode() const { return (mMode & 1) != 0; }
    bool extended() const { return (mMode & 4) != 0; }

private:
    void connectSdif(int bins);
    void spectralDifference(const DataFrame& frame, const FrameExtHeader& ext);
    void markers(const DataFrame& frame, const FrameExtHeader& ext);
    // A begin (one matrix) or end (1END, XTRD) frame from the pool, or a new one.
    Pelmar::SDIFFrame* takeFrame(bool end);
    void frequencyRegions(const DataFrame& frame, Pelmar::SDIFFrame& end);
};

// The transient writer of one channel; an allocation failure ends the run.
Ocanal_Data_Transient* new_oca_data_transient(Globals* settings, int channel);
