// Console runs whose graph has memory channels: they end after building, with status 0, a
// warning and no processing, without opening a file output; or with the error of a channel that
// refuses its settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace {

TEST(MemoryChannelsOnTheConsole, EndAfterBuilding) {
    krvtest::TempDir dir;
    const std::string in =
        krvtest::write_sound(dir.path() / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 4000,
                             [](int64_t i, int) { return static_cast<double>((i * 37) % 20000 - 10000); })
            .string();
    const std::string out = (dir.path() / "out.wav").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of the error text, empty for none
        bool writesOut;
    };
    const std::string warned = "\n*** WARNING: krv:memoryconsole\n";
    const Case cases[] = {
        {{"-S-", "-R44100", out}, 0, warned, false},
        {{"-S", in, "--"}, 0, warned, false},
        {{"-mt", "2", "-S-", "-R44100", out}, 0, warned, false},
        {{"-memfft", "-R44100", "-A", "-Z", out}, 0, warned, false},
        {{"-memfullfft", "-R44100", "-A", "-Z", out}, 0, warned, false},
        {{"-memana", "-R44100", "-Z", out}, 0, warned, false},
        {{"-OsW16", "-S", in, "--"}, 214, "\n*** ERROR: ocanal-mem:unsupportedpacktype\n", false},
        {{"-sync_pc", "1", "-I256", "-S-", "-R44100", "--"},
         255,
         "Korvane::Parameter Error::Canal_Num_Mem::Canal_Num_Mem::Parameter change locking '-sync_pc' cannot be "
         "combined with a fixed analysis step '-I'",
         false},
        {{"-S-", out}, 255, "ica-num-mem:norate(-R)", false},
        {{"-mt", "2", "-A", "-Z", "-S", in, "--"},
         255,
         "useStartOS called for a setup with multiple patches. This is not supported\n",
         false},
    };
    for (const Case& k : cases) {
        std::filesystem::remove(out);
        const krvtest::RunResult run = krvtest::korvane(k.args);
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        EXPECT_EQ(run.status, k.status) << line << run.err;
        if (!k.err.empty()) {
            EXPECT_NE(run.err.find(k.err), std::string::npos) << line << run.err;
        }
        EXPECT_EQ(run.out, "") << line;
        EXPECT_EQ(std::filesystem::exists(out), k.writesOut) << line;
        // Nothing was processed: a memory input describes its sound as raw floats, here none.
        if (k.writesOut) {
            EXPECT_EQ(std::filesystem::file_size(out), 0u) << line;
        }
    }
}

// A file named as the output of such a run is the user's: it is never opened, let alone emptied.
TEST(MemoryChannelsOnTheConsole, LeaveAnExistingOutputFileAlone) {
    krvtest::TempDir dir;
    const auto make = [&](const char* name) {
        return krvtest::write_sound(dir.path() / name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 4000,
                                    [](int64_t i, int) { return static_cast<double>((i * 37) % 20000 - 10000); });
    };
    const auto original = make("a.wav");
    const std::vector<std::vector<std::string>> lines = {
        {"-memfft", "-R44100", "-A", "-Z"}, {"-S-", "-R44100"}, {"-memana", "-R44100", "-Z"}};
    for (const auto& options : lines) {
        const auto victim = make("v.wav");
        const auto size = std::filesystem::file_size(victim);
        std::vector<std::string> args = options;
        args.push_back(victim.string());
        const krvtest::RunResult run = krvtest::korvane(args);
        EXPECT_EQ(run.status, 0) << options[0] << run.err;
        EXPECT_NE(run.err.find("krv:memoryconsole"), std::string::npos) << run.err;
        ASSERT_EQ(std::filesystem::file_size(victim), size) << options[0];
        EXPECT_EQ(krvtest::read_file(victim), krvtest::read_file(original)) << options[0];
    }
}

}  // namespace
