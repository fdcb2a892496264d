// Spectra written as SDIF by the korvane program: template frames of every mode, the header and
// its frame count, the streams of several channels, averaged spectra over segments, the printout
// and the refusals. Files are read back through the SDIF object layer. Signals are 1 s at
// 44.1 kHz: "bin10" a sine at the centre of bin 10 of N = 1024, "noise" and the stereo "noise2"
// (two independent noises) uniform white noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "program_runs.h"
#include "sdif_files.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::RunResult;
using krvtest::SdifContents;
using Pelmar::SDIFFrame;
using Pelmar::SDIFMatrix;

namespace {

constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
// A double, so that expressions such as 10 * kRate / 1024 keep their fraction (430.664 Hz) instead
// of being cut to a whole number.
constexpr double kRate = 44100;
// The spectrum of N = 1024 real samples has N / 2 + 1 = 513 bins, from 0 Hz up to and including
// half the sample rate.
constexpr int kBins = 513;

// Each sample is computed from its own index and not by adding up a phase, so no rounding error
// builds up along the sound.
fs::path sine(const fs::path& path, double hz) {
    return krvtest::write_sound(path, kWavFloat, 1, 44100,
                                [=](int64_t i, int) { return 0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / kRate); });
}

// The fixed seed makes every call start the same sequence, so results can be repeated. The
// generator is captured by reference and moves on with each sample drawn; this is what makes the
// two channels of a stereo file differ.
fs::path noise(const fs::path& path, int channels) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    return krvtest::write_sound(path, kWavFloat, channels, 44100, [&](int64_t, int) { return uniform(random); });
}

// Members are initialised in the order of their declaration, and the sound files are written into
// dir, so dir has to stay first.
struct Fixtures {
    krvtest::TempDir dir;
    fs::path bin10 = sine(dir.path() / "bin10.wav", 10 * kRate / 1024);
    fs::path sine1k = sine(dir.path() / "sine1k.wav", 1000);
    fs::path noise1 = noise(dir.path() / "noise.wav", 1);
    fs::path noise2 = noise(dir.path() / "noise2.wav", 2);
};

// The sounds are written on the first call and then shared by all tests of the process. Tests must
// only read them; what a test writes belongs in its own directory.
const Fixtures& fx() {
    static const Fixtures fixtures;
    return fixtures;
}

// Takes the bytes in the order of the host. Bytes beyond the last whole float are dropped: 10
// bytes give 2 values. An empty input skips the copy, because the data pointer of an empty vector
// may be null and memcpy does not allow that.
std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Two overloads under one name let the tests compare frame and matrix signatures with plain text
// in the same way.
std::string sig(const SDIFFrame& frame) { return sdif::SdifSignatureAsText(frame.GetSignature()); }
std::string sig(const SDIFMatrix& matrix) { return matrix.GetStringSignature(); }

// GoogleTest builds a new fixture object for each test, so every test has an empty directory of
// its own and the fixed output names cannot collide between tests.
class DataSdif : public ::testing::Test {
protected:
    // The working directory of the passed options is always replaced by the test's own, so
    // relative output names end up there. The options are a copy, and the caller's object is left
    // alone.
    RunResult korvane(const std::vector<std::string>& args, krvtest::RunOptions options = {}) {
        options.workingDir = dir.path();
        return krvtest::korvane(args, options);
    }
    // The order on the command line is options, then -S with the input, then the output name.
    RunResult run(const std::vector<std::string>& options, const fs::path& input, const std::string& name) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-S", input.string(), name});
        return korvane(args);
    }
    // A failed run is reported but does not end the test, since the fatal ASSERT macros cannot be
    // used in a function that returns a value. Callers therefore have to check opened or the
    // number of frames before they index into the result.
    SdifContents sdif(const std::vector<std::string>& options, const fs::path& input, const std::string& name) {
        const RunResult result = run(options, input, name);
        EXPECT_EQ(result.status, 0) << result.err;
        return krvtest::read_sdif((dir.path() / name).string());
    }
    // Raw floats of a table: per frame the time, then the columns of every bin.
    std::vector<std::vector<float>> table(const std::string& columns, const fs::path& input) {
        // The time column comes first, so it is element 0 of every row. Each call overwrites
        // table.raw.
        const RunResult result = run({"-A", "-Ob:t," + columns}, input, "table.raw");
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<float> values = floats_of(krvtest::read_file(dir.path() / "table.raw"));
        // The number of columns is the number of commas plus one. For "amp,phase" a row has 1 +
        // 513 * 2 = 1027 floats, and column c of bin k is element 1 + 2 * k + c.
        const size_t per = 1 + kBins * static_cast<size_t>(std::count(columns.begin(), columns.end(), ',') + 1);
        std::vector<std::vector<float>> frames;
        // Stops before an incomplete last row, so every returned row has exactly per values.
        for (size_t at = 0; at + per <= values.size(); at += per)
            frames.emplace_back(values.begin() + at, values.begin() + at + per);
        return frames;
    }

    krvtest::TempDir dir;
};

// ---- Template frames

TEST_F(DataSdif, ModeThreeFile) {
    const SdifContents file = sdif({"-A", "-OS3"}, fx().bin10, "out.sdif");
    ASSERT_TRUE(file.opened);
    ASSERT_EQ(file.tables.size(), 1u);
    EXPECT_EQ(file.tables[0].GetStreamID(), -3);
    EXPECT_EQ(file.value("Creator"), "Korvane");
    // Searching backwards from position 0 can only match at the start, so this tests a prefix and
    // leaves the text after the bracket open.
    EXPECT_EQ(file.value("Version").rfind("2.99.94 (", 0), 0u);
    EXPECT_EQ(file.value("GabaritMode"), "3");
    EXPECT_EQ(file.value("NumChannels"), "1");
    EXPECT_EQ(file.value("Soundfile"), fs::absolute(fx().bin10).string());
    EXPECT_EQ(file.value("SampleRate"), "44100.000000");
    EXPECT_NE(file.value("Command").find("-OS3"), std::string::npos);
    // The two kinds of file exclude each other here: a template file names GabaritMode and no
    // avMode, and the test of averaged spectra expects the reverse.
    EXPECT_EQ(file.value("avMode"), "<absent>");
    for (const char* declared : {"IGBG", "XS2C", "IGBF", "1GB3", "gabmode", "numframes", "stream_id", "windowsize",
                                 "amplitude", "phase", "gabaritinfo", "stream2channel_map", "frameinfo", "fftdata"})
        EXPECT_NE(file.types.find(declared), std::string::npos) << declared;
    // The header type has to be declared ahead of the data type. A missing IGBG fails here as
    // well, because npos is the largest position; a missing 1GB3 is caught only by the loop above.
    EXPECT_LT(file.types.find("IGBG"), file.types.find("1GB3"));

    ASSERT_GT(file.frames.size(), 2u);
    const SDIFFrame& header = file.frames[0];
    EXPECT_EQ(sig(header), "IGBG");
    EXPECT_EQ(header.GetStreamID(), 1);
    EXPECT_EQ(header.GetTime(), -1.0);
    const SDIFMatrix& info = header.GetMatrix(0u);
    ASSERT_EQ(info.ColumnCount(), 5);
    EXPECT_EQ(info.GetDataType(), sdif::eFloat4);
    const auto data = file.with("1GB3");
    // In column order: mode, sample rate, number of channels, window size and number of analysis
    // frames. The last one must be the real count, unlike the -1 of a file sent to standard
    // output.
    const std::vector<double> expected = {3, 44100, 1, 1024, double(data.size())};
    EXPECT_EQ(krvtest::sdif_column(info, 0).size(), 1u);
    // Exact comparison works although the matrix holds 4-byte floats, since whole numbers up to
    // 2^24 are represented without rounding.
    for (int j = 0; j < 5; ++j) EXPECT_EQ(info.Get<double>(0, j), expected[j]) << j;
    const SDIFMatrix& map = header.GetMatrix(1u);
    EXPECT_EQ(map.GetDataType(), sdif::eInt4);
    EXPECT_EQ(map.RowCount(), 1);
    // Stream and channel are both counted from 0.
    EXPECT_EQ(map.Get<int>(0, 0), 0);
    EXPECT_EQ(map.Get<int>(0, 1), 0);

    // The expected values come from a second run of the program on the same sound, written as a
    // raw table instead of SDIF.
    const auto reference = table("amp,phase", fx().bin10);
    ASSERT_EQ(data.size(), reference.size());
    // One frame besides the data, the header; nothing else may be in the file.
    ASSERT_EQ(data.size() + 1, file.frames.size());
    double worstAmp = 0, worstPhase = 0;
    for (size_t m = 0; m < data.size(); ++m) {
        const SDIFFrame& frame = *data[m];
        EXPECT_EQ(frame.GetStreamID(), 0);
        // The table stores the time as a 4-byte float, so the two are compared in float precision
        // and not as doubles.
        EXPECT_FLOAT_EQ(frame.GetTime(), reference[m][0]);
        const SDIFMatrix& frameInfo = frame.GetMatrix(0u);
        EXPECT_EQ(sig(frameInfo), "IGBF");
        EXPECT_EQ(frameInfo.GetDataType(), sdif::eFloat4);
        EXPECT_EQ(frameInfo.Get<double>(0, 0), 1024);
        const SDIFMatrix& bins = frame.GetMatrix(1u);
        ASSERT_EQ(bins.RowCount(), kBins);
        ASSERT_EQ(bins.ColumnCount(), 2);
        EXPECT_EQ(bins.GetDataType(), sdif::eFloat4);
        for (int k = 0; k < kBins; ++k) {
            worstAmp = std::max(worstAmp, std::fabs(bins.Get<double>(k, 0) - reference[m][1 + 2 * k]));
            const double phase = bins.Get<double>(k, 1);
            // For a real signal the values at 0 Hz and at half the sample rate are real, so their
            // phase can only be 0 or pi. These two bins are checked against that instead of
            // against the table.
            if (k == 0 || k == kBins - 1)
                EXPECT_TRUE(phase == 0.0 || std::fabs(phase - std::numbers::pi) < 1e-6) << phase;
            else
                worstPhase = std::max(worstPhase, std::fabs(phase - reference[m][2 + 2 * k]));
        }
        if (m > 0) {
            EXPECT_GT(frame.GetTime(), data[m - 1]->GetTime());
        }
    }
    // The largest error over all frames and bins is checked once, so a systematic deviation gives
    // one message and not one for every bin.
    EXPECT_LE(worstAmp, 1e-7);
    EXPECT_LE(worstPhase, 1e-6);
}

// The whole analysis state: settings frame, then one 22-matrix frame per analysis frame, stamped
// with the frame time; the stored stretch is the one asked for.
TEST_F(DataSdif, FrameStateFile) {
    const SdifContents file = sdif({"-A", "-D2", "-OS7d"}, fx().bin10, "state.sdif");
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(file.value("GabaritMode"), "7");
    const auto data = file.with("1GB7");
    ASSERT_GT(data.size(), 10u);
    // Two frames come before the data here, the header and the settings frame.
    ASSERT_EQ(file.frames.size(), data.size() + 2);
    const SDIFMatrix& info = file.frames[0].GetMatrix(0u);
    const std::vector<double> expected = {7, 44100, 1, 1024, double(data.size())};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(info.Get<double>(0, j), expected[j]) << j;

    const SDIFFrame& settings = file.frames[1];
    EXPECT_EQ(sig(settings), "XIG7");
    EXPECT_EQ(settings.GetStreamID(), 2);
    // Frames in an SDIF file are ordered by time, and -0.5 puts the settings between the header at
    // -1 and the data.
    EXPECT_EQ(settings.GetTime(), -0.5);
    ASSERT_EQ(settings.GetNbMatrix(), 1u);
    const SDIFMatrix& values = settings.GetMatrix(0u);
    ASSERT_EQ(values.ColumnCount(), 13);
    EXPECT_EQ(values.Get<double>(0, 6), 7.0);
    EXPECT_EQ(values.Get<double>(0, 10), 0.0);
    EXPECT_EQ(values.Get<double>(0, 11), 2.0);

    // Starts below any expected frame time, so the first frame passes through the same check for
    // rising times as the others.
    double previous = -1.0;
    for (const SDIFFrame* frame : data) {
        // The fixed matrix indices used below, up to 21, depend on this count, so a mismatch ends
        // the test before any of them is used.
        ASSERT_EQ(frame->GetNbMatrix(), 22u);
        EXPECT_EQ(frame->GetStreamID(), 0);
        EXPECT_EQ(frame->GetMatrix(0u).GetDataType(), sdif::eUInt4);
        const SDIFMatrix& spectrum = frame->GetMatrix(1u);
        EXPECT_EQ(sig(spectrum), "1GB7");
        // The "d" of the option does not make this matrix double, whereas it does so in modes 1
        // and 3.
        EXPECT_EQ(spectrum.GetDataType(), sdif::eFloat4);
        EXPECT_EQ(spectrum.RowCount(), kBins);
        EXPECT_EQ(spectrum.ColumnCount(), 3);
        EXPECT_EQ(sig(frame->GetMatrix(21u)), "XG7J");
        EXPECT_EQ(frame->GetMatrix(4u).Get<int>(0, 3), 0x800);
        const SDIFMatrix& segments = frame->GetMatrix(5u);
        // The last row closes the list with a 0 in column 1. With a single row, the first row is
        // also the closing one, so the stretch can be looked up only when there are at least two.
        if (segments.RowCount() > 0) {
            EXPECT_EQ(segments.Get<double>(segments.RowCount() - 1, 1), 0.0);
        }
        if (segments.RowCount() > 1) {
            EXPECT_DOUBLE_EQ(segments.Get<double>(0, 1), 2.0);  // the stretch
        }
        const SDIFMatrix& peaks = frame->GetMatrix(16u);
        // This list ends with a row that has 0 in its first column. It may also be empty, and then
        // there is nothing to check.
        if (peaks.RowCount() > 0) {
            EXPECT_EQ(peaks.Get<int>(peaks.RowCount() - 1, 0), 0);
        }
        EXPECT_GT(frame->GetTime(), previous);
        previous = frame->GetTime();
    }
}

TEST_F(DataSdif, ModesAndPrecision) {
    // The suffix "d" turns the floats of modes 1 and 3 into doubles but leaves the level bytes of
    // mode 0 as they are. The matrix in front of the bins holds floats in mode 3 and unsigned
    // integers in the other modes listed.
    const struct {
        const char* option;
        const char* signature;
        int columns;
        int type;
        int frameInfoType;
    } cases[] = {
        {"-OS0", "1GB0", 1, sdif::eUInt1, sdif::eUInt4},  {"-OS0d", "1GB0", 1, sdif::eUInt1, sdif::eUInt4},
        {"-OS1", "1GB1", 1, sdif::eFloat4, sdif::eUInt4}, {"-OS1d", "1GB1", 1, sdif::eFloat8, sdif::eUInt4},
        {"-OS2", "1GB2", 1, sdif::eFloat4, sdif::eUInt4}, {"-OS3d", "1GB3", 2, sdif::eFloat8, sdif::eFloat4},
        {"-OS4", "1GB4", 2, sdif::eFloat4, sdif::eUInt4}, {"-OS5", "1GB5", 2, sdif::eFloat4, sdif::eUInt4},
        {"-OS6", "1GB6", 1, sdif::eFloat4, sdif::eUInt4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const SdifContents file = sdif({"-A", c.option}, fx().bin10, "modes.sdif");
        ASSERT_GT(file.frames.size(), 1u);
        // The fourth character of the signature is the mode digit: "1GB4" gives "4".
        EXPECT_EQ(file.value("GabaritMode"), std::string(1, c.signature[3]));
        const auto data = file.with(c.signature);
        ASSERT_EQ(data.size() + 1, file.frames.size());
        EXPECT_EQ(file.frames[0].GetMatrix(0u).Get<int>(0, 4), static_cast<int>(data.size()));
        // A frame from the middle stands for the whole file. The two assertions above guarantee at
        // least one data frame, so the index is valid.
        const SDIFFrame& frame = *data[data.size() / 2];
        EXPECT_EQ(frame.GetMatrix(0u).GetDataType(), c.frameInfoType);
        EXPECT_EQ(frame.GetMatrix(0u).Get<int>(0, 0), 1024);
        EXPECT_EQ(sig(frame.GetMatrix(1u)), c.signature);
        EXPECT_EQ(frame.GetMatrix(1u).RowCount(), kBins);
        EXPECT_EQ(frame.GetMatrix(1u).ColumnCount(), c.columns);
        EXPECT_EQ(frame.GetMatrix(1u).GetDataType(), c.type);
    }
}

TEST_F(DataSdif, RealAndImaginaryPartsEqualTheDefaultTable) {
    // Unlike the amplitudes and phases of mode 3, the parts must match the table bit for bit in
    // value, without a tolerance. The first difference ends the test, which keeps a broken file
    // from printing 513 messages per frame.
    const SdifContents file = sdif({"-A", "-OS5"}, fx().bin10, "parts.sdif");
    const auto reference = table("pr,pi", fx().bin10);
    const auto data = file.with("1GB5");
    ASSERT_EQ(data.size(), reference.size());
    for (size_t m = 0; m < data.size(); ++m) {
        const SDIFMatrix& bins = data[m]->GetMatrix(1u);
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(bins.Get<float>(k, 0), reference[m][1 + 2 * k]) << m << " " << k;
            ASSERT_EQ(bins.Get<float>(k, 1), reference[m][2 + 2 * k]) << m << " " << k;
        }
    }
}

TEST_F(DataSdif, LevelBytesEqualTheTemplateFile) {
    const SdifContents file = sdif({"-A", "-OS0"}, fx().bin10, "levels.sdif");
    const RunResult result = run({"-A", "-Og0"}, fx().bin10, "levels.gab");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string gab = krvtest::read_file(dir.path() / "levels.gab");
    int32_t padded = 0;
    // The template file starts with 8 bytes that are skipped here, followed by a 4-byte length and
    // that many bytes of header. With a length of 100 the frames would start at byte 112.
    std::memcpy(&padded, gab.data() + 8, 4);
    const size_t start = 12 + static_cast<size_t>(padded);
    // Each frame has 16 bytes in front of its 513 one-byte levels, 529 bytes in all.
    const size_t per = 16 + kBins;
    const auto data = file.with("1GB0");
    ASSERT_EQ((gab.size() - start) / per, data.size());
    for (size_t m = 0; m < data.size(); ++m) {
        const SDIFMatrix& bins = data[m]->GetMatrix(1u);
        // Both sides are compared as unsigned char, because a plain char may be signed and would
        // turn levels above 127 negative.
        for (int k = 0; k < kBins; ++k)
            ASSERT_EQ(bins.Get<unsigned char>(k, 0), static_cast<unsigned char>(gab[start + m * per + 16 + k])) << m;
    }
}

TEST_F(DataSdif, FrequenciesOfASteadySine) {
    // 1000 Hz lies at 1000 * 1024 / 44100 = 23.22 bins, between two bin centres. Bin 23 is centred
    // at 990.5 Hz, so a file that only stored bin centres would miss the tolerance of 0.01 Hz by
    // far.
    const SdifContents file = sdif({"-A", "-OS4"}, fx().sine1k, "freq.sdif");
    const auto data = file.with("1GB4");
    // True when the 1024 samples centred on t lie wholly within the sound, which holds from about
    // 0.0116 s to 0.9884 s. Windows reaching over an edge do not see a steady sine.
    auto inside = [](double t) { return t * kRate >= 512 && t * kRate + 512 <= 44100; };
    int checked = 0;
    for (size_t m = 1; m < data.size(); ++m) {
        // The frame before must lie inside as well, which is why the loop starts at 1.
        if (!inside(data[m]->GetTime()) || !inside(data[m - 1]->GetTime())) continue;
        const SDIFMatrix& bins = data[m]->GetMatrix(1u);
        // Looks for the largest value in column 1, leaving out the first and last bin; column 0 of
        // that bin is the frequency to check.
        int peak = 1;
        for (int k = 1; k < kBins - 1; ++k)
            if (bins.Get<double>(k, 1) > bins.Get<double>(peak, 1)) peak = k;
        EXPECT_NEAR(bins.Get<double>(peak, 0), 1000.0, 0.01) << data[m]->GetTime();
        ++checked;
    }
    // Keeps the test from passing because every frame was skipped. With a hop of 256 samples about
    // 168 frames qualify.
    EXPECT_GT(checked, 100);
}

// ---- Streams

TEST_F(DataSdif, StreamsOfTwoChannels) {
    const SdifContents file = sdif({"-A", "-OS4"}, fx().noise2, "two.sdif");
    ASSERT_GT(file.frames.size(), 3u);
    EXPECT_EQ(file.value("NumChannels"), "2");
    const SDIFFrame& header = file.frames[0];
    EXPECT_EQ(sig(header), "IGBG");
    EXPECT_EQ(header.GetStreamID(), 2);
    const SDIFMatrix& map = header.GetMatrix(1u);
    ASSERT_EQ(map.RowCount(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(map.Get<int>(i, 0), i);
        EXPECT_EQ(map.Get<int>(i, 1), i);
    }
    const auto data = file.with("1GB4");
    ASSERT_EQ(data.size() % 2, 0u);
    // The frames of the two channels alternate, stream 0 before stream 1, and both frames of a
    // pair have the same time.
    for (size_t m = 0; m + 1 < data.size(); m += 2) {
        EXPECT_EQ(data[m]->GetStreamID(), 0);
        EXPECT_EQ(data[m + 1]->GetStreamID(), 1);
        EXPECT_EQ(data[m]->GetTime(), data[m + 1]->GetTime());
    }
    // The header counts analysis times and not SDIF frames, so two channels give half the number
    // of data frames.
    EXPECT_EQ(header.GetMatrix(0u).Get<int>(0, 4), static_cast<int>(data.size() / 2));

    const SdifContents second = sdif({"-A", "-OS4", "-C2"}, fx().noise2, "second.sdif");
    // The option counts channels from 1 and the file from 0, so -C2 shows up as stream 1 and
    // channel 1. The selected channel keeps its number and is not moved to stream 0, and the
    // header keeps stream ID 2 although NumChannels is now 1.
    ASSERT_GT(second.frames.size(), 1u);
    EXPECT_EQ(second.value("NumChannels"), "1");
    EXPECT_EQ(second.frames[0].GetStreamID(), 2);
    ASSERT_EQ(second.frames[0].GetMatrix(1u).RowCount(), 1);
    EXPECT_EQ(second.frames[0].GetMatrix(1u).Get<int>(0, 0), 1);
    EXPECT_EQ(second.frames[0].GetMatrix(1u).Get<int>(0, 1), 1);
    for (const SDIFFrame* frame : second.with("1GB4")) EXPECT_EQ(frame->GetStreamID(), 1);

    // Threads change nothing in the frames.
    const SdifContents threaded = sdif({"-A", "-OS4", "-mt", "3"}, fx().noise2, "threads.sdif");
    // Only the frames are compared, in order and value by value. The text entries must differ,
    // since Command holds the options of the run.
    ASSERT_EQ(threaded.frames.size(), file.frames.size());
    for (size_t m = 0; m < file.frames.size(); ++m) {
        const SDIFFrame& a = file.frames[m];
        const SDIFFrame& b = threaded.frames[m];
        ASSERT_EQ(sig(a), sig(b));
        ASSERT_EQ(a.GetStreamID(), b.GetStreamID());
        ASSERT_EQ(a.GetTime(), b.GetTime());
        ASSERT_EQ(a.GetNbMatrix(), b.GetNbMatrix());
        for (unsigned i = 0; i < a.GetNbMatrix(); ++i) {
            const SDIFMatrix& x = a.GetMatrix(i);
            const SDIFMatrix& y = b.GetMatrix(i);
            ASSERT_EQ(x.GetDataType(), y.GetDataType());
            ASSERT_EQ(x.RowCount(), y.RowCount());
            ASSERT_EQ(x.ColumnCount(), y.ColumnCount());
            for (int r = 0; r < x.RowCount(); ++r)
                for (int j = 0; j < x.ColumnCount(); ++j) ASSERT_EQ(x.Get<double>(r, j), y.Get<double>(r, j)) << m;
        }
    }
}

TEST_F(DataSdif, TheStandardOutputKeepsTheCountUnknown) {
    const RunResult result = korvane({"-A", "-OS3", "-S", fx().bin10.string(), "stdout"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(dir.path() / "piped.sdif", std::ios::binary) << result.out;
    const SdifContents file = krvtest::read_sdif((dir.path() / "piped.sdif").string());
    ASSERT_GT(file.frames.size(), 1u);
    // Standard output may be a pipe, which cannot be rewound to enter the count afterwards, so -1
    // stays in the header and a reader has to count the frames.
    EXPECT_EQ(file.frames[0].GetMatrix(0u).Get<int>(0, 4), -1);
    EXPECT_EQ(file.with("1GB3").size() + 1, file.frames.size());
}

// ---- Averaged spectra

TEST_F(DataSdif, AveragedSpectrumOfASegment) {
    const SdifContents file = sdif({"-A", "-OM1", "-avseg", "0.25,0.75"}, fx().noise1, "mean.sdif");
    EXPECT_EQ(file.value("avMode"), "1");
    EXPECT_EQ(file.value("GabaritMode"), "<absent>");
    for (const char* declared : {"IAVS", "1AVS", "ampl_mean", "ampl_std", "spectral_data", "exponent",
                                 "average_spectral_density_info"})
        EXPECT_NE(file.types.find(declared), std::string::npos) << declared;
    ASSERT_EQ(file.frames.size(), 2u);
    const SDIFFrame& header = file.frames[0];
    EXPECT_EQ(sig(header), "IAVS");
    EXPECT_EQ(header.GetStreamID(), 1);
    EXPECT_EQ(header.GetTime(), -1.0);
    // Sample rate, number of channels, window size and averaging mode; with -OM2 the last one is
    // 2, as checked further down.
    const std::vector<double> expected = {44100, 1, 1024, 1};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(header.GetMatrix(0u).Get<double>(0, j), expected[j]);
    EXPECT_EQ(sig(header.GetMatrix(1u)), "XS2C");

    const SDIFFrame& average = file.frames[1];
    EXPECT_EQ(sig(average), "1AVS");
    EXPECT_EQ(average.GetStreamID(), 0);
    EXPECT_EQ(average.GetMatrix(0u).GetDataType(), sdif::eUInt4);
    EXPECT_EQ(average.GetMatrix(0u).Get<int>(0, 0), 1024);
    EXPECT_EQ(average.GetMatrix(0u).Get<int>(0, 1), 1024);
    const SDIFMatrix& bins = average.GetMatrix(1u);
    ASSERT_EQ(bins.RowCount(), kBins);
    ASSERT_EQ(bins.ColumnCount(), 2);

    // With one column per bin, the amplitude of bin k is element 1 + k of a row.
    const auto reference = table("amp", fx().noise1);
    std::vector<double> sum(kBins), squares(kBins), largest(kBins);
    double timeSum = 0;
    int n = 0;
    for (const auto& frame : reference) {
        // Both ends of the segment belong to it.
        if (frame[0] < 0.25 || frame[0] > 0.75) continue;
        timeSum += frame[0];
        ++n;
        for (int k = 0; k < kBins; ++k) {
            sum[k] += frame[1 + k];
            squares[k] += double(frame[1 + k]) * frame[1 + k];
        }
    }
    // Also protects the divisions by n and n - 1 below.
    ASSERT_GT(n, 10);
    // The frame is stamped with the mean time of the frames that went into it, not with the start
    // or middle of the segment.
    EXPECT_NEAR(average.GetTime(), timeSum / n, 1e-6);
    for (int k = 0; k < kBins; ++k) {
        const double mean = sum[k] / n;
        // Standard deviation of a sample, divided by n - 1. Amplitudes 1, 2 and 3 have sum 6,
        // squares 14 and mean 2, which gives sqrt((14 - 12) / 2) = 1.
        const double deviation = std::sqrt((squares[k] - sum[k] * mean) / (n - 1));
        EXPECT_NEAR(bins.Get<double>(k, 0), mean, 1e-4 * mean) << k;
        // The tolerance is relative to the mean and not to the deviation itself.
        EXPECT_NEAR(bins.Get<double>(k, 1), deviation, 1e-4 * mean) << k;
    }

    // The maximum in place of the mean.
    const SdifContents maxima = sdif({"-A", "-OM2", "-avseg", "0.25,0.75"}, fx().noise1, "max.sdif");
    ASSERT_EQ(maxima.with("1AVS").size(), 1u);
    EXPECT_EQ(maxima.frames[0].GetMatrix(0u).Get<int>(0, 3), 2);
    for (int k = 0; k < kBins; ++k) {
        double top = 0;
        for (const auto& frame : reference)
            if (frame[0] >= 0.25 && frame[0] <= 0.75) top = std::max(top, double(frame[1 + k]));
        // A maximum is one of the table's values and not a computed one, so float precision is
        // enough of a tolerance.
        EXPECT_FLOAT_EQ(maxima.with("1AVS")[0]->GetMatrix(1u).Get<float>(k, 0), static_cast<float>(top)) << k;
    }
}

TEST_F(DataSdif, SegmentsAndWholeRuns) {
    // One segment per line, start and end. Each segment gives an averaged frame of its own, hence
    // the 2 below; without -avseg the whole sound gives one.
    std::ofstream(dir.path() / "segments.txt") << "0.1 0.3\n0.5 0.9\n";
    const struct {
        std::vector<std::string> options;
        size_t frames;
    } cases[] = {
        {{"-A", "-OM1", "-avseg", (dir.path() / "segments.txt").string()}, 2},
        {{"-A", "-OM1"}, 1},
        {{"-A", "-OM2"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        const SdifContents file = sdif(c.options, fx().noise1, "segments.sdif");
        EXPECT_EQ(file.with("1AVS").size(), c.frames);
    }
    // A sound of one sample gives two frames, at 0 and one sample later; a run that averages
    // one frame gives no average.
    const fs::path shortSound = krvtest::write_sound(dir.path() / "short.wav", kWavFloat, 1, 1,
                                                     [](int64_t, int) { return 0.25; });
    EXPECT_EQ(sdif({"-A", "-OM1"}, shortSound, "two.sdif").with("1AVS").size(), 1u);
    // The limit of 0.00001 s falls between the frame at 0 and the one at 1 / 44100 = 0.0000227 s,
    // so it separates them and a single frame is left to average.
    EXPECT_EQ(sdif({"-A", "-OM1", "-avseg", "0.00001"}, shortSound, "one.sdif").with("1AVS").size(), 0u);
}

TEST_F(DataSdif, SegmentWithoutFramesGivesAZeroFrame) {
    // With a hop of 256 samples, frames lie at 86 * 256 / 44100 = 0.49923 s and at 0.50503 s, so
    // none falls into this segment. The run warns once and still succeeds.
    const RunResult result = run({"-A", "-OM1", "-avseg", "0.5001,0.5002"}, fx().noise1, "empty.sdif");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count(result.err, "ocanal-data:averagedatamissing"), 1) << result.err;
    const SdifContents file = krvtest::read_sdif((dir.path() / "empty.sdif").string());
    const auto frames = file.with("1AVS");
    ASSERT_EQ(frames.size(), 1u);
    const double hop = 256 / kRate;
    // The first frame time after the segment: 0.5002 / hop is 86.17, rounded up to 87, which gives
    // 0.50503 s.
    const double next = std::ceil(0.5002 / hop) * hop;
    // The stamp may be off by up to one hop, but the next check requires it to lie after the end
    // of the segment.
    EXPECT_NEAR(frames[0]->GetTime(), next, hop);
    EXPECT_GT(frames[0]->GetTime(), 0.5002);
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(frames[0]->GetMatrix(1u).Get<double>(k, 0), 0.0);
}

// ---- Printout and refusals

TEST_F(DataSdif, Printout) {
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> lines;
    } cases[] = {
        {{"-OS3"}, {"ocanal-data:format(ocanal-data:sdif)", "ocanal-data:gabmode(3)"}},
        {{"-OM1", "-avseg", "0.25,0.75"},
         {"ocanal-data:format(ocanal-data:sdif)", "ocanal-data:avmode(1)", "ocanal-data:avsegs(1,0.250000,0.750000)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-v", "-A"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-S", fx().bin10.string(), "print.sdif"});
        const RunResult result = korvane(args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = krvtest::printout_lines(result.err);
        // Only the first line is searched for. The remaining ones must follow it directly and in
        // this order, so a line printed in between fails the test.
        auto at = std::find(lines.begin(), lines.end(), c.lines[0]);
        ASSERT_NE(at, lines.end()) << result.err;
        for (size_t i = 1; i < c.lines.size(); ++i) {
            ++at;
            ASSERT_NE(at, lines.end());
            EXPECT_EQ(*at, c.lines[i]);
        }
    }
}

TEST_F(DataSdif, Refusals) {
    const std::string in = fx().bin10.string();
    // Three numbers, so the second segment has no end.
    std::ofstream(dir.path() / "unpaired.txt") << "0.1 0.3\n0.5\n";
    // The second segment starts at 0.2, before the first one ends at 0.3.
    std::ofstream(dir.path() / "backwards.txt") << "0.1 0.3\n0.2 0.9\n";
    // The segment ends before it starts. The same fault is also given directly on the command line
    // below, where the message names "commandline" in place of the file.
    std::ofstream(dir.path() / "empty.txt") << "0.5 0.4\n";
    const std::string unpaired = (dir.path() / "unpaired.txt").string();
    const std::string backwards = (dir.path() / "backwards.txt").string();
    const std::string empty = (dir.path() / "empty.txt").string();
    // This file is never created, so opening it has to fail.
    const std::string missing = (dir.path() / "missing.txt").string();
    const struct {
        std::vector<std::string> args;
        // Has to occur exactly once in the error output; some of these texts run across a line
        // break.
        std::string message;
        int status;
        // Empty for /dev/full, a device that exists before and after the run. It can be opened but
        // refuses every write for lack of space, so the error comes up while running and not while
        // connecting.
        std::string absent;  // a file the run must not leave
    } cases[] = {
        {{"-A", "-OS3", "-S", in, "nofolder/o.sdif"},
         "general:exception(connect_oca_data_complex,\n*** ERROR: ocanal-data:openerror(nofolder/o.sdif)", 214,
         "nofolder"},
        {{"-A", "-OM1", "-avseg", "1.5,0.5", "-S", in, "o1.sdif"},
         "ocanal-data:av_invalidsegmentinfo(1.500000,0.500000,commandline)", 214, "o1.sdif"},
        {{"-A", "-OM1", "-avseg", unpaired, "-S", in, "o2.sdif"}, "leccmd:avsegfileinpair(" + unpaired + ")", 214,
         "o2.sdif"},
        {{"-A", "-OM1", "-avseg", backwards, "-S", in, "o3.sdif"}, "general:badtimeorder(" + backwards + ")", 214,
         "o3.sdif"},
        {{"-A", "-OM1", "-avseg", empty, "-S", in, "o4.sdif"},
         "ocanal-data:av_invalidsegmentinfo(0.500000,0.400000," + empty + ")", 214, "o4.sdif"},
        {{"-A", "-OM1", "-avseg", missing, "-S", in, "o5.sdif"}, "util:bpopenerror(" + missing + ")", 214, "o5.sdif"},
        {{"-A", "-OE", "-S", in, "o6.sdif"},
         "general:exception(connect_oca_data_complex,\n*** ERROR: ocanal-data:envnocoefficients(fft)", 214, "o6.sdif"},
        {{"-A", "-OS3", "-S", in, "/dev/full"}, "(run_oca_data_complex,/dev/full,", 214, ""},
        {{"-A", "-OM1", "-S", in, "/dev/full"}, "(run_oca_data_complex,/dev/full,", 214, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const RunResult result = korvane(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(count(result.err, c.message), 1) << result.err;
        if (!c.absent.empty()) {
            // A refused run must leave no output behind, and in the first case it must not create
            // the missing folder either.
            EXPECT_FALSE(fs::exists(dir.path() / c.absent));
        }
    }
}

}  // namespace
