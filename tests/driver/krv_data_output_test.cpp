// Analyses written as data by the korvane program: the text table, raw floats and template
// files of spectra, their columns and indexes, the channels they hold, their printout and the
// refusals. Signals are 1 s at 44.1 kHz; "bin10" is a sine at the centre of bin 10 of N = 1024.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::RunResult;

namespace {

constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr double kRate = 44100;
// A real transform of 1024 points has 1024 / 2 + 1 = 513 distinct bins: bin 0 is DC and bin 512 is
// 22050 Hz.
constexpr int kBins = 513;
constexpr double kBinHz = kRate / 1024;

// Writes 44100 frames. Channel 0 gets hz and a further channel gets otherHz. A frequency of 0
// makes the sine's argument 0 throughout, which is how the silence fixture gets exact zeros.
fs::path sine(const fs::path& path, double hz, int channels = 1, double otherHz = 0) {
    return krvtest::write_sound(path, kWavFloat, channels, 44100, [=](int64_t i, int c) {
        return 0.5 * std::sin(2 * std::numbers::pi * (c == 0 ? hz : otherHz) * double(i) / kRate);
    });
}

struct Fixtures {
    // Must stay the first member: members are initialised in the order of declaration, and the
    // paths below are written into this directory.
    krvtest::TempDir dir;
    fs::path bin10 = sine(dir.path() / "bin10.wav", 10 * kBinHz);
    fs::path sine1k = sine(dir.path() / "sine1k.wav", 1000);
    fs::path silence = sine(dir.path() / "silence.wav", 0);
    fs::path stereo = sine(dir.path() / "stereo.wav", 10 * kBinHz, 2, 1000);
};

const Fixtures& fx() {
    // Built at the first call and shared by the tests of this program run, so the four sounds are
    // written once. Being const, no test can repoint a path for another.
    static const Fixtures fixtures;
    return fixtures;
}

// A text table: per frame its lines, each line its numbers.
using Row = std::vector<double>;
using Frame = std::vector<Row>;

// Rebuilds the table from its newlines alone: two in a row open a frame, a single one opens a row,
// tabs and blanks only separate. "\n\n0.5\t\n1\t2\t" gives one frame with the rows {0.5} and {1,
// 2}. A time column thus becomes row 0 and moves bin k to row k + 1.
std::vector<Frame> parse_table(const std::string& text) {
    std::vector<Frame> frames;
    const char* p = text.c_str();
    const char* end = p + text.size();
    Row* row = nullptr;
    while (p < end) {
        if (p[0] == '\n' && p + 1 < end && p[1] == '\n') {
            frames.emplace_back();
            // Without this reset the first number of the new frame would be appended to the last
            // row of the frame before it.
            row = nullptr;
            p += 2;
        } else if (*p == '\n') {
            if (frames.empty()) frames.emplace_back();
            row = &frames.back().emplace_back();
            ++p;
        } else if (*p == '\t' || *p == ' ') {
            ++p;
        } else {
            char* after = nullptr;
            const double v = std::strtod(p, &after);
            // strtod leaves the end pointer at the start when it reads no number. Going on would
            // loop on the same character for ever, so the test is failed and the frames read so
            // far are returned.
            if (after == p) {
                ADD_FAILURE() << "not a number at " << (p - text.c_str());
                return frames;
            }
            // A number directly behind the double newline has no newline of its own to open a row,
            // as with the time value that heads a frame.
            if (!row) row = &frames.back().emplace_back();
            row->push_back(v);
            p = after;
        }
    }
    return frames;
}

// Reads up to count floats from byte offset from. The count is cut to the whole floats that
// remain, so the default means all of them and up to three leftover bytes are dropped. The offset
// must not exceed the size, since the subtraction is unsigned and would wrap round.
std::vector<float> floats_of(const std::string& bytes, size_t from = 0, size_t count = SIZE_MAX) {
    count = std::min(count, (bytes.size() - from) / 4);
    std::vector<float> values(count);
    if (count > 0) std::memcpy(values.data(), bytes.data() + from, count * 4);
    return values;
}

// The four bytes from at on must lie inside the string. Copying them avoids an unaligned read, as
// a string's bytes need not be aligned for an integer; they are taken in the byte order of the
// machine.
int32_t int_at(const std::string& bytes, size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The search resumes one character behind each hit, so overlapping hits count too: "\n\n" occurs
// twice in "\n\n\n". The part must not be empty for the result to mean anything.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Googletest makes a new object of this class for each test, so directory and cached spectrum
// start afresh and tests may reuse file names. A test usually compares what output() returns with
// spectrum(), the same analysis read as raw floats.
class DataOutput : public ::testing::Test {
protected:
    RunResult korvane(const std::vector<std::string>& args, krvtest::RunOptions options = {}) {
        // Relative output names, and relative column files, are thereby resolved in the test's own
        // directory.
        options.workingDir = dir.path();
        return krvtest::korvane(args, options);
    }
    // A run that must succeed; its output file.
    std::string output(const std::vector<std::string>& options, const fs::path& input, const std::string& name) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-S", input.string(), name});
        const RunResult run = korvane(args);
        // A function that returns a value cannot use ASSERT, so a failed run is only recorded here
        // and the file is read all the same.
        EXPECT_EQ(run.status, 0) << run.err;
        return krvtest::read_file(dir.path() / name);
    }
    // The raw floats of the default spectrum of bin10, once per test.
    const std::vector<float>& spectrum() {
        // An empty vector stands for "not run yet". The floats are pairs of real and imaginary
        // part, frame after frame, so bin k of frame m starts at (m * kBins + k) * 2.
        if (raw.empty()) raw = floats_of(output({"-A", "-Ob"}, fx().bin10, "spectrum.raw"));
        return raw;
    }
    // One frame takes 2 * 513 = 1026 floats. The first call runs the program, and the division
    // drops an incomplete frame at the end.
    int frames() { return static_cast<int>(spectrum().size() / (2 * kBins)); }

    krvtest::TempDir dir;
    std::vector<float> raw;
};

// Frames whose window (1024 samples around the frame time) lies wholly inside the 1 s signal.
bool inside(double time) { return time * kRate >= 512 && time * kRate + 512 <= 44100; }

// ---- Tables

TEST_F(DataOutput, DefaultTableHoldsRealAndImaginaryParts) {
    const std::string text = output({"-A", "-Oa"}, fx().bin10, "out.txt");
    const std::vector<Frame> table = parse_table(text);
    // At a step of 128 samples, 1 s gives about 44100 / 128 = 345 frames. The bound keeps the
    // loops below from passing on an almost empty result.
    ASSERT_GT(frames(), 300);
    ASSERT_EQ(static_cast<int>(table.size()), frames());
    // Two newlines open the frame and the third opens the row of bin 0, as there is no time column
    // to come between them.
    EXPECT_EQ(text.substr(0, 3), "\n\n\n");
    double worst = 0;  // raw floats and text agree within the text's rounding
    for (size_t m = 0; m < table.size(); ++m) {
        ASSERT_EQ(table[m].size(), size_t(kBins)) << m;
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(table[m][k].size(), 2u);
            for (int j = 0; j < 2; ++j)
                worst = std::max(worst, std::abs(table[m][k][j] - spectrum()[(m * kBins + k) * 2 + j]));
        }
        // The transform of a real signal has no imaginary part at DC and at the Nyquist bin, so
        // both must be printed as exact zeros.
        EXPECT_EQ(table[m][0][1], 0.0);
        EXPECT_EQ(table[m][512][1], 0.0);
    }
    // Six decimals round by at most 0.0000005, which leaves the bound twice that error.
    EXPECT_LT(worst, 1e-6);
    // Every row is "\n%f\t%f\t": two tabs per row.
    EXPECT_EQ(count(text, "\t"), 2 * kBins * frames());
}

TEST_F(DataOutput, NamedColumns) {
    // The column t stands once per frame on a line of its own; the other six repeat for each bin.
    // The expected values are worked out from the raw spectrum rather than from other columns,
    // except for the plotted phase.
    const std::vector<Frame> table =
        parse_table(output({"-A", "-Oa:t,i,chan,amp,adb,ph,plot_phase"}, fx().bin10, "out.txt"));
    ASSERT_EQ(static_cast<int>(table.size()), frames());
    int checked = 0;
    double worst[5] = {};  // index, bin frequency, amplitude, dB, plotted phase
    for (size_t m = 0; m < table.size(); ++m) {
        const Frame& frame = table[m];
        // The time line comes on top of the 513 bins, hence bin k in row k + 1.
        ASSERT_EQ(frame.size(), size_t(kBins) + 1);
        ASSERT_EQ(frame[0].size(), 1u);
        for (int k = 0; k < kBins; ++k) {
            const Row& row = frame[k + 1];
            ASSERT_EQ(row.size(), 6u);
            const double re = spectrum()[(m * kBins + k) * 2], im = spectrum()[(m * kBins + k) * 2 + 1];
            // The floor joins the formula without a jump, as 20 * log10(1e-20) is -400. The
            // plotted phase is the phase raised by 10 per bin: a phase of 0.5 in bin 3 is plotted
            // at 30.5.
            const double a = std::hypot(re, im);
            const double errors[5] = {row[0] - k, row[1] - k * kBinHz, row[2] - a,
                                      row[3] - (a > 1e-20 ? 20 * std::log10(a) : -400.0), row[5] - 10 * k - row[4]};
            for (int j = 0; j < 5; ++j) worst[j] = std::max(worst[j], std::abs(errors[j]));
        }
        // Values are compared in all frames, but the shape of the peak only where the window is
        // full: a window cut by the start or end of the sound spreads the tone over more bins.
        if (!inside(frame[0][0])) continue;
        ++checked;
        int peak = 0;
        for (int k = 1; k < kBins; ++k)
            if (frame[k + 1][2] > frame[peak + 1][2]) peak = k;
        EXPECT_EQ(peak, 10) << m;
        // Rows 10, 11 and 12 are bins 9, 10 and 11. A Hann window gives a sine at a bin centre
        // half its amplitude in the two neighbouring bins, and 20 * log10(2) is 6.02 dB.
        EXPECT_NEAR(frame[11][3] - frame[10][3], 6.02, 0.1);
        EXPECT_NEAR(frame[11][3] - frame[12][3], 6.02, 0.1);
    }
    EXPECT_GT(checked, 300);
    EXPECT_EQ(worst[0], 0.0);
    EXPECT_LT(worst[1], 1e-6);
    EXPECT_LT(worst[2], 2e-6);
    EXPECT_LT(worst[3], 2e-6);
    EXPECT_LT(worst[4], 2e-5);
}

TEST_F(DataOutput, NamesAreLowerCasedAndSilenceIsMinus400Db) {
    const std::vector<Frame> table = parse_table(output({"-A", "-Oa:T,F,Amp,ADB"}, fx().silence, "out.txt"));
    ASSERT_GT(table.size(), 300u);
    for (const Frame& frame : table) {
        ASSERT_EQ(frame.size(), size_t(kBins) + 1);
        ASSERT_EQ(frame[200].size(), 3u);  // frequency, amplitude, dB
        EXPECT_EQ(frame[200][1], 0.0);
        EXPECT_EQ(frame[200][2], -400.0);
    }
}

TEST_F(DataOutput, FrequenciesFromThePhaseAdvance) {
    const std::vector<Frame> table = parse_table(output({"-A", "-Oa:t,freq,fmc,amp"}, fx().sine1k, "out.txt"));
    ASSERT_GT(table.size(), 300u);
    int checked = 0;
    // Starts at the second frame, because a phase advance needs a frame before it.
    for (size_t m = 1; m < table.size(); ++m) {
        const Frame& frame = table[m];
        ASSERT_EQ(frame.size(), size_t(kBins) + 1);
        EXPECT_EQ(frame[1][0], 0.0);
        EXPECT_EQ(frame[kBins][0], 22050.0);
        // The frequency rests on the phases of two frames, so both windows have to lie inside the
        // signal.
        if (!inside(frame[0][0]) || !inside(table[m - 1][0][0])) continue;
        ++checked;
        // 1000 Hz / 43.07 Hz is 23.2, so bin 23 is the nearest; the time line moves it to row 24.
        const Row& peak = frame[24];  // bin 23
        EXPECT_NEAR(peak[0], 1000.0, 0.01) << m;
        // Agrees with a pitch in hundredths of a semitone that puts 440 Hz at 6900: 6900 + 1200 *
        // log2(1000 / 440) = 8321.3, given without its fraction.
        EXPECT_EQ(peak[1], 8321.0);
    }
    EXPECT_GT(checked, 300);
}

// ---- Raw floats

TEST_F(DataOutput, RawFloats) {
    const std::vector<float>& plain = spectrum();
    // frames() rounds down, so equality here shows that the file ends on a whole frame.
    ASSERT_EQ(plain.size(), size_t(frames()) * kBins * 2);
    {
        // Neither "-O" nor "-Z" is given: the program then says once that there is no synthesis
        // and writes the same floats as "-Ob".
        const RunResult run = korvane({"-A", "-S", fx().bin10.string(), "bare.raw"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(count(run.err, "leccmd:nosynthesis"), 1) << run.err;
        EXPECT_EQ(floats_of(krvtest::read_file(dir.path() / "bare.raw")), plain);
    }
    const struct {
        std::vector<std::string> options;
        int first, count;
    } cases[] = {{{"-A", "-Ob:n,t,amp"}, 0, kBins}, {{"-A", "-Ob:n,t,amp", "-Ok10", "-OK20"}, 10, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const std::vector<float> values = floats_of(output(c.options, fx().bin10, "amp.raw"));
        // The columns n and t come once, ahead of the frame's bin values: 515 floats per frame for
        // the whole range, 13 for bins 10 to 20.
        const size_t per = 2 + c.count;
        ASSERT_EQ(values.size(), per * frames());
        for (int m = 0; m < frames(); ++m) {
            // The column n holds how many bins follow, not the number of the frame.
            EXPECT_EQ(values[m * per], c.count);
            // The last frame is stamped with the end of the sound.
            EXPECT_NEAR(values[m * per + 1], std::min(m * 128 / kRate, 1.0), 1e-6) << m;
            for (int j = 0; j < c.count; ++j) {
                const size_t bin = (m * kBins + c.first + j) * 2;
                EXPECT_NEAR(values[m * per + 2 + j], std::hypot(plain[bin], plain[bin + 1]), 1e-4);
            }
        }
    }
}

// ---- Template files

TEST_F(DataOutput, TemplateFiles) {
    const std::vector<float>& plain = spectrum();
    const std::string path = fx().bin10.string();
    // Rounds the length up to a multiple of 4 with at least one zero byte behind the path: 21
    // gives 24, while 24 gives 28 and not 24.
    const size_t padded = (path.size() + 4) & ~size_t{3};
    // Three fields of 4 bytes precede the path: the mode, the sampling rate as a float and the
    // padded length.
    const size_t header = 12 + padded;
    std::string levels;  // the mode-0 file
    // Mode 0 takes one byte per bin, modes 1, 2 and 6 one float, modes 3, 4 and 5 two floats, and
    // mode 7 has frame headers alone. Mode 2 starts at bin 0 in spite of "-Ok10", hence 21 values
    // and not 11. The first case must stay ahead of the second, which is checked against the
    // levels it collects.
    const struct {
        int mode;
        std::vector<std::string> indexes;
        size_t body;  // bytes after each frame header
    } cases[] = {
        {0, {}, kBins},      {0, {"-Ok10", "-OK20"}, 11}, {1, {}, 4 * kBins},      {6, {}, 4 * kBins},
        {2, {"-Ok10", "-OK20"}, 4 * 21},                  {3, {}, 8 * kBins},      {4, {}, 8 * kBins},
        {5, {}, 8 * kBins},  {7, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.indexes.size());
        std::vector<std::string> options = {"-A", "-Og" + std::to_string(c.mode)};
        options.insert(options.end(), c.indexes.begin(), c.indexes.end());
        const std::string file = output(options, fx().bin10, "out.gab");
        ASSERT_GE(file.size(), header);
        EXPECT_EQ(int_at(file, 0), c.mode);
        EXPECT_EQ(floats_of(file, 4, 1)[0], 44100.0f);
        EXPECT_EQ(int_at(file, 8), static_cast<int32_t>(padded));
        EXPECT_EQ(file.substr(12, path.size()), path);
        EXPECT_EQ(file.substr(12 + path.size(), padded - path.size()), std::string(padded - path.size(), '\0'));
        // Sixteen bytes of frame header go with each body. A wrong size has to end the test here,
        // because all offsets below are computed from this layout.
        ASSERT_EQ(file.size(), header + frames() * (16 + c.body));
        double worstAmp = 0, worstPhase = 0;
        for (int m = 0; m < frames(); ++m) {
            const size_t at = header + m * (16 + c.body);
            EXPECT_EQ(int_at(file, at + 4), kBins);
            EXPECT_EQ(int_at(file, at + 8), 1024);
            const int32_t size = int_at(file, at + 12);
            // Eight steps of 128 samples make one window of 1024, so near the end of the sound the
            // count may be smaller.
            if (m < frames() - 8) {
                EXPECT_EQ(size, 1024) << m;
            } else {
                EXPECT_LE(size, 1024) << m;
            }
            const std::string body = file.substr(at + 16, c.body);
            const float* bins = plain.data() + m * kBins * 2;
            auto amp = [&](int k) { return std::hypot(double(bins[2 * k]), double(bins[2 * k + 1])); };
            auto phase = [&](int k) { return double(std::atan2(bins[2 * k + 1], bins[2 * k])); };
            const std::vector<float> values = floats_of(body);
            switch (c.mode) {
                case 0:
                    if (c.indexes.empty()) {
                        levels += body;
                        // Levels are compared as unsigned bytes, since plain char may be signed
                        // and would sort 200 below 100. The value at bin 10 must be the largest;
                        // another bin may share it.
                        EXPECT_EQ(uint8_t(*std::max_element(body.begin(), body.end(), [](char a, char b) {
                                      return uint8_t(a) < uint8_t(b);
                                  })),
                                  uint8_t(body[10]));
                    } else {
                        // Picks bins 10 to 20 of frame m from the full file, so a smaller range
                        // must not change the levels themselves.
                        EXPECT_EQ(body, levels.substr(m * kBins + 10, 11));
                    }
                    break;
                case 1:
                case 6:
                    for (int k = 0; k < kBins; ++k) worstAmp = std::max(worstAmp, std::abs(double(values[k]) - amp(k)));
                    break;
                case 2:
                    // The difference is not wrapped, so the stored phase has to lie in the same
                    // range from -pi to pi as the result of atan2.
                    for (int k = 0; k <= 20; ++k) worstPhase = std::max(worstPhase, std::abs(double(values[k]) - phase(k)));
                    break;
                case 3:
                    for (int k = 0; k < kBins; ++k) {
                        worstAmp = std::max(worstAmp, std::abs(double(values[2 * k]) - amp(k)));
                        worstPhase = std::max(worstPhase, std::abs(double(values[2 * k + 1]) - phase(k)));
                    }
                    break;
                case 4:
                    EXPECT_EQ(values[0], 0.0f);
                    // In mode 4 the pairs are frequency and amplitude, but bin 0 keeps the sign of
                    // its real part. It is therefore compared with the raw value, and the loop
                    // over magnitudes starts at bin 1.
                    EXPECT_EQ(values[1], bins[0]);
                    for (int k = 1; k < kBins; ++k) worstAmp = std::max(worstAmp, std::abs(double(values[2 * k + 1]) - amp(k)));
                    // As in the table, a frequency needs two full windows in a row. Value 20 is
                    // the frequency in the pair of bin 10, expected at 430.66 Hz.
                    if (m > 0 && inside(m * 128 / kRate) && inside((m - 1) * 128 / kRate)) {
                        EXPECT_NEAR(values[20], 10 * kBinHz, 0.01);
                    }
                    break;
                case 5:
                    EXPECT_EQ(values, std::vector<float>(bins, bins + 2 * kBins));
                    break;
                default: break;
            }
        }
        EXPECT_LT(worstAmp, 1e-4);
        EXPECT_LT(worstPhase, 1e-5);
    }
}

// ---- Printout and channels

std::vector<std::string> data_printout(const std::string& err) {
    // Returns the block that starts at the module type, at most six lines, which is the longest
    // list expected below. Without such a line the result is empty and the comparison fails.
    const std::vector<std::string> lines = krvtest::printout_lines(err);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "ocanal-data:moduletype")
            return std::vector<std::string>(lines.begin() + i, lines.begin() + std::min(lines.size(), i + 6));
    return {};
}

TEST_F(DataOutput, Printout) {
    // The last case gives the two limits in reverse, 7 and 3; they must be printed in order, 3 as
    // the minimum and 7 as the maximum. Only the template format prints a mode line.
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> lines;
    } cases[] = {
        {{"-Oa"},
         {"ocanal-data:moduletype", "ocanal:filename(out.dat)", "ocanal-data:format(ocanal-data:ascii)",
          "ocanal-data:indexMin(0)", "ocanal-data:indexMax(512)"}},
        {{"-Og3"},
         {"ocanal-data:moduletype", "ocanal:filename(out.dat)", "ocanal-data:format(ocanal-data:gabarit)",
          "ocanal-data:gabmode(3)", "ocanal-data:indexMin(0)", "ocanal-data:indexMax(512)"}},
        {{"-Ob", "-Ok7", "-OK3"},
         {"ocanal-data:moduletype", "ocanal:filename(out.dat)", "ocanal-data:format(ocanal-data:binary)",
          "ocanal-data:indexMin(3)", "ocanal-data:indexMax(7)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-v", "-A"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-S", fx().bin10.string(), "out.dat"});
        const RunResult run = korvane(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> printed = data_printout(run.err);
        // Cuts off lines that follow a list of five. The length is never raised, so a line that
        // was not printed still shows as a difference.
        printed.resize(std::min(printed.size(), c.lines.size()));
        EXPECT_EQ(printed, c.lines) << run.err;
    }
}

TEST_F(DataOutput, OneChannelOfAStereoInput) {
    // The mono sounds hold the same sines as the two channels of the stereo file, so the texts
    // must match character for character. Without "-C" the first channel is taken.
    const std::string left = output({"-A", "-Oa:t,amp"}, fx().bin10, "left.txt");
    const std::string right = output({"-A", "-Oa:t,amp"}, fx().sine1k, "right.txt");
    EXPECT_EQ(output({"-A", "-Oa:t,amp"}, fx().stereo, "first.txt"), left);
    EXPECT_EQ(output({"-A", "-Oa:t,amp", "-C2"}, fx().stereo, "second.txt"), right);
}

TEST_F(DataOutput, TheStandardOutput) {
    // With no output name the table goes to the standard output. All of it is parsed, so a message
    // printed there would fail the test.
    const RunResult run = korvane({"-A", "-Oa:t", "-S", fx().bin10.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Frame> table = parse_table(run.out);
    ASSERT_EQ(static_cast<int>(table.size()), frames());
    // With t as the sole column a frame is one row of one number; the second frame lies one step
    // in, at 128 / 44100 = 0.0029 s.
    ASSERT_EQ(table[1].size(), 1u);
    ASSERT_EQ(table[1][0].size(), 1u);
    EXPECT_NEAR(table[1][0][0], 128 / kRate, 1e-6);
}

TEST_F(DataOutput, ColumnDescriptionFile) {
    // The file holds the two characters backslash and n inside the quotes; the program turns them
    // into a line break. The quoted format serves both columns named behind it.
    std::ofstream(dir.path() / "columns.txt") << "#Frame:\nt\n\"\\n%8.3f %8.3f\" freq amp\n";
    const std::string text = output({"-A", "-Oa", "columns.txt", "-OK2"}, fx().bin10, "out.txt");
    // Each frame: the prefix line, the time line, then bins 0 to 2 with their two formats.
    EXPECT_EQ(text.substr(0, 36), "\nFrame:\n0.000000\t\n   0.000    8.229\n");
    EXPECT_EQ(count(text, "\nFrame:\n"), frames());
    // Two newlines surround the prefix and one comes ahead of each of the three bins, since "-OK2"
    // ends the range at bin 2.
    EXPECT_EQ(count(text, "\n"), 5 * frames());
}

// ---- Refusals

TEST_F(DataOutput, Refusals) {
    const std::string in = fx().bin10.string();
    // The quote is never closed, which makes this description unreadable for the parse error case.
    std::ofstream(dir.path() / "columns.txt") << "\"%f freq\n";
    // Writes to the Linux device /dev/full fail as on a full disk, which reaches the write error
    // in the text, raw and template formats. The option under test has to stay second in args,
    // because the loop looks for "-inplace" there.
    const struct {
        std::vector<std::string> args;
        std::string message;
        int status;
        std::string absent;  // a file the run must not leave
    } cases[] = {
        {{"-A", "-Oa", "-S", in, "missing/o.txt"}, "ocanal:openerror(missing/o.txt)", 214, "missing"},
        {{"-A", "-Oa:", "-S", in, "o1.txt"}, "ocanal-data:missingargs", 214, "o1.txt"},
        {{"-A", "-Oa:,;", "-S", in, "o2.txt"}, "ocanal-data:missingargs", 214, "o2.txt"},
        {{"-A", "-Oa", "nothere.txt", "-S", in, "o3.txt"}, "ocanal-data:openerror(nothere.txt)", 214, "o3.txt"},
        {{"-A", "-Oa", "columns.txt", "-S", in, "o4.txt"}, "ocanal-data:parserror", 214, "o4.txt"},
        {{"-A", "-inplace", "-Oa", "-S", in}, "Korvane::Parameter Error::ocanal-data:noinplace", 255, ""},
        {{"-A", "-inplace", "-Oa", "-S", in, "o5.txt"}, "leccmd:inplaceandoutputfile", 255, "o5.txt"},
        {{"-A", "-OM1", "-Oa", "-S", in, "o6.txt"}, "ocanal-data::ocanal-data:avsdifonly", 255, "o6.txt"},
        {{"-A", "-avseg", "0,0.5", "-Og1", "-S", in, "o7.gab"}, "ocanal-data::ocanal-data:avsdifonly", 255, "o7.gab"},
        {{"-A", "-Oa", "-S", in, "/dev/full"}, "util:writeerror", 214, ""},
        {{"-A", "-Ob:amp8db", "-S", in, "/dev/full"}, "util:writeerror", 214, ""},
        {{"-A", "-Og0", "-S", in, "/dev/full"}, "util:writeerror", 214, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        krvtest::RunOptions options;
        // Under "-inplace" the input hands its open file to the sound output; a run refused
        // before one exists never closes it. Leak checks of sanitizer builds would change the status.
        if (c.args[1] == "-inplace") options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
        const RunResult run = korvane(c.args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Exactly once: a missing message fails, and so does one that is reported twice.
        EXPECT_EQ(count(run.err, c.message), 1) << run.err;
        // A refused run leaves no file behind.
        if (!c.absent.empty()) {
            // For the first case this is the directory: it must not be created for the sake of the
            // output.
            EXPECT_FALSE(fs::exists(dir.path() / c.absent));
        }
    }
}

TEST_F(DataOutput, UnknownAndUnfitColumnsAreWarnings) {
    // The two cases end differently: an unknown name loses its column, so only amp is left, while
    // a known name that does not fit this analysis keeps its column and fills it with zeros. The
    // time has its own line and is not counted.
    const struct {
        const char* columns;
        const char* warning;
        size_t values;  // per row
    } cases[] = {{"-Oa:t,foo,amp", "ocanal-data:unknownpar(foo)", 1}, {"-Oa:t,spl", "ocanal-data:wrongpar(spl)", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const RunResult run = korvane({"-A", c.columns, "-S", fx().bin10.string(), "o.txt"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(count(run.err, c.warning), 1) << run.err;
        const std::vector<Frame> table = parse_table(krvtest::read_file(dir.path() / "o.txt"));
        ASSERT_EQ(static_cast<int>(table.size()), frames());
        for (const Frame& frame : table) {
            ASSERT_EQ(frame.size(), size_t(kBins) + 1);
            // Row 11 is bin 10, where the tone has its peak, so a zero there cannot come from a
            // silent bin.
            EXPECT_EQ(frame[11].size(), c.values);
            if (std::string(c.columns) == "-Oa:t,spl") {
                EXPECT_EQ(frame[11][0], 0.0);
            }
        }
    }
}

}  // namespace
