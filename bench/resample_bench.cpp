// The resampler alone on 60 s of mono noise, fed with frames whose time maps are those an
// identity synthesis writes for each transposition, with the portable inner products and with
// the fastest form this processor runs; then, when the program is given, the share of the
// resampler in a whole transposition run.
//
// usage: resample_bench [korvane-program [work-folder]]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <sndfile.h>

#include "modules/connexion.h"
#include "modules/synthesis/resample.h"
#include "modules/synthesis/resample_kernels.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {
// Times the resampler case by case: main builds one noise buffer, and run_case wraps it into
// frames with computed time maps and pulls them through a fresh module, so both product forms see
// identical input. The global counter is shared between the allocation hook, which raises it, and
// run_case, which takes the difference of two readings. Whole program runs are timed separately,
// from a WAV file holding the same noise.
std::atomic<long> gAllocations{0};

}  // namespace

#include "tests/support/replaced_new.h"

// Counts the request before it is served. Relaxed order is enough because only the total matters
// and no other data is published through the counter.
void* allocation_hook(std::size_t bytes, std::size_t alignment) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return plain_allocation(bytes, alignment);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 44100.0;
constexpr double kSeconds = 60.0;
constexpr int kHop = 512;  // synthesis output samples per frame

// One row of the table. The values of cents should stay within lowest..highest, since the
// breakpoints are built from those two numbers and the frame maps from the function.
struct Case {
    const char* name;
    bool transpose;
    double target;
    float attenuation;
    std::function<double(double)> cents;  // transposition at an input time in seconds
    double lowest, highest;               // range of the transposition, cents
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of this process: on a shared machine wall time also counts the waits.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void run_case(const Case& c, const std::vector<float>& noise, const ResampleKernels& products, const char* form) {
    Globals g;
    g.mBPF.slots[BPT_TRANSPOSITION].clear();
    g.mBPF.slots[BPT_TRANSPOSITION].push_back({0.0, c.lowest});
    // A constant case keeps a single breakpoint. The glide gets a second one at 60 s, which gives
    // the same line as its cents function: -1200 at 0 s, 0 at 30 s, +1200 at 60 s.
    if (c.highest != c.lowest) g.mBPF.slots[BPT_TRANSPOSITION].push_back({kSeconds, c.highest});
    DataFrame input(kHop, 4096, false);
    input.mHeader.mSampleRate = kRate;
    Module_Resampler r(&g, 0);
    r.setParams(c.target, c.transpose, c.attenuation, 0.0f, 0);
    const double designStart = cpu_seconds();
    r.connect(&input);
    const double designTime = cpu_seconds() - designStart;
    // Set after connect(), so that the form under test is in place when the first run() starts.
    r.mProducts = &products;

    // The synthesis stretches input time by the transposition factor; the resampler reads the
    // factor back as its step.
    double inputTime = 0.0;
    size_t read = 0;
    long outputs = 0;
    long allocationsAfterFirstSecond = -1;
    double runTime = 0.0;
    FrameHeader& h = input.mHeader;
    h.origTimes.resize(2);
    h.transp_factors.resize(2);
    h.pc_stretch_factors.resize(1);
    // The noise length, not the input time, ends the loop: 2646000 samples give 5167 whole frames,
    // and the last 496 samples are left out.
    while (read + kHop <= noise.size()) {
        const double x0 = std::exp2(c.cents(inputTime) / 1200.0);
        // At +1200 cents x0 is 2, so 512 samples cover 256 input samples, about 5.8 ms, and the
        // whole noise spans about 30 s of input time.
        const double advance = kHop / x0 / kRate;  // input seconds covered by this frame, roughly
        const double x1 = std::exp2(c.cents(inputTime + advance) / 1200.0);
        h.mTime = inputTime + advance;
        h.origTimes[0] = inputTime;
        h.origTimes[1] = inputTime + advance;
        h.transp_factors[0] = x0;
        h.transp_factors[1] = x1;
        // Works out to x0 again, 2 in the +1200 case, so the stretch factor agrees with the time
        // map.
        h.pc_stretch_factors[0] = kHop / (advance * kRate);
        h.mSampleCount = kHop;
        for (int k = 0; k < kHop; ++k) input.mData[k] = noise[read + static_cast<size_t>(k)];
        read += kHop;
        inputTime += advance;
        // Taken once, before the 87th frame runs (87 * 512 = 44544 samples), so start-up
        // allocations stay out of the figure. The noise must last at least one second for this
        // reading to happen.
        if (allocationsAfterFirstSecond < 0 && read >= static_cast<size_t>(kRate)) allocationsAfterFirstSecond = gAllocations.load();
        // Only run() lies between the two clock readings; computing the map and copying the noise
        // are not charged to the resampler.
        const double start = cpu_seconds();
        if (r.run(true) == kRunFrame) outputs += r.mOutFrame->mHeader.mSampleCount;
        runTime += cpu_seconds() - start;
    }
    // An empty frame marked as the end lets the module hand out what it still holds. Results other
    // than a frame or the end simply lead to another call, so the loop relies on run() finally
    // returning kRunEnd.
    h.mEndOfData = 1;
    h.mSampleCount = 0;
    const long allocations = gAllocations.load() - allocationsAfterFirstSecond;
    for (;;) {
        const int result = r.run(true);
        if (result == kRunFrame) outputs += r.mOutFrame->mHeader.mSampleCount;
        if (result == kRunEnd) break;
    }
    const double outSeconds = static_cast<double>(outputs) / kRate;
    // For example, 0.5 s of run time for 2646000 outputs prints about 189 ns/sample and 120 x real
    // time.
    std::printf("%-22s %-8s a %5d  P %3d  table %7.2f ms  %7.1f ns/sample  %7.1f x real time  allocations %ld\n",
                c.name, form, r.mHalfLength, r.mPhases, designTime * 1e3, runTime * 1e9 / static_cast<double>(outputs),
                outSeconds / runTime, allocations);
}

std::vector<float> make_noise(size_t count) {
    // The fixed seed repeats the same noise on each run of the program, which keeps timings
    // comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> noise(count);
    for (float& v : noise) v = uniform(random);
    return noise;
}

bool write_noise(const std::string& path, const std::vector<float>& noise) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    sf_writef_float(file, noise.data(), static_cast<sf_count_t>(noise.size()));
    sf_close(file);
    return true;
}

// Wall time is used here because std::clock() does not count the processor time of a child
// process.
double time_command(const std::string& command) {
    const Clock::time_point start = Clock::now();
    const int status = std::system(command.c_str());
    const double elapsed = seconds_since(start);
    return status == 0 ? elapsed : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    set_quiet();
    const std::vector<float> noise = make_noise(static_cast<size_t>(kSeconds * kRate));
    // The inner lambda holds its own copy of the value, so the function stored in a Case outlives
    // the call that made it.
    auto constant = [](double cents) { return [cents](double) { return cents; }; };
    const Case cases[] = {
        {"off, ratio 1", false, 0.0, 70.0f, constant(0), 0, 0},
        {"+1200", true, 0.0, 70.0f, constant(1200), 1200, 1200},
        {"-1200", true, 0.0, 70.0f, constant(-1200), -1200, -1200},
        {"+700", true, 0.0, 70.0f, constant(700), 700, 700},
        {"+300", true, 0.0, 70.0f, constant(300), 300, 300},
        {"glide -1200..+1200", true, 0.0, 70.0f, [](double t) { return -1200.0 + 2400.0 * t / kSeconds; }, -1200,
         1200},
        {"+1200 at 90 dB", true, 0.0, 90.0f, constant(1200), 1200, 1200},
    };
    std::printf("resampler alone, 60 s of mono noise at 44.1 kHz, frames of %d samples (processor time)\n", kHop);
    // Null when the processor lacks the instructions, hence the test before each use.
    const ResampleKernels* avx2 = resample_kernels_avx2();
    for (const Case& c : cases) {
        run_case(c, noise, resample_kernels_portable(), "portable");
        if (avx2) run_case(c, noise, *avx2, "avx2");
    }
    if (!avx2) std::printf("(no AVX2 and FMA on this processor: the portable form only)\n");

    if (argc < 2) {
        std::printf("\n(give the program to time whole runs: resample_bench path/to/korvane [folder])\n");
        return 0;
    }
    const std::string program = argv[1];
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const std::string in = folder + "/resample_bench_noise.wav";
    const std::string out = folder + "/resample_bench_out.wav";
    if (!write_noise(in, noise)) {
        std::printf("cannot write %s\n", in.c_str());
        return 1;
    }
    // 1200 cents is a factor of 2, the same stretch as -D2, so the gap between the two times
    // approximates the cost of resampling.
    const double transpose = time_command(program + " -A -Z -Pn -trans 1200 -S " + in + " " + out + " >/dev/null 2>&1");
    const double stretch = time_command(program + " -A -Z -Pn -D2 -S " + in + " " + out + " >/dev/null 2>&1");
    std::printf("\nwhole runs on the same file: -trans 1200 %.2f s, -D2 %.2f s (a failed run shows -1)\n", transpose,
                stretch);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return 0;
}
