// The f0 analysis through the program: text tables of a harmonic tone and of silence, the
// candidate and smoothing options, the rating, the printout, and the refused parameters.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "f0_signals.h"
#include "modules/idata/idata_fixtures.h"
#include "program_suite.h"
#include "test_support.h"

namespace {

using namespace f0_test;

// Runs the program on generated sounds and checks exit status, messages and text tables. The suite
// setup writes the sound files once into a shared directory; each test then runs the program on
// one or more of them, and those that inspect analysis values parse the table into records of a
// time and its values. Tones are compared with their known pitch, option variants with a plain
// run, and bad parameters with the expected status and text.
struct Line {
    double time;
    std::vector<double> values;
};

// The records of an f0 text table: a line "time<TAB>f0" each (the default columns), or, with the
// columns t,f,score,a,coeff, a line with the time followed by a line of four values per candidate.
std::vector<Line> read_table(const std::string& path) {
    std::istringstream in(krvtest::read_file(path));
    std::vector<Line> lines;
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream row(text);
        std::vector<double> numbers;
        double v;
        while (row >> v) numbers.push_back(v);
        // A single number is a time whose candidates follow on later lines, so its values start
        // empty; two numbers are a complete time and f0 record.
        if (numbers.size() == 1 || numbers.size() == 2) {
            lines.push_back({numbers[0], std::vector<double>(numbers.begin() + 1, numbers.end())});
        } else if (numbers.size() == 4 && !lines.empty()) {
            // Each row of four extends the latest record, so three candidates give 12 values. A
            // row of four before any time has no record to join and is reported as unexpected.
            lines.back().values.insert(lines.back().values.end(), numbers.begin(), numbers.end());
        } else if (!numbers.empty()) {
            ADD_FAILURE() << "unexpected line: " << text;
        }
    }
    return lines;
}

struct F0Cli : krvtest::ProgramSuite<F0Cli> {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        // Takes the signal as a function of seconds: sample i is evaluated at i / rate, and the
        // length is seconds times rate, for example 0.5 * 8000 = 4000 samples.
        auto write = [&](const char* name, double seconds, double rate, const std::function<double(double)>& f) {
            idata_test::write_sound(dir->path() / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1,
                                    static_cast<int>(seconds * rate), [&](int i, int) { return f(i / rate); },
                                    static_cast<int>(rate));
        };
        write("harm220.wav", 3, kSr, [](double t) { return harmonic(t, 220); });
        write("missing200.wav", 2, kSr, [](double t) { return harmonic(t, 200, 2); });
        const std::vector<float> v = vowel(120, 2);
        // The time is turned back into a sample index. Rounding matters because i / rate * kSr can
        // land just below i, and truncation would then repeat the previous sample. The minimum
        // keeps the index inside the vector.
        write("vowel120.wav", 2, kSr, [&](double t) { return double(v[std::min(v.size() - 1, size_t(std::lround(t * kSr)))]); });
        write("silence.wav", 1, kSr, [](double) { return 0.0; });
        // At 8000 samples per second nothing above 4000 Hz can be represented, which the refusal
        // of an f0 limit of 5000 Hz relies on.
        write("tone8k.wav", 0.5, 8000, [](double t) { return harmonic(t, 220); });
    }
};

// Selects the layout with the time on its own line, so a candidate's values are f at index 0,
// score at 1, a at 2 and coeff at 3.
const std::string kAllColumns = "-Oa:t,f,score,a,coeff";

TEST_F(F0Cli, Tones) {
    const struct {
        const char* name;
        double seconds, f0;
    } cases[] = {{"harm220", 3, 220}, {"missing200", 2, 200}, {"vowel120", 2, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = std::string(c.name) + ".wav";
        const auto run = korvane(in, {"-Af0", "fm50,fM1000", "-Oa"}, "f0.txt");
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = read_table(path("f0.txt"));
        // As many records as the plain analysis has frames, at the same times.
        const auto plain = korvane(in, {"-A", "-Oa:t"}, "frames.txt");
        ASSERT_EQ(plain.status, 0) << plain.err;
        const auto frames = read_table(path("frames.txt"));
        // Asserted before the loop because both tables are indexed together.
        ASSERT_EQ(lines.size(), frames.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(lines[i].time, frames[i].time, 1e-6);
            ASSERT_EQ(lines[i].values.size(), 1u);
        }
        // The frames whose window (1024 samples, 0.023 s) lies inside the tone.
        std::vector<double> steady;
        for (const Line& l : lines)
            if (l.time > 0.012 && l.time < c.seconds - 0.012) {
                // Single frames may be off by 2 percent, 4.4 Hz at 220 Hz, while the median below
                // is held to 0.5 percent, or 1.1 Hz.
                EXPECT_NEAR(l.values[0], c.f0, 0.02 * c.f0) << l.time;
                steady.push_back(l.values[0]);
            }
        // Ensures that the median rests on many frames and is never taken of an empty list.
        ASSERT_GT(steady.size(), 100u);
        EXPECT_NEAR(median(steady), c.f0, 0.005 * c.f0);
    }
}

TEST_F(F0Cli, SilenceAndColumns) {
    const auto run = korvane("silence.wav", {"-Af0", "", kAllColumns}, "silence.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = read_table(path("silence.txt"));
    // Without a minimum count an empty table would pass the loop below unnoticed.
    ASSERT_GT(lines.size(), 10u);
    for (const Line& l : lines) EXPECT_EQ(l.values, (std::vector<double>{0, 0, 0, 0})) << l.time;
}

TEST_F(F0Cli, CandidatesSmoothingAndRating) {
    const auto frames = [&](const std::vector<std::string>& options, const char* out) {
        const auto run = korvane("harm220.wav", options, out);
        // A non-fatal check is used because the fatal form can only stand in a function returning
        // void, and this lambda returns the table.
        EXPECT_EQ(run.status, 0) << run.err;
        return read_table(path(out));
    };
    const auto one = frames({"-Af0", "fm50,fM1000", kAllColumns}, "one.txt");
    const auto three = frames({"-Af0", "fm50,fM1000,n3", kAllColumns}, "three.txt");
    const auto smoothed = frames({"-Af0", "fm50,fM1000,sm5", kAllColumns}, "sm5.txt");
    const auto rated = frames({"-Af0", "fm50,fM1000,C", kAllColumns}, "rated.txt");
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(three.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(three[i].values.size(), 12u);
        // Highest confidence first.
        EXPECT_GE(three[i].values[1], three[i].values[5]);
        EXPECT_GE(three[i].values[5], three[i].values[9]);
    }
    EXPECT_EQ(smoothed.size(), one.size());
    ASSERT_EQ(rated.size(), one.size());
    std::vector<double> scores;
    for (size_t i = 0; i < one.size(); ++i) {
        // Times must be identical, not just close: smoothing and rating may change a record's
        // values but not shift its frame.
        EXPECT_EQ(smoothed[i].time, one[i].time);
        EXPECT_EQ(rated[i].time, one[i].time);
        // Index 3 is the coeff column, which holds the confidence when rating is on and must stay
        // between 0 and 1.
        EXPECT_GE(rated[i].values[3], 0.0);
        EXPECT_LE(rated[i].values[3], 1.0);
        // Leaves out a tenth of a second at each end of the 3 s tone, where a rating window may
        // meet the signal's edge.
        if (one[i].time > 0.1 && one[i].time < 2.9) scores.push_back(rated[i].values[3]);
    }
    EXPECT_GE(median(scores), 0.9);
}

TEST_F(F0Cli, Printout) {
    const auto run = korvane("harm220.wav", {"-Af0", "fm60,fM500,C", "-v", "-Oa"}, "printed.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    // Both streams are joined so that the test does not depend on which one receives the printout.
    const std::string& text = run.out + run.err;
    const char* expected[] = {"f0 analysis\n", "lowest f0 in Hz", ": 60\n", "highest f0 in Hz", ": 500\n",
                              "highest frequency used in Hz", ": 3500\n", "normalisation threshold in dB", ": 50\n",
                              "median smoothing in frames", ": 1\n", "candidates per frame", "histogram method",
                              ": on\n", "confidence rating", "rating window in periods", ": 4\n",
                              "rating window step", ": 1.2\n", "demodulation before rating", ": off\n"};
    // The search begins at this word so that similar labels printed earlier cannot satisfy the
    // list.
    size_t at = text.find("transients");
    ASSERT_NE(at, std::string::npos) << text;
    for (const char* e : expected) {
        // Each text is looked for from the position of the previous one, which checks the order as
        // well as the presence. A bare value such as \": 60\" thereby has to come after its label.
        const size_t next = text.find(e, at);
        ASSERT_NE(next, std::string::npos) << e << "\n" << text;
        at = next;
    }
    // With the histogram method on, the settings of the other method must not be printed at all.
    EXPECT_EQ(text.find("weighted criteria"), std::string::npos);
    // The dip token swaps the methods: histogram off, weighted criteria on, with the weights now
    // listed. Rating was not requested, so it has to read off.
    const auto dip = korvane("harm220.wav", {"-Af0", "dip", "-v", "-Oa"}, "dip.txt");
    ASSERT_EQ(dip.status, 0) << dip.err;
    const std::string& dipText = dip.out + dip.err;
    const char* dipExpected[] = {"histogram method", ": off\n", "weighted criteria method", ": 1\n",
                                 "weighting exponent", "weight of prime harmonics", "weight of frequency spacing",
                                 "peak salience used", "ERB frequency control", "confidence rating", ": off\n"};
    at = 0;
    for (const char* e : dipExpected) {
        const size_t next = dipText.find(e, at);
        ASSERT_NE(next, std::string::npos) << e << "\n" << dipText;
        at = next;
    }
}

TEST_F(F0Cli, Refused) {
    const struct {
        std::string input;
        std::vector<std::string> options;
        // The two codes separate kinds of refusal; 255 is how an exit value of -1 appears in the
        // eight bits a process status keeps.
        int status;
        std::string text;
    } cases[] = {
        {"harm220.wav", {"-Af0", ",,"}, 255, "bad f0 parameters \",,\""},
        {"harm220.wav", {"-Af0", "Cwf0"}, 214, "rating window factor 0"},
        {"harm220.wav", {"-Af0", "Cnp0"}, 214, "partial count 0"},
        {"harm220.wav", {"-Af0", "Cws1"}, 214, "rating window step 1"},
        {"harm220.wav", {"-Af0", "fm0"}, 214, "bad f0 parameters"},
        {"harm220.wav", {"-Af0", "fm400,fM300"}, 214, "highest f0 (300 Hz)"},
        {"harm220.wav", {"-Af0", "Fl4000,F3500"}, 214, "highest frequency used (3500 Hz)"},
        {"tone8k.wav", {"-Af0", "fM5000"}, 214, "bad f0 limits 50 to 5000 Hz"},
        {"harm220.wav", {"-Af0", "dip,ip0,dif0"}, 255,
         "F0::setDIPr at least one of the weights for iprimes and freq_diff_stat has to be > 0"},
        {"harm220.wav", {"-Af0", "fm0.0001"}, 255, ""},
        {"harm220.wav", {"-Af0", "n-1"}, 255, "f0 candidate count \"n-1\" is refused"},
        {"harm220.wav", {"-Af0", "n7"}, 255, "f0 candidate count \"n7\" is refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1]);
        // Copied because the table is const and the output option is added to every case.
        auto options = c.options;
        options.push_back("-Oa");
        const auto run = korvane(c.input, options, "refused.txt");
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
    // An unknown token is only a warning.
    const auto warned = korvane("harm220.wav", {"-Af0", "zz", "-Oa"}, "warned.txt");
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE((warned.out + warned.err).find("unknown f0 parameter \"zz\""), std::string::npos);
}

// -Af0p takes the next argument as its parameters: the output name among them, with a warning
// that names it, and the data go to the standard output.
TEST_F(F0Cli, PercussionTakesTheOutputNameAsParameters) {
    const auto run = korvane("harm220.wav", {"-Af0p"}, "out.sdif");
    EXPECT_EQ(run.status, 0) << run.err;
    // The path is cut into tokens at its '/': its last part is the name.
    EXPECT_NE(run.err.find("unknown f0 parameter \"out.sdif\" ignored."), std::string::npos) << run.err;
    // An SDIF stream opens with these four characters, so this shows that the data itself, not a
    // message, went to the standard output.
    EXPECT_EQ(run.out.substr(0, 4), "SDIF");
    // The name was used up as parameter text, so no file may have been created under it.
    EXPECT_FALSE(std::filesystem::exists(path("out.sdif")));
}

}  // namespace
