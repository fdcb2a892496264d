// Stored analyses read back ("-isdata S"). Run by hand:
//   bench/stored_analysis [path of korvane]
// It writes the test signals into a scratch folder and, for every template mode and file form
// (modes 3 and 5 binary and SDIF on the tone with noise and a click, mode 4 on the harmonic tone),
// prints the size of the stored analysis, the largest sample difference of its resynthesis
// against the direct one ("-A -Z"; mode 4 on the vocoder path "-Pn -D1" against the same direct
// run), and the frames per second of the whole read (the frames of the file over the run time
// of the reading run, its synthesis included).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "tests/support/resynthesis_measures.h"

namespace {

namespace fs = std::filesystem;
namespace rs = krvtest::resynth;

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = std::min(a.size(), b.size());
    double largest = 0.0;
    for (size_t i = 1024; i + 1024 < n; ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
    return largest;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / ".." / "bin" / "korvane";
    const fs::path dir = fs::temp_directory_path() / ("krv_stored_analysis_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const std::vector<double> mix = rs::mix();
    benchio::write_mono_wav(dir / "mix.wav", mix, rs::kRate);
    const std::vector<double> harm = rs::harm220();
    benchio::write_mono_wav(dir / "harm220.wav", harm, rs::kRate);
    const std::string p = program.string();

    struct Case {
        const char* write;
        const char* file;
        const char* sound;
        const char* read;  // options of the read and of the direct run
    };
    const Case cases[] = {
        {"-Og3", "s3.gab", "mix.wav", ""},       {"-Og5", "s5.gab", "mix.wav", ""},
        {"-OS3", "s3.sdif", "mix.wav", ""},      {"-OS5", "s5.sdif", "mix.wav", ""},
        {"-OS5d", "s5d.sdif", "mix.wav", ""},    {"-Og4", "s4.gab", "harm220.wav", " -Pn -D1"},
        {"-OS4", "s4.sdif", "harm220.wav", " -Pn -D1"},
    };
    std::printf("%-10s %-6s %12s %14s %14s\n", "file", "write", "bytes", "max |a - b|", "frames / s");
    for (const Case& c : cases) {
        const std::string sound = (dir / c.sound).string();
        const std::string file = (dir / c.file).string();
        const std::string direct = (dir / "b.wav").string(), stored = (dir / "a.wav").string();
        if (benchio::timed_program(p, std::string("-A ") + c.write + " -S " + sound + " " + file) < 0 ||
            benchio::timed_program(p, std::string("-A -Z -OsWf") + c.read + " -S " + sound + " " + direct) < 0) {
            std::printf("%-10s writing failed\n", c.file);
            continue;
        }
        const double seconds =
            benchio::timed_program(p, std::string("-isdata S -Z -OsWf") + c.read + " -S " + file + " " + stored);
        if (seconds < 0) {
            std::printf("%-10s reading failed\n", c.file);
            continue;
        }
        const size_t samples = c.sound[0] == 'm' ? mix.size() : harm.size();
        const double frames = std::ceil(double(samples) / 128.0);  // the hop of the 1024-sample window
        std::printf("%-10s %-6s %12ju %14.3g %14.0f\n", c.file, c.write, static_cast<uintmax_t>(fs::file_size(file)),
                    largest_difference(benchio::read_mono(stored), benchio::read_mono(direct)), frames / seconds);
    }
    fs::remove_all(dir);
    return 0;
}
