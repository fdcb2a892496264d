// The spectrum writer's SDIF form on hand-made frames of FFT size 8 (5 bins at 8 kHz): the
// values of every template mode, the refused representations and sizes, the error reports of
// the guard, the coefficient frames of envelope output, and the file that a failed run leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/krv_window.h"
#include "modules/connexion.h"
#include "modules/odata/oca-data-complex.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "sdif_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::SdifContents;
using Pelmar::SDIFMatrix;

namespace {

// Single precision, because the polar test frames hold floats and the expected phases are compared
// with values the writer read from such floats.
constexpr float kPi = std::numbers::pi_v<float>;
// FFT size 8 gives 8 / 2 + 1 = 5 bins. A frame stores two floats per bin, so the data vectors of
// these tests have 10 values.
constexpr int kBins = 5;

// The packed complex frame: DC 0.2 and highest bin -0.05 in the first pair, then bins 1 to 3.
const std::vector<float> kPacked = {0.2f, -0.05f, 0.3f, 0.4f, 0.0f, 0.0f, -0.1f, 0.1f, 9.0f, 9.0f};

// The frame takes its size from the vector, so 10 floats make 5 bins and the copy fills the buffer
// exactly. The third argument asks for the extended header, which must be there before mExt is
// written. mFreq is not filled here; tests that need frequencies set them themselves.
std::unique_ptr<DataFrame> make_frame(uint32_t code, const std::vector<float>& data) {
    auto frame = std::make_unique<DataFrame>(static_cast<int>(data.size()), code, true);
    std::copy(data.begin(), data.end(), frame->mData.data());
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = 8000;
    h.inframeStep = 8;
    h.inSegEndTime = 0.25;
    h.mSampleCount = 7;
    h.mExt.mWinLength = 8;
    return frame;
}

// Builds the expected text from the same message catalogue that the program uses, so the tests do
// not depend on the wording. The first null argument ends the list: c is tested first, so a call
// that gives c must give b as well.
std::string formatted(const char* key, const char* a, const char* b = nullptr, const char* c = nullptr) {
    std::string text;
    if (c)
        format_string(text, lang_getmessage(key), a, b, c);
    else if (b)
        format_string(text, lang_getmessage(key), a, b);
    else
        format_string(text, lang_getmessage(key), a);
    return text;
}

class ComplexSdifTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The catalogue has to be loaded before
    // lang_getmessage and formatted can give the message texts that the tests compare.
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        sdif_library_setup();
    }

    // Each test gets a new fixture, so these settings start afresh and the file lands in a folder
    // of its own. No template mode is chosen here; a test calls templateMode or envelope before
    // the writer is built, or leaves both out to see the refusal.
    ComplexSdifTest() {
        g.mNumChannels = 1;
        g.mInputPath = "/sounds/in.wav";
        name = (dir.path() / "out.sdif").string();
        g.mProc.mOutName = name.c_str();
        g.mDataOut.mDataOut = true;
        g.mDataOut.mDataKind = 1;
        g.mDataOut.mSdifOut = true;
    }

    // The number and its column list are set together. The list has seven entries, so mode must
    // lie in 0 to 6. The array is static because the settings keep a pointer into it after the
    // call returns.
    void templateMode(int mode) {
        static const char* const kColumns[] = {"t,amp8db", "t,amp", "t,phase", "t,amp,phase",
                                               "t,freq,amp", "t,pr,pi", "t,amp"};
        g.mDataOut.mDataFormat = mode;
        g.mDataOut.mDataColumns = kColumns[mode];
    }
    // Turns envelope output on and supplies what it describes in the file: one window of 8 samples
    // for the first analysis. Call it before the writer is created, and once per test, since each
    // call appends another window.
    void envelope(const char* window) {
        g.mDataOut.mOE = true;
        auto* w = new SWindow;
        w->initByName(window, 8, 0.0f);
        // The raw pointer passes to LateOwned together with the function that deletes it, so
        // nothing else may delete the window.
        g.mWindows[0].push_back(LateOwned<SWindow>(w, [](SWindow* p) { delete p; }));
        g.mWindowSizes[0].resize(1);
        g.mWindowSizes[0][0] = 8;
    }

    // Runs the writer over the frame once per step (each step may change the frame first) and
    // reads the file back.
    SdifContents write(DataFrame& frame, int steps = 1, const std::function<void(int)>& before = {}) {
        {
            // The inner block ends the writer's life before read_sdif opens the file, so the
            // reader sees what was written up to destruction and not a half-flushed file.
            std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
            writer->connect(&frame);
            for (int i = 0; i < steps; ++i) {
                // The callback runs after connect and ahead of each run, step 0 included. The
                // writer stays connected to the same frame object, so a change made here is what
                // the next run writes.
                if (before) before(i);
                EXPECT_EQ(writer->run(true), kRunFrame);
            }
            // Needed for a complete file: AFailedRunLeavesTheFramesWritten never gets this far,
            // and its header still holds -1 as the frame count.
            writer->finishOutput();
        }
        return krvtest::read_sdif(name);
    }
    // The text of the fatal error that writing the frame raises; empty when none.
    std::string failure(DataFrame& frame, const std::function<void()>& between = {}) {
        // Construction, connect and run all lie inside the try, so a refusal at any of the three
        // stages is returned. Unwinding destroys the writer before the handler runs. Exceptions of
        // other types pass through and fail the test.
        try {
            std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
            writer->connect(&frame);
            // Runs between connect and run, so a test can make the frame disagree with the sizes
            // it had when the writer was connected.
            if (between) between();
            writer->run(true);
        } catch (const krv_2_99_94::KRVError& error) {
            return error.what();
        }
        return {};
    }
    // The data matrix of the only data frame.
    static const SDIFMatrix& data(const SdifContents& file) {
        // An ASSERT cannot be used in a function that returns a value, hence EXPECT. Two frames
        // means the header frame and one data frame. The result refers into the file object, so
        // callers keep the SdifContents in a local variable while they read the matrix.
        EXPECT_EQ(file.frames.size(), 2u);
        return file.frames.back().GetMatrix(1u);
    }

    // Declared before name and g, so the folder is created first and removed last, after the
    // settings that mention a path inside it are gone.
    krvtest::TempDir dir;
    std::string name;
    Globals g;
};

// ---- Template modes

TEST_F(ComplexSdifTest, ModeValuesOfSmallFrames) {
    // With a DC of 0 the expected phase of bin 0 is pi, whereas the DC of 0.2 in the mode 3 row
    // gives phase 0. Bin 2 is also (0, 0) but is expected at phase 0, so the rule concerns the DC
    // bin.
    std::vector<float> zeroDc = kPacked;
    zeroDc[0] = 0.0f;
    // (amplitude, phase): amplitudes 1, 0.5, 0.1, 0 and 1; the DC phase is pi.
    const std::vector<float> polar = {1.0f, kPi, 0.5f, 0.3f, 0.1f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    // Each row checks one column of one mode, so a mode with two columns can appear twice, as mode
    // 5 does for real and imaginary parts. In mode 0, amplitude 1 gives 255 and 0.1, which is 20
    // dB lower, gives 211. In mode 4 the DC amplitude 1 with phase pi comes out as -1, while mode
    // 6 keeps it at 1.
    const struct {
        int mode;
        uint32_t code;
        const std::vector<float>* values;
        int column;
        std::vector<double> expected;
    } cases[] = {
        {1, kReprComplex, &kPacked, 0, {0.2, 0.5, 0.0, std::hypot(0.1, 0.1), 0.05}},
        {2, kReprComplex, &zeroDc, 0, {kPi, std::atan2(0.4, 0.3), 0.0, std::atan2(0.1, -0.1), kPi}},
        {3, kReprComplex, &kPacked, 1, {0.0, std::atan2(0.4, 0.3), 0.0, std::atan2(0.1, -0.1), kPi}},
        {5, kReprComplex, &kPacked, 0, {0.2, 0.3, 0.0, -0.1, -0.05}},
        {5, kReprComplex, &kPacked, 1, {0.0, 0.4, 0.0, 0.1, 0.0}},
        {0, kReprAmpPhase, &polar, 0, {255, 242, 211, 0, 255}},
        {4, kReprAmpPhase, &polar, 1, {-1.0, 0.5, 0.1, 0.0, 1.0}},
        {6, kReprAmpPhase, &polar, 0, {1.0, 0.5, 0.1, 0.0, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " column " << c.column);
        templateMode(c.mode);
        auto frame = make_frame(c.code, *c.values);
        const SdifContents file = write(*frame);
        const SDIFMatrix& matrix = data(file);
        // The row count is asserted before the loop, because a shorter matrix would make the reads
        // below go past its end.
        ASSERT_EQ(matrix.RowCount(), kBins);
        for (int k = 0; k < kBins; ++k) EXPECT_NEAR(matrix.Get<double>(k, c.column), c.expected[k], 1e-6) << k;
    }
}

// The first frame carries no frequencies and has no predecessor to measure a phase advance
// against, so just its two end bins are checked: bin 0 at 0 Hz and bin 4 at 4 * 8000 / 8 = 4000
// Hz.
TEST_F(ComplexSdifTest, ModeFourFrequencies) {
    templateMode(4);
    const std::vector<float> polar = {1.0f, 0.0f, 0.5f, 0.3f, 0.1f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    auto frame = make_frame(kReprAmpPhase, polar);
    const SdifContents file = write(*frame);
    const SDIFMatrix& phases = data(file);
    EXPECT_EQ(phases.Get<double>(0, 0), 0.0);
    EXPECT_EQ(phases.Get<double>(4, 0), 4000.0);

    // A full frequency vector is written as it is, whatever the representation.
    const std::vector<float> frequencies = {1.0f, 990.0f, 2010.0f, 3000.5f, 3999.0f};
    // Here the end bins come from the vector too: 1 Hz and 3999 Hz are expected, not 0 and 4000.
    // The amplitude-and-phase code is included to show that the length of the vector decides, not
    // the representation.
    for (uint32_t code : {kReprAmpPhase, kReprAmpFreq}) {
        auto withFrequencies = make_frame(code, polar);
        withFrequencies->mFreq.resize(kBins);
        for (int k = 0; k < kBins; ++k) withFrequencies->mFreq[k] = frequencies[k];
        const SdifContents written = write(*withFrequencies);
        const SDIFMatrix& matrix = data(written);
        for (int k = 0; k < kBins; ++k) EXPECT_FLOAT_EQ(matrix.Get<float>(k, 0), frequencies[k]);
    }
}

TEST_F(ComplexSdifTest, RefusedFramesAreReportedInsideTheGuard) {
    // The expected text is nested: the writer's own fatal message, with its error prefix and
    // newlines, becomes the argument of the guard's general exception message. An exact match
    // therefore also proves that the error was raised inside the guard.
    const std::string badType = formatted("general:exception", "run_oca_data_complex",
                                          (std::string("\n*** ERROR: ") + lang_getmessage("ocanal-data:badffttype") + "\n").c_str());
    for (int mode : {2, 3, 4, 5}) {
        SCOPED_TRACE(mode);
        templateMode(mode);
        auto frame = make_frame(kReprAmpFreq, kPacked);
        // Mode 4 accepts this representation when all 5 frequencies are present, as
        // ModeFourFrequencies shows. With 4 entries that way is closed, so all four modes have to
        // refuse the frame.
        frame->mFreq.resize(kBins - 1);  // not a full frequency vector
        EXPECT_EQ(failure(*frame), badType);
    }
    templateMode(3);
    auto frame = make_frame(kReprComplex, kPacked);
    // The resize must come after connect: 12 floats are 6 bins, while the matrix was sized for 5.
    // Resizing earlier would let the writer size itself for 6 and the mismatch would not arise.
    const std::string text = failure(*frame, [&] {
        frame->mData.resize(12);  // 6 bins against a matrix of 5 rows
    });
    EXPECT_EQ(text, formatted("general:exception", "run_oca_data_complex",
                              "\n*** ERROR: oca-data-complex: mismatch betweeen data and matrix size\n"));
}

TEST_F(ComplexSdifTest, GuardReports) {
    // Gives the text of the error that the guard throws in place of the body's exception, or an
    // empty string when the body ends normally. An exception the guard let through unchanged would
    // escape this lambda and fail the test.
    auto report = [](const std::function<void()>& body) {
        try {
            sdif_guard("context", body);
        } catch (const krv_2_99_94::KRVError& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    // This exception has a message of its own, without the exception's text, whereas the type
    // error below is reported with its text. The name is expected as "unknown" in both.
    EXPECT_EQ(report([] { throw Pelmar::SDIFFrameHeaderSizeError(1, "size", nullptr, 0, "here", 1); }),
              formatted("general:sdifwriteframe", "context", "unknown"));
    EXPECT_EQ(report([] { throw Pelmar::TypeError(1, "bad type", nullptr, 0, "here", 1); }),
              formatted("general:sdifexception", "context", "unknown", "bad type"));
    // bad_alloc derives from std::exception, so the guard must handle it ahead of the general case
    // to give it this separate message. Its what() text differs between standard libraries, so the
    // expected one is taken from a new object.
    EXPECT_EQ(report([] { throw std::bad_alloc(); }), formatted("general:bad_alloc", "context", std::bad_alloc().what()));
    EXPECT_EQ(report([] { throw std::runtime_error("other"); }), formatted("general:exception", "context", "other"));
    EXPECT_EQ(report([] {}), "");
}

// Ten good frames are followed by a refused one on the same connected frame. The exception skips
// finishOutput, and the writer is destroyed by unwinding before the file is read. The 11 frames
// found are the header frame and the ten data frames.
TEST_F(ComplexSdifTest, AFailedRunLeavesTheFramesWritten) {
    templateMode(2);
    auto frame = make_frame(kReprAmpPhase, kPacked);
    try {
        std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
        writer->connect(frame.get());
        for (int i = 0; i < 10; ++i) writer->run(true);
        frame->mCode = kReprAmpFreq;  // refused by mode 2
        writer->run(true);
        ADD_FAILURE() << "the eleventh frame was written";
    } catch (const krv_2_99_94::KRVError&) {
    }
    const SdifContents file = krvtest::read_sdif(name);
    ASSERT_EQ(file.frames.size(), 11u);
    EXPECT_EQ(file.with("1GB2").size(), 10u);
    EXPECT_EQ(file.frames[0].GetMatrix(0u).Get<int>(0, 4), -1);  // the count stays unknown
}

// The test chooses no template mode, no averaging and no envelope output. The refusal has to come
// before the output is opened, since the file must not exist afterwards.
TEST_F(ComplexSdifTest, ModeEightNeedsAveragingOrEnvelopes) {
    auto frame = make_frame(kReprComplex, kPacked);
    const std::string text = failure(*frame);
    EXPECT_NE(text.find(lang_getmessage("ocanal-data:nosdiflayout")), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(name));
}

// ---- Envelope coefficients

TEST_F(ComplexSdifTest, AutoregressiveCoefficients) {
    envelope("hanning");
    auto frame = make_frame(kReprAmpPhase, kPacked);
    FrameExtHeader& ext = frame->mHeader.mExt;
    ext.mInfo = 2;
    const std::vector<float> coefficients = {0.5f, -0.9f, 0.2f};
    // Step 0 writes three coefficients and step 1 an empty vector, so one file shows both the
    // normal frame and the fallback. The segment end moves from 0.25 to 1.25, which gives the two
    // frames different times.
    const SdifContents file = write(*frame, 2, [&](int step) {
        ext.mSpecInfo.resize(step == 0 ? 3 : 0);  // the second frame holds no coefficient
        for (int i = 0; i < ext.mSpecInfo.size(); ++i) ext.mSpecInfo[i] = coefficients[i];
        frame->mHeader.inSegEndTime = 0.25 + step;
    });
    EXPECT_EQ(file.value("GabaritMode"), "<absent>");
    EXPECT_EQ(file.value("avMode"), "<absent>");
    EXPECT_NE(file.types.find("WindowInfo"), std::string::npos);
    EXPECT_NE(file.types.find("TransferFunctionCoefficientsInfo"), std::string::npos);
    ASSERT_EQ(file.frames.size(), 3u);
    EXPECT_EQ(krvtest::sdif_column(file.frames[0].GetMatrix(0u), 0), (std::vector<double>{8000}));
    EXPECT_EQ(file.frames[0].GetMatrix(0u).ColumnCount(), 3);
    EXPECT_EQ(file.frames[0].GetMatrix(0u).Get<double>(0, 2), 8.0);
    EXPECT_EQ(file.frames[0].GetStreamID(), 1);

    const auto& first = file.frames[1];
    EXPECT_EQ(first.GetStreamID(), 0);
    EXPECT_EQ(first.GetTime(), 0.25);
    EXPECT_FLOAT_EQ(first.GetMatrix(0u).Get<float>(0, 0), 0.5f);
    // The first coefficient, 0.5, is the gain: it moves to matrix 0 and the filter itself starts
    // with 1. The expected values are float literals widened to double, because the double -0.9
    // would not equal the stored float exactly.
    EXPECT_EQ(krvtest::sdif_column(first.GetMatrix(1u), 0), (std::vector<double>{1.0, -0.9f, 0.2f}));
    const SDIFMatrix& window = first.GetMatrix(2u);
    EXPECT_EQ(window.GetDataType(), sdif::eFloat8);
    EXPECT_EQ(window.ColumnCount(), 3);
    EXPECT_EQ(window.Get<double>(0, 0), 200.0);
    EXPECT_EQ(window.Get<double>(0, 1), 8.0);
    EXPECT_EQ(window.Get<double>(0, 2), 1.0);

    // A frame without coefficients is still written, with a matrix of 0 rows, so the file keeps
    // one data frame per step.
    const auto& second = file.frames[2];
    EXPECT_EQ(second.GetMatrix(1u).RowCount(), 0);
    EXPECT_FLOAT_EQ(second.GetMatrix(0u).Get<float>(0, 0), 0.5f);  // the previous gain
}

TEST_F(ComplexSdifTest, CepstralAndLineSpectralCoefficients) {
    envelope("rectangle");
    const struct {
        int info;
        int values;
        const char* signature;
        int rows;
    } cases[] = {{3, 21, "1CEC", 21}, {4, 45, "XLSF", 44}, {4, 0, "XLSF", 0}};
    // For mInfo 4 the last value is split off: of 45 values, 44 become rows and the 45th, 0.45, is
    // expected in matrix 0. With no values there are 0 rows and matrix 0 holds 0. For mInfo 3 all
    // 21 values are rows and matrix 0 holds the sample rate and the count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        auto frame = make_frame(kReprAmpPhase, kPacked);
        FrameExtHeader& ext = frame->mHeader.mExt;
        ext.mInfo = c.info;
        ext.mSpecInfo.resize(c.values);
        for (int i = 0; i < c.values; ++i) ext.mSpecInfo[i] = 0.01f * float(i + 1);
        const SdifContents file = write(*frame);
        ASSERT_EQ(file.frames.size(), 2u);
        EXPECT_EQ(file.frames[0].GetSignature(), sdif::SdifSignatureFromString("IGEN"));
        const auto& coefficients = file.frames[1];
        EXPECT_EQ(coefficients.GetSignature(), sdif::SdifSignatureFromString(c.signature));
        const SDIFMatrix& values = coefficients.GetMatrix(1u);
        ASSERT_EQ(values.RowCount(), c.rows);
        for (int i = 0; i < c.rows; ++i) EXPECT_FLOAT_EQ(values.Get<float>(i, 0), 0.01f * float(i + 1));
        if (c.info == 3) {
            EXPECT_EQ(coefficients.GetMatrix(0u).Get<double>(0, 0), 8000.0);
            EXPECT_EQ(coefficients.GetMatrix(0u).Get<int>(0, 1), 21);
        } else {
            EXPECT_NE(file.types.find("XLSF"), std::string::npos);
            EXPECT_FLOAT_EQ(coefficients.GetMatrix(0u).Get<float>(0, 0), c.values ? 0.01f * c.values : 0.0f);
        }
        // The rectangle window is described by two integer columns, while the hanning window of
        // the previous test needs three columns of doubles. A reader has to check the type and
        // column count before it takes values.
        const SDIFMatrix& window = coefficients.GetMatrix(2u);
        EXPECT_EQ(window.GetDataType(), sdif::eInt4);
        EXPECT_EQ(window.ColumnCount(), 2);
        EXPECT_EQ(window.Get<int>(0, 0), 0);
        EXPECT_EQ(window.Get<int>(0, 1), 8);
        // The frame keeps its vector.
        EXPECT_EQ(ext.mSpecInfo.size(), c.values);
    }
}

// mInfo 3 announces coefficients, so connect accepts the frame. The data then grows to 6 bins
// before the run, which is reported as an internal error under the run's context instead of the
// mismatch text of the template modes.
TEST_F(ComplexSdifTest, EnvelopeFramesOfAnotherSizeAreAnInternalError) {
    envelope("hanning");
    auto frame = make_frame(kReprAmpPhase, kPacked);
    frame->mHeader.mExt.mInfo = 3;
    const std::string text = failure(*frame, [&] { frame->mData.resize(12); });
    EXPECT_NE(text.find(lang_getmessage("ocanal-data:internalerror")), std::string::npos) << text;
    EXPECT_NE(text.find("run_oca_data_complex"), std::string::npos) << text;
}

// mInfo is left as the frame was made, so no coefficients are announced. The refusal comes from
// connect, names the analysis method, and happens before the file exists.
TEST_F(ComplexSdifTest, EnvelopeOutputWithoutCoefficientsIsRefused) {
    envelope("hanning");
    g.mAnalysis[0].mAnalysisName = "fft";
    auto frame = make_frame(kReprAmpPhase, kPacked);
    const std::string text = failure(*frame);
    EXPECT_NE(text.find(formatted("ocanal-data:envnocoefficients", "fft")), std::string::npos) << text;
    EXPECT_NE(text.find("connect_oca_data_complex"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(name));
}

}  // namespace
