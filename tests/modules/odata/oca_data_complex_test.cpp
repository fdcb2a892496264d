// The spectrum writer on hand-made frames of FFT size 8 (5 bins at 8 kHz: 1000 Hz apart): the
// default and named table columns, raw floats, the template file of every mode, the output
// streams of the channels and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "modules/connexion.h"
#include "modules/odata/oca-data-complex.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A double for the expected values; it is cast to float where it goes into frame data.
constexpr double kPi = std::numbers::pi;
// The length matters: gabarit_header counts on these 14 characters when it pads the path to 16.
constexpr const char* kSoundPath = "/sounds/in.wav";

std::string text_of(const char* key) { return lang_getmessage(key); }

// The form in which a fatal error's text arrives in what(). Parameter errors have a different
// prefix, so the tests spell those out.
std::string error(const std::string& text) { return "\n*** ERROR: " + text + "\n"; }

// The packed complex frame: DC 0.2 and highest bin -0.05 in the first pair, bins 1 to 3, and a
// last pair that unpacking overwrites.
const std::vector<float> kPacked = {0.2f, -0.05f, 0.3f, 0.4f, 0.0f, 0.0f, -0.1f, 0.1f, 9.0f, 9.0f};
// The same bins as (amplitude, phase).
const std::vector<float> kPolar = {0.2f, 0.0f, 0.5f, 0.9272952f, 0.0f, 0.0f, 0.14142136f, 2.3561945f, 0.05f, float(kPi)};

// With extended false the frame has no extended header, so mExt must not be touched;
// FramesItCannotWrite uses such frames to provoke an error. The buffer is as long as the vector,
// so the copy fills it exactly.
std::unique_ptr<DataFrame> make_frame(uint32_t code, const std::vector<float>& data, bool extended = true) {
    auto frame = std::make_unique<DataFrame>(static_cast<int>(data.size()), code, extended);
    std::copy(data.begin(), data.end(), frame->mData.data());
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = 8000;
    h.inframeStep = 8;  // one FFT size: a steady bin keeps its phase from frame to frame
    h.inSegEndTime = 0.25;
    h.mSampleCount = 7;
    if (extended) h.mExt.mWinLength = 8;
    return frame;
}

class ComplexWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    // Sets what all output forms share but chooses none. With neither the table nor the template
    // flag set, the writer gives raw floats, which is why raw sets nothing but the columns.
    ComplexWriterTest() {
        g.mNumChannels = 1;
        g.mInputPath = kSoundPath;
        name = (dir.path() / "out.dat").string();
        g.mProc.mOutName = name.c_str();
        g.mDataOut.mDataOut = true;
        g.mDataOut.mDataKind = 1;
    }

    // A null column list asks for the default columns. The flag stays set until the fixture is
    // destroyed, so a test that wants raw output must not call this first.
    void table(const char* columns) {
        g.mDataOut.mAsciiOut = true;
        g.mDataOut.mDataColumns = columns;
    }
    void raw(const char* columns) { g.mDataOut.mDataColumns = columns; }
    // Column lists exist for modes 0 to 6; a higher mode gets a null list, as mode 7 does in
    // TemplateFileOfEveryMode. The array is static because the settings keep a pointer into it.
    void gabarit(int mode) {
        static const char* const kColumns[] = {"t,amp8db", "t,amp", "t,phase", "t,amp,phase",
                                               "t,freq,amp", "t,pr,pi", "t,amp"};
        g.mDataOut.mGabaritOut = true;
        g.mDataOut.mDataFormat = mode;
        g.mDataOut.mDataColumns = mode <= 6 ? kColumns[mode] : nullptr;
    }

    // Writes the frame `count` times and gives the file back.
    std::string write(DataFrame& frame, int count = 1) {
        {
            // The writer is finished and destroyed inside the block, before the file is read back.
            // A later call on the same fixture starts the same path again, so loops over cases
            // compare one result at a time.
            std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
            writer->connect(&frame);
            for (int i = 0; i < count; ++i) EXPECT_EQ(writer->run(true), kRunFrame);
            writer->finishOutput();
        }
        return krvtest::read_file(name);
    }

    krvtest::TempDir dir;
    std::string name;
    Globals g;
};

// Copies the bytes in the machine's own order and starts at byte from, which must not exceed the
// size because the subtraction is unsigned. Up to 3 trailing bytes that make no whole float are
// dropped. memcpy avoids reading a float from an unaligned address.
std::vector<float> floats_of(const std::string& bytes, size_t from = 0) {
    std::vector<float> values((bytes.size() - from) / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data() + from, values.size() * 4);
    return values;
}

void expect_floats(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance) {
    // The sizes are asserted first so that the loop stays inside both vectors. A failed ASSERT
    // leaves this helper and not the calling test.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "value " << i;
}

// ---- Tables

TEST_F(ComplexWriterTest, DefaultColumnsHoldTheUnpackedBins) {
    // The last row shows the unpacking: the 9, 9 pair is replaced by the highest bin, -0.05, and
    // its imaginary part must be a plain 0. In polar form the sine of float(kPi) is slightly
    // negative and would print as -0.000000.
    const std::string rows =
        "\n0.200000\t0.000000\t\n0.300000\t0.400000\t\n0.000000\t0.000000\t\n-0.100000\t0.100000\t\n-0.050000\t0.000000\t";
    struct Case {
        uint32_t code;
        const std::vector<float>* data;
    };
    // The polar frames must print the same rows as the complex one: amplitude 0.5 at phase 0.9273
    // gives 0.3 and 0.4, and 0.1414 at 2.3562 gives -0.1 and 0.1.
    for (const Case& c : {Case{kReprComplex, &kPacked}, Case{kReprAmpPhase, &kPolar}, Case{kReprAmpFreq, &kPolar},
                          Case{kReprAmpFreqSync, &kPolar}}) {
        SCOPED_TRACE(c.code);
        g.mDataOut.mAsciiOut = true;
        auto frame = make_frame(c.code, *c.data);
        EXPECT_EQ(write(*frame, 2), "\n\n" + rows + "\n\n" + rows);
    }
}

TEST_F(ComplexWriterTest, NamedColumns) {
    // A column with one value per frame, like t, is printed once above the rows, while i and chan
    // are printed per bin. Amplitude 0 has no logarithm and is expected as -400 dB. plot_phase
    // adds 10 per bin to the phase, so bin 1 gives 0.927 + 10 = 10.927 and bin 4 gives 43.142.
    const struct {
        const char* columns;
        uint32_t code;
        std::string text;
    } cases[] = {
        {"t,i,chan", kReprComplex,
         "\n\n\n0.250000\t\n0\t0.000000\t\n1\t1000.000000\t\n2\t2000.000000\t\n3\t3000.000000\t\n4\t4000.000000\t"},
        {"amp,ampl_db", kReprComplex,
         "\n\n\n0.200000\t-13.979400\t\n0.500000\t-6.020600\t\n0.000000\t-400.000000\t\n0.141421\t-16.989700\t"
         "\n0.050000\t-26.020600\t"},
        {"ph,plot_phase", kReprAmpPhase,
         "\n\n\n0.000000\t0.000000\t\n0.927295\t10.927295\t\n0.000000\t20.000000\t\n2.356194\t32.356194\t"
         "\n3.141593\t43.141593\t"},
        // The 8-bit level is printed on a line of its own, whatever the column's format.
        {"amp8db", kReprComplex, "\n\n\n224\n242\n0\n218\n198"},
        // Columns of other writers give 0.
        {"spl,sc", kReprComplex,
         "\n\n\n0.000000\t0.000000\t\n0.000000\t0.000000\t\n0.000000\t0.000000\t\n0.000000\t0.000000\t"
         "\n0.000000\t0.000000\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        krvtest::CapturedErrors errors;  // the warnings of the last case
        table(c.columns);
        // The data must suit the code: packed pairs for the complex representation, amplitude and
        // phase pairs for the polar one.
        auto frame = make_frame(c.code, c.code == kReprComplex ? kPacked : kPolar);
        EXPECT_EQ(write(*frame), c.text);
    }
}

// Bins of an amplitude-and-frequency frame take their frequency from the frame, bin 0 and the
// highest bin excepted.
TEST_F(ComplexWriterTest, FrequencyColumnsOfAFrameWithFrequencies) {
    table("f,fmc");
    auto frame = make_frame(kReprAmpFreq, kPolar);
    const float frequencies[] = {123.0f, 440.0f, 1000.0f, 5.0f, 777.0f};
    std::copy(std::begin(frequencies), std::end(frequencies), frame->mFreq.data());
    // The second column is 6900 + 1200 * log2(f / 440), rounded down: 1000 Hz is 8321.3 and gives
    // 8321, while 5 Hz is -851.3 and gives -852, which cutting off the decimals would not do. The
    // values 123 and 777 at the two ends are replaced by 0 and 4000, and 0 Hz gives 0.
    EXPECT_EQ(write(*frame), "\n\n\n0.000000\t0.000000\t\n440.000000\t6900.000000\t\n1000.000000\t8321.000000\t"
                             "\n5.000000\t-852.000000\t\n4000.000000\t10721.000000\t");
}

// Without frequencies the phase advance gives them: a bin whose phase is the same one FFT
// size later is at its centre frequency, from the second frame on.
TEST_F(ComplexWriterTest, FrequencyColumnsFromThePhaseAdvance) {
    table("freq");
    auto frame = make_frame(kReprComplex, kPacked);
    const std::string text = write(*frame, 2);
    // The search starts at 1 to pass over the three newlines that open the first frame; rows are
    // separated by a single newline, so the next match is the second frame. The first frame is
    // left unchecked because it has no earlier phase to compare with.
    const std::string second = text.substr(text.find("\n\n\n", 1));
    EXPECT_EQ(second, "\n\n\n0.000000\t\n1000.000000\t\n2000.000000\t\n3000.000000\t\n4000.000000\t");
}

// A last index of 0 or below stands for the highest bin, so {0, 0} and {-4, -1} both give all five
// rows. An out-of-range first index gives no rows, but the two newlines that open the frame are
// still written.
TEST_F(ComplexWriterTest, FirstAndLastIndex) {
    const struct {
        int first, last;
        std::string rows;
    } cases[] = {
        {1, 3, "\n1\t\n2\t\n3\t"},
        {3, 1, "\n1\t\n2\t\n3\t"},   // swapped
        {2, 99, "\n2\t\n3\t\n4\t"},  // the last index is at most the highest bin
        {-4, -1, "\n0\t\n1\t\n2\t\n3\t\n4\t"},
        {0, 0, "\n0\t\n1\t\n2\t\n3\t\n4\t"},
        {7, 9, ""},  // nothing past the highest bin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.last);
        table("i");
        g.mDataOut.mk = c.first;
        g.mDataOut.mK = c.last;
        auto frame = make_frame(kReprComplex, kPacked);
        EXPECT_EQ(write(*frame), "\n\n" + c.rows);
    }
}

// An LPC frame: 13 values, the first the gain, on 257 bins.
TEST_F(ComplexWriterTest, FilterCoefficientsCoverTheirBinsOnly) {
    // What is printed depends on mInfo. With 2 the gain in row 0 is replaced by 1; with 3 all 13
    // values appear unchanged; with 4 the last one is left out, giving 12 rows; with 1 or 0 the
    // column is empty. Rows beyond the coefficients are absent, not zero, although the frame has
    // 514 / 2 = 257 bins.
    const struct {
        int info;
        int count;        // rows with the column
        double firstRow;  // its value in row 0
    } cases[] = {{2, 13, 1.0}, {3, 13, 0.5}, {4, 12, 0.5}, {1, 0, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        table("cf");
        auto frame = make_frame(kReprComplex, std::vector<float>(514, 0.25f));
        frame->mHeader.mExt.mInfo = c.info;
        frame->mHeader.mExt.mSpecInfo.resize(13);
        for (int k = 0; k < 13; ++k) frame->mHeader.mExt.mSpecInfo[k] = 0.5f + k;
        // A separate copy taken before the run, so that a change the writer made to the frame
        // itself would show in the comparison.
        const std::unique_ptr<DataFrame> before(frame->clone());
        const std::string text = write(*frame);
        std::string expected = "\n\n";
        for (int k = 0; k < c.count; ++k) {
            char row[32];
            std::snprintf(row, sizeof row, "\n%f\t", k == 0 ? c.firstRow : 0.5 + k);
            expected += row;
        }
        EXPECT_EQ(text, expected);
        // The analysis frame is left as it came, the gain included.
        EXPECT_EQ(std::memcmp(frame->mHeader.mExt.mSpecInfo.data(), before->mHeader.mExt.mSpecInfo.data(), 13 * 4), 0);
        EXPECT_EQ(frame->mHeader.mExt.mSpecInfo.size(), 13);
    }
}

TEST_F(ComplexWriterTest, TheInputFrameIsNeverChanged) {
    for (uint32_t code : {kReprComplex, kReprAmpPhase, kReprAmpFreqSync}) {
        SCOPED_TRACE(code);
        // The value -1 stands for a table, 3 and 5 for template modes. Between them they ask for
        // amplitude and phase and for real and imaginary parts, so the three representations also
        // go through conversions that could overwrite the input.
        for (int mode : {-1, 3, 5}) {
            if (mode < 0)
                table("pr,pi,amp,cf");
            else
                gabarit(mode);
            auto frame = make_frame(code, code == kReprComplex ? kPacked : kPolar);
            frame->mHeader.mExt.mInfo = 2;
            frame->mHeader.mExt.mSpecInfo.resize(3);
            // With mInfo 2 the output has 1 in place of the first coefficient. The value 7 reveals
            // whether that replacement was made in the frame instead of in a copy.
            frame->mHeader.mExt.mSpecInfo[0] = 7.0f;
            const std::unique_ptr<DataFrame> before(frame->clone());
            write(*frame);
            EXPECT_EQ(frame->mCode, before->mCode);
            ASSERT_EQ(frame->mData.size(), before->mData.size());
            // Compares bytes, so even a change of the sign of a zero is noticed. The size
            // assertion above keeps the read within both buffers.
            EXPECT_EQ(std::memcmp(frame->mData.data(), before->mData.data(), 4 * frame->mData.size()), 0);
            EXPECT_EQ(frame->mHeader.mExt.mSpecInfo[0], 7.0f);
        }
    }
}

// ---- Raw floats

TEST_F(ComplexWriterTest, RawFloats) {
    // n and t are written once, ahead of the per-bin values, and n counts the bins selected: 5 for
    // the whole frame but 2 for bins 1 to 2. The index i is written as a float, so bins 3 and 4
    // give {3, 0.1, 4, 0}.
    const struct {
        const char* columns;
        int first, last;
        std::vector<double> values;
    } cases[] = {
        {nullptr, 0, -1, {0.2, 0, 0.3, 0.4, 0, 0, -0.1, 0.1, -0.05, 0}},
        {"n,t,amp", 0, -1, {5, 0.25, 0.2, 0.5, 0, 0.1414214, 0.05}},
        {"n,t,amp", 1, 2, {2, 0.25, 0.5, 0}},
        {"i,pi", 3, 4, {3, 0.1, 4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "default");
        raw(c.columns);
        g.mDataOut.mk = c.first;
        g.mDataOut.mK = c.last;
        auto frame = make_frame(kReprComplex, kPacked);
        expect_floats(floats_of(write(*frame)), c.values, 1e-7);
    }
}

TEST_F(ComplexWriterTest, RawLevelsAreSingleBytes) {
    raw("t,amp8db");
    auto frame = make_frame(kReprComplex, kPacked);
    const std::string bytes = write(*frame);
    // The time takes 4 bytes as a float and each of the 5 levels takes one, so the body of the
    // file is not a whole number of floats and has to be split by hand.
    ASSERT_EQ(bytes.size(), 4u + 5u);
    EXPECT_EQ(floats_of(bytes.substr(0, 4))[0], 0.25f);
    // The same levels as the amp8db table, 224, 242, 0, 218 and 198, in hexadecimal. The explicit
    // length is needed because the third byte is 0 and would end a plain C string.
    EXPECT_EQ(bytes.substr(4), std::string("\xe0\xf2\x00\xda\xc6", 5));
}

// ---- Template files

std::string gabarit_header(int mode) {
    // Builds the file header in memory: mode as a 4-byte integer, sample rate as a float, padded
    // path length as an integer, then the path and its padding. With this path that is 12 + 14 + 2
    // = 28 bytes. If kSoundPath changes, padded and the zeros must change with it.
    std::string h(12, '\0');
    const int32_t m = mode, padded = 16;  // 14 characters, then 2 zeros
    const float rate = 8000;
    std::memcpy(h.data(), &m, 4);
    std::memcpy(h.data() + 4, &rate, 4);
    std::memcpy(h.data() + 8, &padded, 4);
    return h + kSoundPath + std::string(2, '\0');
}

TEST_F(ComplexWriterTest, TemplateFileOfEveryMode) {
    const double phase1 = 0.9272952, phase3 = 2.3561945;
    // The indexes select bins as in tables, but mode 2 starts at bin 0 even when the first index
    // is 1, so {1, 3} gives four phases. Mode 7 has neither floats nor bytes: its frames are
    // expected to consist of their 16-byte headers alone.
    const struct {
        int mode, first, last;
        std::vector<double> floats;  // after each frame header; empty: bytes
        std::string bytes;
    } cases[] = {
        {0, 0, 0, {}, std::string("\xe0\xf2\x00\xda\xc6", 5)},
        {0, 1, 3, {}, std::string("\xf2\x00\xda", 3)},
        {1, 0, 0, {0.2, 0.5, 0, 0.1414214, 0.05}, ""},
        {6, 2, 4, {0, 0.1414214, 0.05}, ""},
        {2, 1, 3, {0, phase1, 0, phase3}, ""},  // phases from bin 0
        {3, 0, 0, {0.2, 0, 0.5, phase1, 0, 0, 0.1414214, phase3, 0.05, kPi}, ""},
        {4, 0, 0, {0, 0.2, 1000, 0.5, 2000, 0, 3000, 0.1414214, 4000, 0.05}, ""},
        {5, 0, 0, {0.2, 0, 0.3, 0.4, 0, 0, -0.1, 0.1, -0.05, 0}, ""},
        {7, 0, 0, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " from " << c.first << " to " << c.last);
        gabarit(c.mode);
        g.mDataOut.mk = c.first;
        g.mDataOut.mK = c.last;
        auto frame = make_frame(kReprComplex, kPacked);
        const std::string file = write(*frame, 2);
        const std::string header = gabarit_header(c.mode);
        ASSERT_EQ(file.substr(0, header.size()), header);
        const size_t body = c.floats.empty() ? c.bytes.size() : 4 * c.floats.size();
        // Two frames of a 16-byte header and a body each. Mode 3 writes 10 floats, so its file has
        // 28 + 2 * (16 + 40) = 140 bytes. An exact size also rules out extra bytes at the end.
        ASSERT_EQ(file.size(), header.size() + 2 * (16 + body));
        for (int m = 0; m < 2; ++m) {
            const size_t at = header.size() + m * (16 + body);
            const std::vector<float> head = floats_of(file.substr(at, 16));
            int32_t counts[3];
            // The frame header mixes types: a float time, then three 4-byte integers. The integers
            // are copied from offset 4 separately, since reading them as floats would give
            // meaningless values.
            std::memcpy(counts, file.data() + at + 4, 12);
            EXPECT_EQ(head[0], 0.25f);
            EXPECT_EQ(counts[0], 5);  // the bins of the frame, whatever the indexes
            EXPECT_EQ(counts[1], 8);  // window length
            EXPECT_EQ(counts[2], 7);  // the frame's count of valid samples
            const std::string data = file.substr(at + 16, body);
            // Mode 4 measures its frequencies against the previous frame: the second one is steady.
            if (c.floats.empty()) {
                EXPECT_EQ(data, c.bytes);
            } else if (c.mode != 4 || m == 1) {
                // The tolerance allows for rounding in amplitudes and phases. Near 1000 and above,
                // neighbouring floats lie further apart than 2e-5, so the frequencies of mode 4
                // have to be exact.
                expect_floats(floats_of(data), c.floats, 2e-5);
            }
        }
    }
}

// Mode 4: the DC amplitude keeps its sign.
TEST_F(ComplexWriterTest, TemplateModeFourKeepsTheDcSign) {
    gabarit(4);
    std::vector<float> polar = kPolar;
    // Phase pi makes the DC bin negative: amplitude 0.2 must come out as -0.2.
    polar[1] = float(kPi);
    auto frame = make_frame(kReprAmpPhase, polar);
    // Skips the 28 bytes of the file header and the 16 of the frame header, so values[0] is the
    // frequency of bin 0 and values[1] its amplitude.
    const std::vector<float> values = floats_of(write(*frame), gabarit_header(4).size() + 16);
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_NEAR(values[1], -0.2, 1e-7);
}

// ---- Streams and refusals

template <class F>
std::string fatal_text(F call, int exitValue = -42) {
    // Gives the text of the fatal error and checks its exit value on the way. If nothing is thrown
    // the result is empty, which fails the comparison with any non-empty expected text. The
    // default of -42 suits the plain fatal errors; parameter errors pass -1.
    try {
        call();
    } catch (const krv::KRVError& e) {
        EXPECT_EQ(e.exitValue(), exitValue);
        return e.what();
    }
    return "";
}

TEST_F(ComplexWriterTest, OnlyTheLastChannelOpensANamedFile) {
    g.mNumChannels = 2;
    table(nullptr);
    // With two channels, channel 0 is refused and must leave no file behind. The delete is reached
    // only if the constructor wrongly succeeds, and then avoids a leak.
    EXPECT_EQ(fatal_text([&] { delete new_oca_data_complex(&g, 0); }), error(text_of("ocanal-data:nofile")));
    EXPECT_FALSE(fs::exists(name));
    std::unique_ptr<Ocanal_Data_Complex> last(new_oca_data_complex(&g, 1));
    EXPECT_TRUE(fs::exists(name));
}

// Every channel writes to the standard output.
TEST_F(ComplexWriterTest, EveryChannelWritesToTheStandardOutput) {
    g.mNumChannels = 2;
    g.mProc.mOutName = "stdout";
    table("i");
    g.mDataOut.mK = 1;
    const std::string captured = (dir.path() / "stdout.txt").string();
    // Text already buffered by the test program must go out before descriptor 1 is redirected, or
    // it would end up in the captured file.
    std::fflush(stdout);
    // A duplicate of the real standard output, kept so that it can be put back once the writers
    // are done.
    const int saved = dup(1);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    // Descriptor 1 now refers to the opened file by itself, so this one is no longer needed.
    close(file);
    {
        auto frame0 = make_frame(kReprComplex, kPacked);
        auto frame1 = make_frame(kReprComplex, kPacked);
        std::unique_ptr<Ocanal_Data_Complex> first(new_oca_data_complex(&g, 0));
        std::unique_ptr<Ocanal_Data_Complex> second(new_oca_data_complex(&g, 1));
        // Both writers are connected and alive at the same time and share one stream, so the order
        // of the output is the order of the run calls below.
        first->connect(frame0.get());
        second->connect(frame1.get());
        first->run(true);
        second->run(true);
        first->finishOutput();
        second->finishOutput();
    }
    // Flushed while descriptor 1 still points to the file; after the restore, the remaining
    // buffered text would go to the real standard output and be missing from the capture.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The last index of 1 limits each channel to bins 0 and 1, so the two identical blocks are
    // channel 0 followed by channel 1.
    EXPECT_EQ(krvtest::read_file(captured), "\n\n\n0\t\n1\t\n\n\n0\t\n1\t");
}

TEST_F(ComplexWriterTest, Refusals) {
    const std::string path = name;
    const struct {
        const char* what;
        std::function<void(Globals&)> set;
        std::string text;
        int exitValue;
    } cases[] = {
        {"averaging with a table", [](Globals& g) { g.mDataOut.mOMode = 1; },
         "Korvane::Parameter Error::ocanal-data::" + text_of("ocanal-data:avsdifonly"), -1},
        {"averaging with a template file",
         [](Globals& g) {
             g.mDataOut.mOMode = 2;
             g.mDataOut.mGabaritOut = true;
         },
         "Korvane::Parameter Error::ocanal-data::" + text_of("ocanal-data:avsdifonly"), -1},
        {"in place", [](Globals& g) { g.mOutput[0].mInPlace = 1; }, "Korvane::Parameter Error::ocanal-data:noinplace",
         -1},
        {"a missing folder", [](Globals& g) { g.mProc.mOutName = "/nonexistent-folder/out.txt"; },
         error([] {
             std::string text;
             format_string(text, lang_getmessage("ocanal:openerror"), "/nonexistent-folder/out.txt");
             return text;
         }()),
         -42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New settings per case, so one refusal cannot hide another. The case's function runs
        // after the defaults and may override them, as the missing folder does with the output
        // name.
        Globals fresh;
        fresh.mNumChannels = 1;
        fresh.mProc.mOutName = path.c_str();
        fresh.mDataOut.mAsciiOut = true;
        c.set(fresh);
        EXPECT_EQ(fatal_text([&] { delete new_oca_data_complex(&fresh, 0); }, c.exitValue), c.text);
        // Each refusal must come before the output file is created.
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(ComplexWriterTest, FramesItCannotWrite) {
    {
        table(nullptr);
        // The code marks the data as a signal and not a spectrum. Construction and connect
        // succeed; the error is raised by run.
        auto frame = make_frame(kReprSignal, kPacked);
        std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
        writer->connect(frame.get());
        EXPECT_EQ(fatal_text([&] { writer->run(true); }), error(text_of("ocanal-data:badffttype")));
    }
    const struct {
        // A table and a template file reach the missing extended header in different functions, so
        // the same message carries a different context and both are checked. The frames are made
        // with extended set to false.
        bool gabarit;
        const char* context;
    } cases[] = {{false, "Ocanal_Data_Complex::run_oca_data_complex"}, {true, "Ocanal_Data::run"}};
    for (const auto& c : cases) {
        Globals fresh;
        fresh.mNumChannels = 1;
        fresh.mProc.mOutName = name.c_str();
        fresh.mDataOut.mAsciiOut = !c.gabarit;
        fresh.mDataOut.mGabaritOut = c.gabarit;
        fresh.mDataOut.mDataFormat = c.gabarit ? 1 : 8;
        auto frame = make_frame(kReprComplex, kPacked, false);
        std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&fresh, 0));
        writer->connect(frame.get());
        EXPECT_EQ(fatal_text([&] { writer->run(true); }, -1),
                  std::string(c.context) + "cannot retrieve extended header info\n");
    }
}

// A full disk is found at the latest when the output is finished.
TEST_F(ComplexWriterTest, AFullDiskIsAnError) {
    // On Linux each write to this device fails as if the disk were full. Systems without it skip
    // the test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Form 0 is a table, 1 is raw output of single bytes and 2 is a template file in mode 0. All
    // three must end in the same error text.
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        Globals fresh;
        fresh.mNumChannels = 1;
        fresh.mDataOut.mDataKind = 1;
        fresh.mProc.mOutName = "/dev/full";
        fresh.mDataOut.mAsciiOut = form == 0;
        fresh.mDataOut.mDataColumns = form == 1 ? "amp8db" : nullptr;
        fresh.mDataOut.mGabaritOut = form == 2;
        fresh.mDataOut.mDataFormat = form == 2 ? 0 : 8;
        auto frame = make_frame(kReprComplex, kPacked);
        // The whole life of the writer lies inside the call. So little data may stay in a buffer
        // during run, and the failure then appears in finishOutput, so either place has to be
        // covered.
        const std::string text = fatal_text([&] {
            std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&fresh, 0));
            writer->connect(frame.get());
            writer->run(true);
            writer->finishOutput();
        });
        EXPECT_EQ(text, error(text_of("util:writeerror")));
    }
}

TEST_F(ComplexWriterTest, EndOfDataWritesNothing) {
    table(nullptr);
    auto frame = make_frame(kReprComplex, kPacked);
    // Marks the frame as the end of the data. It still holds valid bins, so an empty file proves
    // that the mark was obeyed.
    frame->mHeader.mEndOfData = 1;
    std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
    writer->connect(frame.get());
    EXPECT_EQ(writer->run(true), kRunEnd);
    writer->finishOutput();
    // Destroys the writer before the file is read, so that buffered output, had there been some,
    // would be in the file by then.
    writer.reset();
    EXPECT_EQ(krvtest::read_file(name), "");
}

}  // namespace
