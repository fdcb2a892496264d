// The f0 writer on hand-made frames whose extended header carries the candidates (frequency,
// confidence, amplitude, score): the "1FQ0" columns of each column digit and precision, the
// default and named table columns, the printout and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/connexion.h"
#include "modules/odata/oca-data-f0.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "sdif_files.h"
#include "test_support.h"

using krvtest::SdifContents;

namespace {

// Candidates (frequency, confidence, amplitude, score).
const std::vector<float> kThree = {220.0f, 0.9f, 0.5f, 0.8f, 440.0f, 0.4f, 0.25f, 0.3f, 110.0f, 0.2f, 0.0f, 0.1f};

// The candidates go flat into mSpecInfo of the extended header: four floats each for the f0 tests,
// three for the formant tests further down. With extended false they are dropped. The ten complex
// values of the frame itself are not filled in here, and no expected value rests on them.
std::unique_ptr<DataFrame> make_frame(const std::vector<float>& candidates, double time, bool extended = true) {
    auto frame = std::make_unique<DataFrame>(10, kReprComplex, extended);
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = 8000;
    h.inframeStep = 8;
    // The tests expect this time back unshifted: a frame made with 0.5 is reported at exactly 0.5,
    // whatever the window length and step.
    h.inSegEndTime = time;
    h.mSampleCount = 7;
    if (extended) {
        h.mExt.mWinLength = 8;
        h.mExt.mSpecInfo.resize(static_cast<int>(candidates.size()));
        for (size_t i = 0; i < candidates.size(); ++i) h.mExt.mSpecInfo[static_cast<int>(i)] = candidates[i];
    }
    return frame;
}

// Looks the message up in the catalogue, so it may be called only once SetUpTestSuite has loaded
// it.
std::string formatted(const char* key, const char* a, const char* b) {
    std::string text;
    format_string(text, lang_getmessage(key), a, b);
    return text;
}

class F0WriterTest : public ::testing::Test {
protected:
    // Runs once before the first test of a suite. The catalogue has to be in place before a test
    // asks lang_getmessage for its expected text. FormantWriterTest inherits this function, so it
    // runs again for that suite.
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        sdif_library_setup();
    }

    // GoogleTest builds a new fixture for each test, so settings changed in one test do not reach
    // the next. Within a test they do persist, which is why the loops over cases set their fields
    // again each time.
    F0WriterTest() {
        g.mNumChannels = 1;
        g.mInputPath = "/sounds/in.wav";
        g.mDataOut.mDataOut = true;
        g.mDataOut.mDataKind = 5;
        useName("out.f0");
    }
    // Sets the string and the pointer taken from it together. Assigning to name can move its
    // characters, so a pointer from an earlier call must not be used after this one.
    void useName(const char* file) {
        name = (dir.path() / file).string();
        g.mProc.mOutName = name.c_str();
    }
    // The digit sets how many columns a matrix has, and the precision whether they are 4-byte
    // ('f') or 8-byte ('d') floats. The text flag is left as it was.
    void sdif(int digit, char precision = 'f') {
        g.mDataOut.mSdifOut = true;
        g.mDataOut.mOfVariant = digit;
        g.mDataOut.mPrecision = precision;
    }

    // Writes the frames through one writer and returns the file's text.
    std::string write(const std::vector<std::vector<float>>& frames) {
        {
            // The inner block destroys the writer before the file is read back, so that nothing it
            // still holds at that point is missing from the returned text.
            std::unique_ptr<Ocanal_Data_F0> writer(new_oca_data_f0(&g, 0));
            std::vector<std::unique_ptr<DataFrame>> made;
            // Times follow the position in the list: 0.5, 1.0, 1.5 and so on. An empty candidate
            // list still uses up its time.
            for (size_t i = 0; i < frames.size(); ++i) made.push_back(make_frame(frames[i], 0.5 * (i + 1)));
            // The writer is connected with the first frame before any run, so the list must hold
            // at least one frame; front() on an empty vector is undefined.
            writer->connect(made.front().get());
            for (auto& frame : made) {
                // The writer is given a plain pointer; ownership stays with made, which keeps all
                // the frames alive until finishOutput has returned.
                writer->mInFrame = frame.get();
                EXPECT_EQ(writer->run(true), kRunFrame);
            }
            writer->finishOutput();
        }
        return krvtest::read_file(name);
    }

    // Members are destroyed in reverse order: first the settings, then the string whose characters
    // they were given, and last the directory that holds the output files. Keep this order when
    // adding members.
    krvtest::TempDir dir;
    std::string name;
    Globals g;
};

TEST_F(F0WriterTest, SdifColumnsFollowTheDigit) {
    // Digits 0 and 1 both give the frequency alone, and 5 gives the same four columns as 4. The
    // last case repeats digit 2 with the other precision, so that only the data type differs.
    const struct {
        int digit;
        char precision;
        int columns;
        int type;
    } cases[] = {
        {0, 'f', 1, sdif::eFloat4}, {1, 'f', 1, sdif::eFloat4}, {2, 'f', 2, sdif::eFloat4},
        {4, 'f', 4, sdif::eFloat4}, {5, 'f', 4, sdif::eFloat4}, {2, 'd', 2, sdif::eFloat8},
    };
    // Frequency, confidence, score, amplitude of each candidate.
    const double expected[3][4] = {{220, 0.9, 0.8, 0.5}, {440, 0.4, 0.3, 0.25}, {110, 0.2, 0.1, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "digit " << c.digit << c.precision);
        useName("out.sdif");
        sdif(c.digit, c.precision);
        // Three frames at 0.5, 1.0 and 1.5, with three, no and one candidate. As the middle one is
        // not written, the second frame in the file carries 1.5 and has one row.
        write({kThree, {}, {kThree.begin(), kThree.begin() + 4}});
        const SdifContents file = krvtest::read_sdif(name);
        ASSERT_TRUE(file.opened);
        // The size check that follows is an ASSERT because the lines after it index frames[0] and
        // frames[1]; it leaves the test instead of reading past the end.
        const auto frames = file.with("1FQ0");
        // The frame without candidates writes nothing.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_DOUBLE_EQ(frames[0]->GetTime(), 0.5);
        EXPECT_DOUBLE_EQ(frames[1]->GetTime(), 1.5);
        EXPECT_EQ(frames[0]->GetStreamID(), 0);
        const Pelmar::SDIFMatrix& m = frames[0]->GetMatrix(0u);
        ASSERT_EQ(m.RowCount(), 3);
        ASSERT_EQ(m.ColumnCount(), c.columns);
        EXPECT_EQ(m.GetDataType(), c.type);
        // The inputs are floats while the expected values are doubles, so 0.9 differs by about
        // 2e-8 even in the 8-byte case. The tolerance absorbs that.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < c.columns; ++j) EXPECT_NEAR(m.Get<double>(i, j), expected[i][j], 1e-6) << i << j;
        EXPECT_EQ(frames[1]->GetMatrix(0u).RowCount(), 1);
        EXPECT_EQ(file.value("NumChannels"), "1");
        EXPECT_EQ(file.value("Soundfile"), "/sounds/in.wav");
        EXPECT_EQ(file.value("SampleRate"), "8000.000000");
        // The command line varies from run to run, so only the presence of the entry is tested,
        // not its text.
        EXPECT_NE(file.value("Command"), "<absent>");
    }
}

TEST_F(F0WriterTest, FixedStream) {
    useName("out.sdif");
    sdif(1);
    // With the flag set, the given number replaces the default stream 0. The input has one
    // channel, so 2 is just a label here and need not be an existing channel.
    g.mDataOut.mOutChannelGiven = true;
    g.mDataOut.mOutChannel = 2;
    write({kThree});
    const auto file = krvtest::read_sdif(name);
    ASSERT_EQ(file.with("1FQ0").size(), 1u);
    EXPECT_EQ(file.with("1FQ0")[0]->GetStreamID(), 2);
}

TEST_F(F0WriterTest, TableColumns) {
    g.mDataOut.mAsciiOut = true;
    // With named columns a frame opens with two newlines, and then each row, the time row
    // included, starts with a newline of its own. The second, empty frame therefore leaves just
    // two newlines, or its time row if "t" is asked for. In "adb" the amplitude 0.5 gives 20
    // log10(0.5) = -6.0206, and 0 gives -400 instead of minus infinity. For midicents, 220 Hz lies
    // an octave below 6900, at 5700.
    const struct {
        const char* columns;
        std::string text;
    } cases[] = {
        // Default: one line per frame, the time, then a tab and a frequency per candidate.
        {nullptr, "\n0.500000\t220.000000\t440.000000\t110.000000\n1.000000"},
        // "score" prints the confidence and "coeff" the score.
        {"t,freq,score,coeff", "\n\n\n0.500000\t\n220.000000\t0.900000\t0.800000\t\n440.000000\t0.400000\t0.300000\t"
                               "\n110.000000\t0.200000\t0.100000\t\n\n\n1.000000\t"},
        {"freq,amp,adb", "\n\n\n220.000000\t0.500000\t-6.020600\t\n440.000000\t0.250000\t-12.041200\t"
                         "\n110.000000\t0.000000\t-400.000000\t\n\n"},
        {"freq,midicents", "\n\n\n220.000000\t5700.000000\t\n440.000000\t6900.000000\t\n110.000000\t4500.000000\t\n\n"},
        // Named columns: each frame starts on its own lines. A column that does not fit f0 data
        // is written as 0.
        {"freq,phase", "\n\n\n220.000000\t0.000000\t\n440.000000\t0.000000\t\n110.000000\t0.000000\t\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "default");
        // Created anew for each case before the writer runs, so a warning from one case cannot
        // count for the next.
        krvtest::CapturedErrors errors;
        g.mDataOut.mDataColumns = c.columns;
        EXPECT_EQ(write({kThree, {}}), c.text);
        const bool warned = errors.text().find(formatted("ocanal-data:wrongpar", "phase", "")) != std::string::npos;
        // The warning has to appear exactly when "phase" is among the columns. The null test comes
        // first because a std::string must not be built from a null pointer, which the default
        // case has.
        EXPECT_EQ(warned, c.columns && std::string(c.columns).find("phase") != std::string::npos) << errors.text();
    }
}

TEST_F(F0WriterTest, RawFloats) {
    // With neither the SDIF nor the text flag set, the output is bare floats: the time, then one
    // frequency per candidate, with no count or separator. Three candidates give 4 floats, 16
    // bytes.
    const std::string bytes = write({kThree});
    const float expected[] = {0.5f, 220.0f, 440.0f, 110.0f};
    ASSERT_EQ(bytes.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

TEST_F(F0WriterTest, Printout) {
    // The 2 formatted into the first line has to agree with the variant set in the loop. The
    // messages are looked up inside the test body, after the catalogue is loaded.
    const struct {
        bool sdif, text;
        std::string line;
    } cases[] = {
        {true, false, [] { std::string t; format_string(t, lang_getmessage("oca-data-f0:formatsdif"), 2); return t; }()},
        {false, true, lang_getmessage("oca-data-f0:formatascii")},
        {false, false, lang_getmessage("oca-data-f0:formatbin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        useName(c.sdif ? "p.sdif" : "p.txt");
        g.mDataOut.mSdifOut = c.sdif;
        g.mDataOut.mOfVariant = 2;
        g.mDataOut.mAsciiOut = c.text;
        // Built before the captures start, so only what printParams writes is counted in the three
        // lines.
        std::unique_ptr<Ocanal_Data_F0> writer(new_oca_data_f0(&g, 0));
        krvtest::CapturedErrors errors;
        testing::internal::CaptureStdout();
        writer->printParams();
        // Joins both channels, so the test holds whether a line goes to standard output or to the
        // error output.
        const std::string out = testing::internal::GetCapturedStdout() + errors.text();
        const auto lines = krvtest::printout_lines(out);
        ASSERT_EQ(lines.size(), 3u) << out;
        EXPECT_EQ(lines[0], lang_getmessage("oca-data-f0:moduletype"));
        EXPECT_NE(lines[1].find(name), std::string::npos);
        // The expected message goes through the same line splitting as the printout, so both sides
        // are compared in the same form.
        EXPECT_EQ(lines[2], krvtest::printout_lines(c.line)[0]);
    }
}

TEST_F(F0WriterTest, Refusals) {
    const std::string noHeader = "cannot retrieve extended header info\n";
    // A frame without extended header.
    {
        g.mDataOut.mAsciiOut = true;
        std::unique_ptr<Ocanal_Data_F0> writer(new_oca_data_f0(&g, 0));
        auto plain = make_frame({}, 0.5, false);
        // A plain try block is used because the message has to be inspected. Without an exception,
        // ADD_FAILURE fails the test.
        try {
            writer->getNB(*plain);
            ADD_FAILURE() << "no error";
        } catch (const krv_2_99_94::KRVError& e) {
            EXPECT_NE(std::string(e.what()).find("Ocanal_Data_F0::getNB"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(noHeader), std::string::npos) << e.what();
        }
    }
    // An SDIF file that cannot be opened.
    sdif(1);
    // The directory "no" is not created, so opening a file inside it fails.
    const std::string missing = (dir.path() / "no" / "such.sdif").string();
    g.mProc.mOutName = missing.c_str();
    std::string text;
    // If nothing is thrown, text stays empty and the comparison at the end fails, so no separate
    // failure call is needed.
    try {
        std::unique_ptr<Ocanal_Data_F0> writer(new_oca_data_f0(&g, 0));
        auto frame = make_frame(kThree, 0.5);
        writer->connect(frame.get());
    } catch (const krv_2_99_94::KRVError& e) {
        text = e.what();
    }
    std::string open;
    format_string(open, lang_getmessage("ocanal-data:openerror"), missing.c_str());
    // Compares the whole message: the open error is first wrapped in its own "*** ERROR" line and
    // then placed in the general exception text.
    EXPECT_EQ(text, formatted("general:exception", "run_oca_data_f0", ("\n*** ERROR: " + open + "\n").c_str()));
}

}  // namespace

namespace {

class FormantWriterTest : public F0WriterTest {
protected:
    // The base constructor has already chosen kind 5; this body runs after it and replaces the
    // value with 6.
    FormantWriterTest() { g.mDataOut.mDataKind = 6; }

    // Follows the same steps as write, with the formant writer. Each inner vector is a flat run of
    // triples and may stop partway through one.
    std::string writeFormants(const std::vector<std::vector<float>>& frames) {
        {
            std::unique_ptr<Ocanal_Data_Formant> writer(new_oca_data_formant(&g, 0));
            std::vector<std::unique_ptr<DataFrame>> made;
            for (size_t i = 0; i < frames.size(); ++i) made.push_back(make_frame(frames[i], 0.5 * (i + 1)));
            writer->connect(made.front().get());
            for (auto& frame : made) {
                writer->mInFrame = frame.get();
                EXPECT_EQ(writer->run(true), kRunFrame);
            }
            writer->finishOutput();
        }
        return krvtest::read_file(name);
    }
};

// (frequency, amplitude, bandwidth) of five formants.
const std::vector<float> kFive = {500, 1.0f, 100, 1500, 0.5f, 120, 2500, 0.25f, 150, 3500, 0.1f, 200, 4500, 0.05f, 250};

TEST_F(FormantWriterTest, SdifFrames) {
    // A limit of 0 means no limit, and a limit above the number of formants has no effect. An
    // incomplete triple still counts as a row, so 7 floats make 3 rows.
    const struct {
        int limit;
        std::vector<float> formants;
        int rows;
    } cases[] = {
        {2, kFive, 2},
        {0, kFive, 5},
        {9, kFive, 5},
        // 7 floats: the third formant lacks its amplitude and bandwidth, written as 0.
        {0, {500, 1.0f, 100, 1500, 0.5f, 120, 2500}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " floats " << c.formants.size());
        useName("f.sdif");
        g.mDataOut.mSdifOut = true;
        g.mDataOut.mNumPeaks = c.limit;
        writeFormants({c.formants, {}});
        const SdifContents file = krvtest::read_sdif(name);
        const auto frames = file.with("1REB");
        ASSERT_EQ(frames.size(), 1u);  // the empty vector writes no frame
        ASSERT_EQ(frames[0]->GetNbMatrix(), 2u);
        const Pelmar::SDIFMatrix& res = frames[0]->GetMatrix(0u);
        EXPECT_EQ(res.GetStringSignature(), "1RES");
        ASSERT_EQ(res.RowCount(), c.rows);
        ASSERT_EQ(res.ColumnCount(), 4);
        for (int i = 0; i < c.rows; ++i) {
            // Start of the row's triple. With 7 floats the third row starts at 6; offsets 7 and 8
            // are past the end, so amplitude and bandwidth are expected as 0.
            const size_t at = 3 * static_cast<size_t>(i);
            const float amp = at + 1 < c.formants.size() ? c.formants[at + 1] : 0.0f;
            const float bw = at + 2 < c.formants.size() ? c.formants[at + 2] : 0.0f;
            EXPECT_EQ(res.Get<float>(i, 0), c.formants[at]);
            EXPECT_EQ(res.Get<float>(i, 1), amp);
            // Exact comparison works only if the product is formed in single precision with this
            // same constant. A bandwidth of 100 gives 314.15927.
            EXPECT_EQ(res.Get<float>(i, 2), 3.1415927f * bw);
            EXPECT_EQ(res.Get<float>(i, 3), 0.0f);
        }
        const Pelmar::SDIFMatrix& cha = frames[0]->GetMatrix(1u);
        EXPECT_EQ(cha.GetStringSignature(), "1CHA");
        EXPECT_EQ(cha.RowCount(), 1);
        EXPECT_EQ(cha.Get<double>(0, 0), 1.0);
    }
    EXPECT_FLOAT_EQ(3.1415927f * 100.0f, 314.15927f);
}

TEST_F(FormantWriterTest, TableColumns) {
    g.mDataOut.mAsciiOut = true;
    // The default columns are frequency, amplitude and bandwidth, here cut to two formants by the
    // limit. In the second case the bandwidth is absent and printed as 0. Formants have no phase,
    // and "pr" comes out as 0. The final two newlines belong to the empty frame.
    const struct {
        const char* columns;
        int limit;
        std::vector<float> formants;
        std::string text;
    } cases[] = {
        {nullptr, 2, kFive, "\n\n\n500.000000\t1.000000\t100.000000\t\n1500.000000\t0.500000\t120.000000\t\n\n"},
        {"freq,adb,largeur", 0, {440, 0.0f}, "\n\n\n440.000000\t-400.000000\t0.000000\t\n\n"},
        {"freq,pr", 0, {440, 1, 2}, "\n\n\n440.000000\t0.000000\t\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "default");
        g.mDataOut.mDataColumns = c.columns;
        g.mDataOut.mNumPeaks = c.limit;
        EXPECT_EQ(writeFormants({c.formants, {}}), c.text);
    }
}

TEST_F(FormantWriterTest, FrameWithoutExtendedHeader) {
    g.mDataOut.mAsciiOut = true;
    std::unique_ptr<Ocanal_Data_Formant> writer(new_oca_data_formant(&g, 0));
    auto plain = make_frame({}, 0.5, false);
    try {
        // Called directly, without connect or run, so the error can only come from getNB itself
        // and has to name the formant class.
        writer->getNB(*plain);
        ADD_FAILURE() << "no error";
    } catch (const krv_2_99_94::KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("Ocanal_Data_Formant::getNB"), std::string::npos) << e.what();
    }
}

}  // namespace
