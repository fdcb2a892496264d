// The reassigned spectrum through the program: a click, a steady sine and a linear chirp are
// sharpened in time or frequency; the window limit, the second input and the printout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/idata_fixtures.h"
#include "program_suite.h"
#include "sdif_files.h"
#include "test_support.h"

namespace {

using fft_test::formatted;

constexpr double kRate = 44100;
constexpr int N = 1024;

struct Frame {
    double time;
    std::vector<double> power;  // per bin
    double total() const {
        double s = 0;
        for (double p : power) s += p;
        return s;
    }
};

struct ReasCli : krvtest::ProgramSuite<ReasCli> {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        write("click.wav", [](int i) { return i == 22050 ? 0.8 : 0.0; });
        write("sine.wav", [](int i) { return 0.5 * std::sin(2 * M_PI * 100.3 / N * i); });
        write("chirp.wav", [](int i) {
            const double t = i / kRate;
            return 0.5 * std::sin(2 * M_PI * (200 * t + 0.5 * 7800 * t * t));
        });
    }
    static void write(const char* name, const std::function<double(int)>& f) {
        idata_test::write_sound(dir->path() / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, int(kRate),
                                [&](int i, int) { return f(i); });
    }
    // The frames of an analysis written as template mode 3 (amplitude, phase per bin).
    static std::vector<Frame> analyse(const std::string& input, const std::string& method,
                                      std::vector<double>* phases = nullptr) {
        const std::string out = input + "." + method + ".sdif";
        const auto run = korvane(input, {"-A" + method, "-N1024", "-OS3"}, out);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::vector<Frame> frames;
        const auto file = krvtest::read_sdif(path(out));
        for (const auto* f : file.with("1GB3")) {
            const auto amplitude = krvtest::sdif_column(f->GetMatrix(1u), 0);
            Frame frame{f->GetTime(), {}};
            for (double a : amplitude) frame.power.push_back(a * a);
            frames.push_back(frame);
            if (phases) {
                const auto p = krvtest::sdif_column(f->GetMatrix(1u), 1);
                phases->insert(phases->end(), p.begin(), p.end());
            }
        }
        return frames;
    }
};


// One output frame per analysis frame, in order, with zero phases; the click's energy gathers in
// the frame whose slot holds 0.5 s.
TEST_F(ReasCli, ClickGathersInOneFrame) {
    std::vector<double> phases;
    const auto reassigned = analyse("click.wav", "reasfft", &phases);
    const auto plain = analyse("click.wav", "fft");
    ASSERT_EQ(reassigned.size(), plain.size());
    ASSERT_GT(reassigned.size(), 100u);
    for (size_t j = 0; j < plain.size(); ++j) ASSERT_EQ(reassigned[j].time, plain[j].time);
    for (double p : phases) ASSERT_EQ(p, 0.0);
    double total = 0, best = 0;
    for (const Frame& f : reassigned) total += f.total();
    const double hop = reassigned[1].time - reassigned[0].time;
    for (const Frame& f : reassigned)
        if (std::fabs(f.time - 0.5) <= hop / 2) best = std::max(best, f.total());
    EXPECT_GT(best, 0.9 * total);
}

// Steady frames of a sine at bin 100.3: at least 90 % of each frame's energy on bin 100.
TEST_F(ReasCli, SineGathersOnItsBin) {
    const auto frames = analyse("sine.wav", "reasfft");
    ASSERT_GT(frames.size(), 100u);
    for (size_t j = 20; j + 20 < frames.size(); ++j) EXPECT_GT(frames[j].power[100], 0.9 * frames[j].total()) << j;
}

// Steady frames of a 200 -> 8000 Hz chirp: at least 80 % of each frame's energy within one bin
// of the chirp's frequency at the frame's time; the plain spectrogram is more spread (Renyi
// entropy of order 3 higher).
TEST_F(ReasCli, ChirpFollowsItsFrequency) {
    const auto frames = analyse("chirp.wav", "reasfft");
    ASSERT_GT(frames.size(), 100u);
    for (size_t j = 20; j + 20 < frames.size(); ++j) {
        const double f = 200 + 7800 * frames[j].time;
        const int b = int(std::lround(f * N / kRate));
        double near = 0;
        for (int k = std::max(b - 1, 0); k <= b + 1; ++k) near += frames[j].power[k];
        EXPECT_GT(near, 0.8 * frames[j].total()) << j;
    }
    auto renyi3 = [](const std::vector<Frame>& all) {
        double total = 0, cubes = 0;
        for (const Frame& f : all) total += f.total();
        for (const Frame& f : all)
            for (double p : f.power) cubes += std::pow(p / total, 3);
        return -0.5 * std::log2(cubes);
    };
    EXPECT_LT(renyi3(frames), renyi3(analyse("chirp.wav", "fft")));
}

TEST_F(ReasCli, WindowAndFftSize) {
    EXPECT_EQ(korvane("click.wav", {"-Areasfft", "-M1024", "-N1024", "-Oa:amp"}, "a.txt").status, 0);
    // A window one sample longer makes the input channel raise N to 2048.
    EXPECT_EQ(korvane("click.wav", {"-Areasfft", "-M1025", "-N1024", "-Oa:amp"}, "b.txt").status, 0);
}

// The frames carry zero phases and no frequencies: the freq column gives each bin's centre, and
// the strongest bin of the sine (bin 100.3) is bin 100.
TEST_F(ReasCli, FrequencyColumnIsTheBinCentre) {
    const auto run = korvane("sine.wav", {"-Areasfft", "-N1024", "-Oa:t,freq,amp"}, "freq.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(path("freq.txt"));
    std::string line;
    const double spacing = kRate / N;
    int rows = 0, frames = 0, offGrid = 0, strongest = -1;
    double peak = 0.0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<double> v;
        for (double x; fields >> x;) v.push_back(x);
        if (v.size() == 1) ++frames;
        if (v.size() != 2) continue;
        ++rows;
        const double k = v[0] / spacing;
        offGrid += std::fabs(k - std::round(k)) > 1e-4;
        if (frames == 20 && v[1] > peak) {
            peak = v[1];
            strongest = int(std::lround(k));
        }
    }
    EXPECT_GT(frames, 20);
    EXPECT_EQ(rows, frames * (N / 2 + 1));
    EXPECT_EQ(offGrid, 0);
    EXPECT_EQ(strongest, 100);
}

// Zero phases in every frame would make a buzz at the frame rate: no sound is made from it.
TEST_F(ReasCli, RefusedWithASynthesis) {
    const auto run = korvane("sine.wav", {"-Areasfft", "-Z"}, "buzz.wav");
    EXPECT_EQ(run.status, 255);
    EXPECT_NE((run.out + run.err).find(lang_getmessage("leccmd:synthesimp")), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path("buzz.wav")));
}

TEST_F(ReasCli, NotAMethodOfTheSecondInput) {
    const auto run = krvtest::run_program(
        {KRV_PROGRAM, "-S" + path("click.wav"), "-s" + path("sine.wav"), "-Afft", "-areasfft", "-Z", path("x.wav")});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE((run.out + run.err).find(lang_getmessage("krv:badanaltype2")), std::string::npos) << run.out << run.err;
}

TEST_F(ReasCli, Printout) {
    const auto run = korvane("click.wav", {"-v", "-Areasfft", "-ns", "-Oa:amp"}, "p.txt");
    ASSERT_EQ(run.status, 0);
    const auto lines = krvtest::printout_lines(run.out + run.err);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    const char* on = lang_getmessage("general:on");
    const char* off = lang_getmessage("general:off");
    EXPECT_TRUE(has(formatted("analyse-pre-fft:treass", on)));
    EXPECT_TRUE(has(formatted("analyse-pre-fft:freass", on)));
    EXPECT_TRUE(has(formatted("analyse:specnorm", off)));
}

}  // namespace
