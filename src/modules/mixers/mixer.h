// The two-input mixer: one frame of input 1 (left) and one of input 2 (right) per step,
// brought into the representation its model needs, mixed by the model. Its inputs and
// output frame are set when the second input's chain is joined (add_patch).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/mixers/mixer_model.h"
#include "modules/module.h"

// Mixer type codes.
inline constexpr uint32_t kMixerCross = 768;
inline constexpr uint32_t kMixerAdd = 769;
inline constexpr uint32_t kMixerMul = 770;
inline constexpr uint32_t kMixerAmul = 786;
inline constexpr uint32_t kMixerPmul = 802;

class Module_Mixer : public Module {
public:
    Module_Mixer(Globals* settings, int channel, uint32_t type);
    ~Module_Mixer() override;

    static const ClassTag& classTag();

    void* castTo(const ClassTag& tag) override;
    int run(bool newInput) override;
    void printParams() override;
    // Nothing to attach: add_patch has set both input frames.
    DataFrame* connect(DataFrame* left) override;
    bool isThreaded() const override { return false; }
    void reset() override {}

    std::unique_ptr<MixerModel> model;
    int32_t fftSize = 0;    // connection limit of input 1's frame - 2
    double binWidth = 0.0;  // input 1's sample rate / fftSize
    double curTime = 0.0;   // time of input 1's current frame
    float ampconst1 = 1.0f;
    float ampconst2 = 0.0f;
    float phaseconst1 = 1.0f;
    float phaseconst2 = 0.0f;
    float cofactor = 0.0f;
    std::vector<int32_t> slotIndex;  // the cross model's slot reference: one index per parameter

    // The parameters in break-point order.
    float& param(int index);

private:
    // Step 4: both inputs into the model's representation; false when the step ends silent.
    bool prepareInputs(DataFrame& left, DataFrame& right, DataFrame& out);
};
