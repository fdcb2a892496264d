// Option combinations of different subsystems that used to crash, hang or write nothing (filters
// after data analyses, -Araw without a writer, an empty range, a second input with a look-ahead):
// each ends with a clear refusal, or with a whole, finite sound. Every run gets a time and a memory
// limit, so that a run without end fails here instead of stopping the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runs.h"
#include "sdif_files.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::read_sound;
using krvtest::RunResult;
using krvtest::SoundData;

namespace {

constexpr double kRate = 44100.0;
constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int64_t kLength = 66150;  // 1.5 s
constexpr double kPeak = 0.5;

// 150 Hz with partials 1..39 at 1/k, about kPeak at its peak.
double harmonic(int64_t i) {
    double value = 0.0;
    for (int k = 1; k < 40; ++k) value += std::sin(2 * M_PI * 150.0 * k * double(i) / kRate) / k;
    return 0.29 * value;
}

double to_code(double x) { return std::lrint(x * 32767.0); }

struct Fixtures {
    krvtest::TempDir dir;
    fs::path at(const std::string& name) const { return dir.path() / name; }
    Fixtures() {
        krvtest::write_sound(at("harm.wav"), kWav16, 1, kLength, [](int64_t i, int) { return to_code(harmonic(i)); });
        krvtest::write_sound(at("harm_st.wav"), kWav16, 2, kLength, [](int64_t i, int c) {
            return to_code(c == 0 ? harmonic(i) : kPeak * std::sin(2 * M_PI * 330.0 * double(i) / kRate));
        });
        krvtest::write_sound(at("six.wav"), kWav16, 6, 44100, [](int64_t i, int c) {
            return to_code(kPeak * std::sin(2 * M_PI * 100.0 * (c + 1) * double(i) / kRate));
        });
        // Zeros with impulses: most frames are silent.
        krvtest::write_sound(at("clicks.wav"), kWav16, 1, 52920, [](int64_t i, int) {
            return to_code(i % 5512 == 0 ? 0.9 : (i % 8820 == 100 ? -0.7 : 0.0));
        });
        krvtest::write_sound(at("noise.wav"), kWav16, 1, kLength, [](int64_t i, int) {
            uint32_t state = static_cast<uint32_t>(i) * 2654435761u + 12345u;  // fixed, hashed noise
            state ^= state >> 15;
            state *= 2246822519u;
            state ^= state >> 13;
            return to_code(0.3 * (double(state % 20001u) / 10000.0 - 1.0));
        });
        krvtest::write_sound(at("one.wav"), kWav16, 1, 1, [](int64_t, int) { return to_code(kPeak); });
        krvtest::write_sound(at("short.wav"), kWav16, 1, 882, [](int64_t i, int) {
            return to_code(kPeak * std::sin(2 * M_PI * 440.0 * double(i) / kRate));
        });
        dir.write("breakpt.txt", "0 0 3 100 0 1000 -20 5000 -40\n1 0 3 100 -10 2000 0 8000 -60\n");
        dir.write("breakpt2.txt", "0 2 3 100 -6 1 1000 0 0 5000 -20 2\n1 2 3 100 -6 1 1000 0 0 5000 -20 2\n");
        // A noise model (averaged spectra) and LPC coefficients, written by the program itself.
        run({"-A", "-OM1", "-avseg", "", "-S", at("noise.wav").string(), at("noise_om1.sdif").string()});
        run({"-Alpc", "-OE", "-S", at("harm.wav").string(), at("harm_lpc_oe.sdif").string()});
    }
    RunResult run(const std::vector<std::string>& args) const {
        // A run past 60 s is killed (status 137); memory above 2 GB fails the allocation.
        std::vector<std::string> limited{"-s", "KILL", "60", KRV_PROGRAM};
        limited.insert(limited.end(), args.begin(), args.end());
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        options.memoryLimit = size_t(2) << 30;
        return krvtest::run_with_echo("/usr/bin/timeout", limited, options);
    }
};

const Fixtures& fx() {
    static const Fixtures fixtures;
    return fixtures;
}

// "@name" stands for the fixture file of that name.
std::vector<std::string> expand(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) out.push_back(a.size() > 1 && a[0] == '@' ? fx().at(a.substr(1)).string() : a);
    return out;
}

struct Refusal {
    const char* id;
    std::vector<std::string> args;  // the output name last
    int status;
    const char* key;  // the catalogue key of the message
};

// Filters after analyses without spectra (A1-A4), -Araw without a data writer (M1, T3), an empty
// begin/end range (E2), and the envelope output of a complex spectrum (A5; its frame leaked).
TEST(CombinationMends, RefusedWithAClearMessage) {
    const char* const filter = "leccmd:filternospectrum";
    const char* const raw = "leccmd:rawnodatafile";
    const char* const range = "icanal:emptyrange";
    const Refusal cases[] = {
        {"A1", {"-S", "@harm.wav", "-Aformant_lpc", "-Fsub", "@noise_om1.sdif", "o.sdif"}, 255, filter},
        {"A1", {"-S", "@harm.wav", "-Af0", "fm60", "-Fsub", "@noise_om1.sdif", "o.sdif"}, 255, filter},
        {"A1", {"-S", "@harm.wav", "-Aformant_ced", "-Fsub", "@noise_om1.sdif", "o.sdif"}, 255, filter},
        {"A1", {"-S", "@harm.wav", "-Af0p", "-Fsub", "@noise_om1.sdif", "o.sdif"}, 255, filter},
        {"A2", {"-S", "@clicks.wav", "-Amask", "-Ffshift", "0", "o.sdif"}, 255, filter},
        {"A3", {"-S", "@harm.wav", "-Af0", "fm60", "-Fgabarit", "@harm_lpc_oe.sdif", "o.sdif"}, 255, filter},
        {"A4", {"-S", "@clicks.wav", "-Apic", "-Fbreakpt", "@breakpt.txt", "o.sdif"}, 255, filter},
        {"A4", {"-S", "@harm_st.wav", "-Apic", "-Fbreakpt", "@breakpt2.txt", "-I1000", "o.gab"}, 255, filter},
        {"A4", {"-S", "@clicks.wav", "-Apic", "-Fbreakpt-noex", "@breakpt.txt", "-Oa", "o.txt"}, 255, filter},
        {"M1", {"-S", "@harm.wav", "-Araw", "o.bin"}, 255, raw},
        {"M1", {"-S", "@harm.wav", "-Araw", "-Ob", "o.bin"}, 255, raw},
        {"M1", {"-S", "@harm.wav", "-Araw", "-OS3", "o.sdif"}, 255, raw},
        {"T3", {"-S", "@harm.wav", "-Araw", "-mt", "2", "o.bin"}, 255, raw},
        {"E2", {"-S", "@harm.wav", "-A", "-B0.2", "-E100", "-Z", "o.wav"}, 214, range},
        {"E2", {"-S", "@short.wav", "-A", "-B1000", "-Z", "o.wav"}, 214, range},
        {"A5", {"-S", "@harm.wav", "-A", "-output_env", "-output_vuf", "o.sdif"}, 214,
         "analyse-fft:no_complexspectralpreserve"},
    };
    for (const Refusal& c : cases) {
        const std::vector<std::string> args = expand(c.args);
        SCOPED_TRACE(std::string(c.id) + ": " + c.args[2] + " " + c.args[3]);
        fs::remove(fx().at(c.args.back()));
        const RunResult r = fx().run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        // A refused run leaves no sound behind; a data file may hold its header only.
        const fs::path sound = fx().at("o.wav");
        if (c.args.back() == "o.wav") {
            EXPECT_FALSE(fs::exists(sound) && fs::file_size(sound) > 100);
        }
    }
}

struct Sound {
    const char* id;
    std::vector<std::string> args;  // before "-Z -OsWf out.wav"
    int64_t frames;                 // the input's length
    int64_t slack = 1024;           // the samples the end may lose
    bool level = true;              // the output's level is checked
};

// A second input analysed with a look-ahead (-shape, -rnd_force, transients, envelope with a
// transposition) on mono and multichannel inputs: these ran without end (T1, T2).
TEST(CombinationMends, SecondInputWithLookAheadEnds) {
    const Sound cases[] = {
        {"T1", {"-S", "@harm.wav", "-A", "-s", "@harm.wav", "-a", "-shape", "1"}, kLength},
        {"T1", {"-S", "@harm.wav", "-A", "-s", "@harm.wav", "-a", "-rnd_force"}, kLength},
        {"T1", {"-S", "@harm.wav", "-A", "-s", "@harm.wav", "-a", "-shape", "1", "-M8192"}, kLength},
        // Input 1 lost its first frames to input 2's look-ahead: nothing was left of a short one.
        {"T1", {"-S", "@one.wav", "-A", "-s", "@harm.wav", "-a", "-shape", "1"}, 1, 0, false},
        {"T1", {"-S", "@one.wav", "-A", "-s", "@harm.wav", "-a", "-rnd_force"}, 1, 0, false},
        {"F2", {"-S", "@one.wav", "-A", "-s", "@harm.wav", "-a", "-p1"}, 1, 0, false},
        {"T2", {"-S", "@harm_st.wav", "-A", "-s", "@harm_st.wav", "-a", "-p1"}, kLength},
        {"T2", {"-S", "@harm_st.wav", "-A", "-s", "@harm.wav", "-a", "-p1"}, kLength},
        {"T2", {"-S", "@harm_st.wav", "-A", "-s", "@harm.wav", "-a", "-envp", "-trans", "500"}, kLength},
        {"T2", {"-S", "@harm_st.wav", "-A", "-s", "@harm_st.wav", "-a", "-envp", "-trans", "500"}, kLength},
        {"T2", {"-S", "@six.wav", "-A", "-s", "@harm.wav", "-a", "-p1"}, 44100},
    };
    for (const Sound& c : cases) {
        std::vector<std::string> args = expand(c.args);
        std::string trace = c.id;
        for (size_t k = 4; k < c.args.size(); ++k) trace += " " + c.args[k];
        SCOPED_TRACE(trace + " on " + c.args[1]);
        fs::remove(fx().at("out.wav"));
        args.insert(args.end(), {"-Z", "-OsWf", fx().at("out.wav").string()});
        const RunResult r = fx().run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const SoundData out = read_sound(fx().at("out.wav"));
        // Whole: input 1's first frames used to go by while input 2 filled its look-ahead.
        EXPECT_GE(out.frames, std::max<int64_t>(c.frames - c.slack, 1));
        EXPECT_LE(out.frames, c.frames + 2048);
        double peak = 0.0;
        bool finite = true;
        for (double v : out.samples) {
            finite = finite && std::isfinite(v);
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_TRUE(finite);
        EXPECT_LE(peak, 10 * kPeak);  // within 20 dB of the input
        if (c.level) {
            EXPECT_GT(peak, 0.1 * kPeak);
        }
    }
}

}  // namespace

namespace {

// -Araw has no analysis module: with four threads the junction after the FFT stage and the one
// before the synthesis stood side by side, and the teardown after the refusal deleted a frame
// twice (a crash in the release build).
TEST(CombinationMends, RawSpectraWithThreadsEndCleanly) {
    const RunResult r = fx().run(expand({"-S", "@harm.wav", "-Araw", "3", "-vu_remix", "1,0.5", "-mt", "4", "-M512",
                                         "-Z", "o.wav"}));
    EXPECT_TRUE(r.status == 214 || r.status == 255) << r.status << "\n" << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Zero crossings per 10 ms block, from the start.
std::vector<int> crossings(const SoundData& sound) {
    std::vector<int> counts;
    for (int64_t b = 0; b + 441 <= sound.frames; b += 441) {
        int n = 0;
        for (int64_t i = b + 1; i < b + 441; ++i) n += (sound.at(i - 1, 0) < 0) != (sound.at(i, 0) < 0);
        counts.push_back(n);
    }
    return counts;
}

// A cross synthesis that keeps input 1 (X = Y = 1, x = y = q = 0) with transient detection on
// input 2: input 1's 440 to 880 Hz step stays at 0.5 s and the sound keeps its length.
TEST(CombinationMends, InputTwoLookAheadKeepsInputOneInPlace) {
    const int64_t n = 44100;
    krvtest::write_sound(fx().at("step.wav"), kWav16, 1, n, [](int64_t i, int) {
        const double t = double(i) / kRate;
        const double phase = t < 0.5 ? 440.0 * t : 220.0 + 880.0 * (t - 0.5);
        return to_code(kPeak * std::sin(2 * M_PI * phase));
    });
    fx().dir.write("keep1.txt", "0 1 0 1 0 0\n");
    for (const char* window : {"-M1024", "-M8192"}) {
        SCOPED_TRACE(window);
        const RunResult r = fx().run(expand({"-S", "@step.wav", "-A", "-s", "@harm.wav", "-a", "-p1", "-Gcross",
                                             "@keep1.txt", window, "-Z", "-OsWf", "@step_out.wav"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const SoundData out = read_sound(fx().at("step_out.wav"));
        EXPECT_GE(out.frames, n - 1024);
        const std::vector<int> counts = crossings(out);
        // 440 Hz crosses zero about 9 times per block, 880 Hz about 18.
        int first = -1;
        for (size_t b = 0; b < counts.size() && first < 0; ++b)
            if (counts[b] > 13) first = int(b);
        EXPECT_NEAR(first, 50, 1);
    }
}

}  // namespace

namespace {

// The data frames of an SDIF file, one text each: signature, stream and time, and with values
// each matrix's size and elements.
std::vector<std::string> sdif_records(const fs::path& path, bool values) {
    std::vector<std::string> records;
    const krvtest::SdifContents sdif = krvtest::read_sdif(path.string());
    EXPECT_TRUE(sdif.opened) << path;
    char text[64];
    for (const Pelmar::SDIFFrame& frame : sdif.frames) {
        std::snprintf(text, sizeof text, " %d %.9f", frame.GetStreamID(), frame.GetTime());
        std::string record = std::string(sdif::SdifSignatureAsText(frame.GetSignature())) + text;
        for (unsigned m = 0; values && m < frame.GetNbMatrix(); ++m) {
            const Pelmar::SDIFMatrix& matrix = frame.GetMatrix(m);
            std::snprintf(text, sizeof text, " [%dx%d]", matrix.RowCount(), matrix.ColumnCount());
            record += text;
            for (int i = 0; i < matrix.RowCount(); ++i)
                for (int j = 0; j < matrix.ColumnCount(); ++j) {
                    std::snprintf(text, sizeof text, " %.9g", matrix.Get<double>(i, j));
                    record += text;
                }
        }
        records.push_back(record);
    }
    return records;
}

struct LookAhead {
    const char* id;
    std::vector<std::string> args;  // the method and the range, before the option and the output
    const char* option;             // the option that makes the analysis queue its frames
    bool sameValues;                // the option leaves the spectra as they are
};

// The peak analyses and the ones built on them, with an option that makes the FFT analysis queue
// its frames (voicing estimate, transient preservation, forced randomisation): the frames came out
// late under the times of newer ones, the queued ones were lost at the end, and a short range gave
// an empty file (F1). Every frame now comes out once, at its own time.
TEST(CombinationMends, PeakAnalysesWithALookAheadKeepEveryFrame) {
    const LookAhead cases[] = {
        {"F1", {"-S", "@harm.wav", "-Aced", "-E100"}, "-output_vuf", true},
        {"F1", {"-S", "@harm.wav", "-Aced"}, "-output_vuf", true},
        {"F1", {"-S", "@harm.wav", "-Aced_inv", "-B0.2", "-E0.3"}, "-output_vuf", true},
        {"F1", {"-S", "@harm.wav", "-Apic"}, "-output_vuf", true},
        {"F1", {"-S", "@harm.wav", "-Apic", "-E100"}, "-rnd_force", true},
        {"F1", {"-S", "@harm.wav", "-Amask", "amp", "-B0.2", "-E0.3"}, "-output_vuf", true},
        {"F1", {"-S", "@harm.wav", "-Aformant_ced"}, "-output_vuf", true},
        {"F1", {"-S", "@harm_st.wav", "-Apic", "-mt", "2"}, "-output_vuf", true},
        {"F1", {"-S", "@harm_st.wav", "-Aced", "-E2000"}, "-P1", false},
        {"F1", {"-S", "@clicks.wav", "-Apic"}, "-P1", false},
    };
    for (const LookAhead& c : cases) {
        std::string trace = c.id;
        for (size_t k = 2; k < c.args.size(); ++k) trace += " " + c.args[k];
        SCOPED_TRACE(trace + " " + c.option + " on " + c.args[1]);
        std::vector<std::string> plain = expand(c.args), queued = plain;
        plain.push_back(fx().at("plain.sdif").string());
        queued.insert(queued.end(), {c.option, fx().at("queued.sdif").string()});
        const RunResult a = fx().run(plain);
        ASSERT_EQ(a.status, 0) << a.err;
        const RunResult b = fx().run(queued);
        ASSERT_EQ(b.status, 0) << b.err;
        const std::vector<std::string> expected = sdif_records(fx().at("plain.sdif"), c.sameValues);
        const std::vector<std::string> found = sdif_records(fx().at("queued.sdif"), c.sameValues);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(found, expected);
    }
    // The text table of the reduced line: the frames the run without -output_vuf writes.
    const std::vector<std::string> line = expand({"-S", "@harm.wav", "-Aced", "-E100", "-Oa"});
    std::vector<std::string> plain = line, queued = line;
    plain.push_back(fx().at("plain.txt").string());
    queued.insert(queued.end(), {"-output_vuf", fx().at("queued.txt").string()});
    ASSERT_EQ(fx().run(plain).status, 0);
    ASSERT_EQ(fx().run(queued).status, 0);
    const std::string expected = krvtest::read_file(fx().at("plain.txt"));
    EXPECT_GT(expected.size(), 1000u);
    EXPECT_EQ(krvtest::read_file(fx().at("queued.txt")), expected);
}

}  // namespace
