// A synthesis module over a settings object with a small window table, and the analysis frames
// that the tests feed it: complex spectra of a known signal cut and windowed as the pre-FFT
// module does, or amplitude/phase/frequency frames written by hand.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <vector>

#include "dsp/krv_window.h"
#include "dsp/spekra_fft.h"
#include "modules/connexion.h"
#include "modules/synthesis/synthese.h"
#include "runtime/settings/globals.h"

namespace synth_test {

constexpr double kRate = 44100.0;

struct Synth {
    explicit Synth(int N = 1024, std::vector<int> sizes = {1024}, const char* window = "hanning", int channels = 1)
        : fft(N), input(N + 2, 0x100) {
        for (int size : sizes) {
            g.mWindows[0].push_back(g.mWindowBuilder(window, size));
            g.mWindowSizes[0].push_back(size);
            g.mWinSizeMax[0] = std::max(g.mWinSizeMax[0], size);
        }
        g.mWindowsBuilt[0] = true;
        g.mNumChannels = channels;
        g.mSynOversamp = 7;
        g.mSynSkip = 10;
        input.mHeader.mSampleRate = kRate;
        input.mHeader.mExt.mWinLength = sizes.back();
    }
    ~Synth() { module.reset(); }

    // Builds and connects the module; settings changes go before this call.
    Module_Synthese& make() {
        module.reset(new_synthetiseur(&g, 0));
        module->connect(&input);
        return *module;
    }

    const SWindow& window(int index = 0) const { return *g.mWindows[0][index]; }

    // Input frame k of a steady run: centred on sample k * hop of the output time line, with the
    // segment ((k - 1) hop, k hop) in seconds.
    void describe(int k, double hop, double dil = 1.0, int64_t origin = 0) {
        FrameHeader& h = input.mHeader;
        const double centre = static_cast<double>(origin) + k * hop;
        h.mTime = centre / kRate;
        h.inSegEndTime = h.mTime;
        h.frameStep = hop;
        h.inframeStep = hop;
        h.origTimes.resize(2);
        h.origTimes[0] = (centre - hop) / kRate;
        h.origTimes[1] = centre / kRate;
        h.pc_stretch_factors.resize(1);
        h.pc_stretch_factors[0] = dil;
        h.transp_factors.resize(2);
        h.transp_factors[0] = h.transp_factors[1] = 1.0;
        h.mSampleCount = fft;
        h.mEndOfData = 0;
    }

    // The complex spectrum (time origin at the window centre) of x[start .. start + w - 1], windowed.
    void complexFrame(const std::function<double(int64_t)>& x, int64_t start, int windowIndex = 0) {
        const SWindow& win = window(windowIndex);
        const int w = win.size();
        std::vector<float> block(fft, 0.0f);
        for (int j = 0; j < w; ++j) block[j] = static_cast<float>(x(start + j)) * win.window()[j];
        std::vector<float> packed(fft);
        spekra::realfft(block.data(), packed.data(), fft, 1, nullptr);
        auto* pairs = reinterpret_cast<std::complex<float>*>(packed.data());
        spekra::spectrumCenterShift(pairs, pairs + fft / 2, pairs, w, fft, 1);
        input.mCode = 0x100;
        input.mData.resize(fft + 2);
        for (int j = 0; j < fft; ++j) input.mData[j] = packed[j];
        input.mData[fft] = input.mData[fft + 1] = 0.0f;
        input.setComplexViews();
        input.mHeader.mExt.mWinLength = w;
    }

    // The same frame as amplitude/phase pairs of the centred spectrum (code 0x800 by default).
    void polarFrame(const std::function<double(int64_t)>& x, int64_t start, uint32_t code = 0x800) {
        complexFrame(x, start);
        std::vector<float> packed(input.mData.data(), input.mData.data() + fft);
        std::vector<float> pairs(fft + 2);
        spekra::spectrumToPolar(packed.data(), packed.data() + fft, pairs.data());
        input.mCode = code;
        for (int j = 0; j < fft + 2; ++j) input.mData[j] = pairs[j];
        input.mFreq.resize(fft / 2 + 1);
        for (int k = 0; k <= fft / 2; ++k) input.mFreq[k] = static_cast<float>(k * kRate / fft);
        input.mvPhSyncOffset.clear();
        input.mvPhRestart.clear();
        input.mvPhSyncChanOffset.clear();
    }

    // Output blocks of one step and of the further steps it asks for, appended to out.
    int step(bool newInput, std::vector<float>& out) {
        int result = module->run(newInput);
        for (;;) {
            if (result == kRunFrame || result == kRunMore) {
                const DataFrame& block = *module->mOutFrame;
                out.insert(out.end(), block.mData.data(), block.mData.data() + block.mData.size());
            }
            if (result != kRunMore) return result;
            result = module->run(false);
        }
    }

    int fft;
    Globals g;
    DataFrameAna input;
    std::unique_ptr<Module_Synthese> module;
};

// Keeps the samples of every block the synthesis emits.
class BlockRecorder : public Module {
public:
    BlockRecorder(Globals* settings, int channel) : Module(settings, channel, 0, 1792) {
        mKind = kKindOutput;
        mDescription = "block recorder";
    }
    int run(bool) override {
        const DataFrame& in = *mInFrame;
        if (in.mHeader.mEndOfData) return kRunEnd;
        const int n = std::min<int>(in.mHeader.mSampleCount, in.mData.size());
        samples.insert(samples.end(), in.mData.data(), in.mData.data() + n);
        return kRunFrame;
    }
    std::vector<float> samples;
};

// The identity over frames at hop samples: every frame the complex spectrum of x, then the end.
// Output sample k is x(origin + k) where the module starts at origin.
inline std::vector<float> identity_run(Synth& s, const std::function<double(int64_t)>& x, int frames, int hop,
                                       int64_t origin = 0) {
    std::vector<float> out;
    const int w = s.window().size();
    const int64_t offset = w / 2 - 1;  // an even window is centred half a sample after its centre sample
    for (int k = 0; k < frames; ++k) {
        s.describe(k, hop, 1.0, origin);
        s.complexFrame(x, origin + int64_t(k) * hop - (w % 2 == 0 ? offset : (w - 1) / 2));
        s.step(true, out);
    }
    s.input.mHeader.mEndOfData = 1;
    while (s.step(true, out) != kRunEnd) {
    }
    return out;
}

}  // namespace synth_test
