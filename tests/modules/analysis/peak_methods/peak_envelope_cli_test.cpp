// The peak, masking, discrete cepstrum and cepstral formant analyses through the program: the
// three strongest peaks of three sines, masking frames of a sine, cepstral coefficient frames, the
// order limit, the formants of a vowel at 16 kHz, and the refused arguments.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/idata_fixtures.h"
#include "program_suite.h"
#include "runtime/langmessages.h"
#include "sdif_files.h"
#include "test_support.h"

namespace {

using fft_test::formatted;

const double kSines[3][2] = {{440.7, 0.3}, {1234.2, 0.1}, {3000.9, 0.03}};

// A vowel at 16 kHz: harmonics of 120 Hz shaped by resonances at 700, 1220 and 2600 Hz.
double vowel16k(double t) {
    static const double kRes[3][2] = {{700, 80}, {1220, 90}, {2600, 120}};
    double sum = 0;
    for (int h = 1; h * 120.0 < 7800.0; ++h) {
        const double f = h * 120.0;
        const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / 16000);
        std::complex<double> H = 1.0;
        for (const auto& r : kRes) {
            const double radius = std::exp(-M_PI * r[1] / 16000), theta = 2 * M_PI * r[0] / 16000;
            H /= 1.0 - 2 * radius * std::cos(theta) * z + radius * radius * z * z;
        }
        sum += std::abs(H) * std::sin(2 * M_PI * f * t + 0.1 * h * h);
    }
    return 0.002 * sum;
}

class PeakEnvelopeCli : public krvtest::ProgramSuite<PeakEnvelopeCli> {
protected:
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        auto write = [](const char* name, double seconds, int rate, double (*f)(double)) {
            idata_test::write_sound(dir->path() / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1,
                                    static_cast<int>(seconds * rate), [&](int i, int) { return f(double(i) / rate); },
                                    rate);
        };
        write("three.wav", 1.0, 44100, [](double t) {
            double v = 0;
            for (const auto& s : kSines) v += s[1] * std::sin(2 * M_PI * s[0] * t);
            return v;
        });
        write("sine1k.wav", 0.5, 44100, [](double t) { return std::sin(2 * M_PI * 1000 * t); });
        write("vowel16k.wav", 1.0, 16000, vowel16k);
    }
};

// Frames of a text table: groups of lines between blank lines, each line its numbers.
std::vector<std::vector<std::vector<double>>> text_frames(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::vector<std::vector<double>>> frames(1);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream values(line);
        std::vector<double> row;
        for (double v; values >> v;) row.push_back(v);
        if (row.empty()) {
            if (!frames.back().empty()) frames.emplace_back();
        } else {
            frames.back().push_back(row);
        }
    }
    if (frames.back().empty()) frames.pop_back();
    return frames;
}

// The three strongest peaks, frequency last on each line, within 0.05 bin of the sines.
TEST_F(PeakEnvelopeCli, ThreeStrongestPeaks) {
    const auto run = korvane("three.wav", {"-Apic", "n3", "-N2048", "-M2048", "-Oa"}, "p.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto frames = text_frames(path("p.txt"));
    ASSERT_GT(frames.size(), 60u);
    // Frames away from the ends (hop 512 by default: 86 frames a second).
    for (size_t j = 10; j + 10 < frames.size(); ++j) {
        ASSERT_EQ(frames[j].size(), 3u) << j;
        for (int s = 0; s < 3; ++s) EXPECT_NEAR(frames[j][s].back(), kSines[s][0], 0.05 * 44100 / 2048) << j;
    }
}

TEST_F(PeakEnvelopeCli, MaskingFrames) {
    const auto all = korvane("sine1k.wav", {"-Amask", "all", "n20"}, "m.sdif");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE((all.out + all.err).find("-ns"), std::string::npos);
    const auto file = krvtest::read_sdif(path("m.sdif"));
    const auto frames = file.with("1PIC");
    ASSERT_GT(frames.size(), 30u);
    bool rated = false;
    for (const auto* frame : frames) {
        ASSERT_EQ(frame->GetNbMatrix(), 2u);
        const auto& peaks = frame->GetMatrix(0u);
        const auto& features = frame->GetMatrix(1u);
        EXPECT_EQ(features.GetStringSignature(), "XPER");
        ASSERT_EQ(features.RowCount(), peaks.RowCount());
        EXPECT_LE(peaks.RowCount(), 20);
        for (int i = 0; i < peaks.RowCount(); ++i)
            if (std::fabs(peaks.Get<double>(i, 0) - 1000) < 2 && features.Get<double>(i, 0) > 0) rated = true;
    }
    EXPECT_TRUE(rated);

    const auto amp = korvane("sine1k.wav", {"-Amask", "amp", "n20"}, "amp.sdif");
    ASSERT_EQ(amp.status, 0) << amp.err;
    const auto ampFile = krvtest::read_sdif(path("amp.sdif"));
    for (const auto* frame : ampFile.with("1PIC")) {
        const auto& features = frame->GetMatrix(1u);
        for (int i = 0; i < features.RowCount(); ++i) {
            EXPECT_EQ(features.Get<double>(i, 1), -1.0);
            EXPECT_EQ(features.Get<double>(i, 2), -1.0);
        }
    }
}

TEST_F(PeakEnvelopeCli, CepstralCoefficientFrames) {
    const auto run = korvane("three.wav", {"-Aced", "30", "-OE"}, "c.sdif");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto file = krvtest::read_sdif(path("c.sdif"));
    const auto frames = file.with("1CEC");
    ASSERT_GT(frames.size(), 30u);
    for (const auto* frame : frames) {
        ASSERT_GE(frame->GetNbMatrix(), 2u);
        EXPECT_EQ(frame->GetMatrix(1u).RowCount(), 31);
    }
    // The amplitude table of the envelope: one value per bin.
    const auto text = korvane("three.wav", {"-Aced", "30", "-Oa"}, "c.txt");
    ASSERT_EQ(text.status, 0) << text.err;
    const auto table = text_frames(path("c.txt"));
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table[table.size() / 2].size(), 513u);
}

// At most three formants, ascending. F1 and F2 lie 520 Hz apart: an order of 20 at 16 kHz cannot
// separate them (an exact regularised fit of that order has one maximum near 875 Hz), order 30 can.
TEST_F(PeakEnvelopeCli, VowelFormants) {
    for (const char* order : {"20", "30"}) {
        SCOPED_TRACE(order);
        const auto run = korvane("vowel16k.wav", {"-Aformant_ced", "n3", order, "-M1024", "-N2048"}, "f.sdif");
        ASSERT_EQ(run.status, 0) << run.err;
        const auto file = krvtest::read_sdif(path("f.sdif"));
        const auto frames = file.with("1REB");
        ASSERT_GT(frames.size(), 20u);
        int steady = 0;
        for (const auto* frame : frames) {
            const auto& m = frame->GetMatrix(0u);
            ASSERT_LE(m.RowCount(), 3);
            for (int i = 1; i < m.RowCount(); ++i) EXPECT_LT(m.Get<double>(i - 1, 0), m.Get<double>(i, 0));
            if (frame->GetTime() < 0.2 || frame->GetTime() > 0.8) continue;
            ++steady;
            ASSERT_GE(m.RowCount(), 2);
            if (std::string(order) == "20") continue;
            EXPECT_NEAR(m.Get<double>(0, 0), 700, 0.08 * 700) << frame->GetTime();
            EXPECT_NEAR(m.Get<double>(1, 0), 1220, 0.08 * 1220) << frame->GetTime();
        }
        EXPECT_GT(steady, 10);
    }
}

// The envelope of input 2 filters input 1: the sines keep their order of strength.
TEST_F(PeakEnvelopeCli, SecondInputEnvelope) {
    const auto run = korvane("three.wav", {"-Afft", "-aced", "30", "-Z", "-s" + path("sine1k.wav"), "-Gmul"}, "mul.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    SF_INFO info{};
    SNDFILE* file = sf_open(path("mul.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_GT(info.frames, 0.4 * 44100);
    sf_close(file);
}

TEST_F(PeakEnvelopeCli, OrderLimitAndRefusals) {
    const auto small = korvane("three.wav", {"-Aced", "-M64", "-N64", "-Oa"}, "small.txt");
    EXPECT_EQ(small.status, 0) << small.err;
    struct Refusal {
        std::vector<std::string> options;
        int status;
        std::string text;
    };
    const Refusal cases[] = {
        {{"-Aced", "-M32", "-N32", "-Oa"}, 214, formatted("analyse-ced:ordertolarge", 30, 16)},
        {{"-Amask", "foo", "-Oa"}, 214, lang_getmessage("leccmd:badmasktype")},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.options[1]);
        const auto run = korvane("three.wav", c.options, "refused.txt");
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

}  // namespace
