/*
 * Checks the life of an SdifFile: opening by mode and name, splitting a selection off the name,
 * probing a file's format, failing part-way, and closing. Recording handlers collect reports or,
 * in throwing mode, turn the first one into an exception that leaves SdifFileOpen in the middle of
 * its work. Named files belong to the library and are closed with the SdifFile, while standard
 * input and output must outlive it. Tests hold the result in an owning File, or close a raw
 * pointer exactly once.
 */
#include "PELMAR_SDIF/pelmar/SdifFile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"
#include "PELMAR_SDIF/pelmar/SdifSignatureTab.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "sdif_test_support.h"
#include "test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

const std::string kFixture = std::string(KRV_SOURCE_DIR) + "/tests/PELMAR_SDIF/pelmar/data/one-f0-frame.sdif";

// A bad mode, or a standard stream name that does not fit the mode, gives a specific report
// followed by the general not-found one. A file that is simply missing gives the second alone.
TEST(SdifOpen, RefusedOpenings) {
    library();
    krvtest::TempDir dir;
    const std::string missing = (dir.path() / "missing.sdif").string() + "::#1";
    struct Case {
        std::string name;
        int mode;
        std::vector<int> tags;
        const char* firstEnd;  // the end of the first report's text
    } cases[] = {
        {"x.sdif",
         5,
         {SDIF_ERR_BAD_MODE, SDIF_ERR_FILE_NOT_FOUND},
         "Bad mode at sdif file opening (5), this mode doesn't exist\n\n"},
        {"stderr",
         1,
         {SDIF_ERR_BAD_STD_FILE, SDIF_ERR_FILE_NOT_FOUND},
         "Bad standart file or bad mode (1), stderr\n\n"},
        {"stdout",
         2,
         {SDIF_ERR_BAD_STD_FILE, SDIF_ERR_FILE_NOT_FOUND},
         "Bad standart file or bad mode (2), stdout\n\n"},
        {"-", 3, {SDIF_ERR_BAD_STD_FILE, SDIF_ERR_FILE_NOT_FOUND}, "Bad standart file or bad mode (3), -\n\n"},
        {"stdin", 1, {SDIF_ERR_BAD_STD_FILE, SDIF_ERR_FILE_NOT_FOUND}, "Bad standart file or bad mode (1), stdin\n\n"},
        {missing, 2, {SDIF_ERR_FILE_NOT_FOUND}, ""},
    };
    for (const Case& c : cases) {
        RecordingHandlers handlers;
        EXPECT_EQ(SdifFileOpen(c.name.c_str(), c.mode), nullptr) << c.name;
        // Must stop the test on a mismatch, since the lines below index into the reports.
        ASSERT_EQ(handlers.tags(), c.tags) << c.name;
        if (c.tags.size() == 2) {
            // The specific report still carries the file being opened; the closing not-found
            // report carries none.
            EXPECT_NE(handlers.reports[0].file, nullptr) << c.name;
            EXPECT_THAT(handlers.reports[0].text, EndsWith(c.firstEnd)) << c.name;
        }
        const Report& notFound = handlers.reports.back();
        EXPECT_EQ(notFound.file, nullptr) << c.name;
        // The message quotes the name as the caller gave it, including the \"::#1\" selection of
        // the missing file.
        EXPECT_THAT(notFound.text, EndsWith("File not found or permission denied: \"" + c.name + "\"\n\n")) << c.name;
    }
}

TEST(SdifOpen, NamedFilesStandardStreamsAndTypesOnly) {
    library();
    RecordingHandlers handlers;
    File named(SdifFileOpen(kFixture.c_str(), eReadFile));
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->IsRealFile, 1);
    EXPECT_STREQ(named->FileName, kFixture.c_str());
    EXPECT_EQ(named->OpenMode, eReadFile);
    EXPECT_EQ(named->FileFormatVersion, 3u);
    EXPECT_EQ(named->FileTypesVersion, 1u);
    EXPECT_EQ(named->CurrOneRow->RowType, 0x0004u);
    EXPECT_EQ(named->CurrOneRow->NbGranuleAlloc, 1u);
    EXPECT_EQ(named->StreamIDsTable->SIDHT->BucketCount, 1u);
    EXPECT_EQ(named->MatrixTypesTable->BucketCount, 127u);
    EXPECT_EQ(named->FrameMatrixSigs->Capacity, 16u);

    // A types-only opening uses the name just as a label: no file called \"any\" is needed, and no
    // stream is attached.
    File types(SdifFileOpen("any", ePredefinedTypes));
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types->BinaryStream, nullptr);
    EXPECT_EQ(types->IsRealFile, 0);
    EXPECT_STREQ(types->FileName, "any");

    File in(SdifFileOpen("-", eReadFile));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->BinaryStream, stdin);
    EXPECT_EQ(in->IsRealFile, 0);
    in.reset();
    // F_GETFD fails with -1 on a closed descriptor, so it tests the descriptor without reading
    // from it.
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // standard input stays open
    EXPECT_TRUE(handlers.reports.empty());
}

TEST(SdifOpenDeathTest, StandardOutputStaysOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a child because a wrongly closed standard output would silence the test program
    // itself. Exit code 2 means the opening went wrong, 1 that the stream did not survive the
    // close.
    EXPECT_EXIT(
        {
            library();
            SdifFile* out = SdifFileOpen("-", eWriteFile);
            if (out == nullptr || out->BinaryStream != stdout || out->IsRealFile != 0) std::_Exit(2);
            SdifFileClose(out);
            std::_Exit(fcntl(1, F_GETFD) != -1 && std::fflush(stdout) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The name is cut at \"::\": the part before it becomes FileName, and \"#2\" ends up as stream 2
// in the selection.
TEST(SdifOpen, SelectionIsSplitOff) {
    library();
    File f(SdifFileOpen((kFixture + "::#2").c_str(), eReadFile));
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->FileName, kFixture.c_str());
    EXPECT_EQ(SdifSelectFirstInt(f->Selection->stream, -1), 2);
}

// Probing must answer false without any report, even for a missing file, a folder or the name of a
// standard stream.
TEST(SdifProbe, TellsSdifFromOtherFiles) {
    library();
    krvtest::TempDir dir;
    const std::string text = dir.write("t.txt", "0 1\n1 2\n").string();
    const std::string missing = (dir.path() / "missing.sdif").string();
    struct Case {
        std::string name;
        bool sdif;
    } cases[] = {{kFixture, true}, {text, false}, {missing, false}, {"stdout", false}, {dir.path().string(), false}};
    // Run with printing on and off, because the probe has to leave the caller's setting as it
    // found it.
    for (bool printing : {true, false}) {
        for (const Case& c : cases) {
            RecordingHandlers handlers(OnReport::Throw);
            printing ? SdifErrorPrintingOn() : SdifErrorPrintingOff();
            // Starts as the wrong answer, so a probe that throws before assigning also fails the
            // comparison below.
            bool answer = !c.sdif;
            EXPECT_NO_THROW(answer = SdifTestFileFormat(c.name.c_str())) << c.name;
            EXPECT_EQ(answer, c.sdif) << c.name;
            EXPECT_TRUE(handlers.reports.empty()) << c.name;
            EXPECT_EQ(SdifErrorPrintingIsOn(), printing) << c.name;
        }
    }
}

// The throwing handler leaves the opening after the selection text has been given, so unwinding
// has to release whatever was built. The loop itself asserts only the throw; lost memory shows
// when the test runs under a leak checker.
TEST(SdifOpen, FailedOpensLeakNothing) {
    library();
    RecordingHandlers handlers(OnReport::Throw);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_THROW(SdifFileOpen("/nonexistent/missing.sdif::#1,2_3", eReadFile), ThrownReport);
    }
    // A bad mode is reported while the file object already exists, which makes this a different
    // path from the missing file.
    EXPECT_THROW(SdifFileOpen("x.sdif", 7), ThrownReport);
}

TEST(SdifOpen, AllocationFailuresWhileOpening) {
    library();
    // Every allocation of an opening in turn fails: the report (fatal) throws, nothing leaks.
    for (unsigned long n = 1; n < 40; ++n) {
        RecordingHandlers handlers(OnReport::Throw);
        SdifFile* file = nullptr;
        {
            // The scope limits the failure to the opening, so closing the file below runs with
            // normal allocation.
            FailAllocation fail(n);
            try {
                file = SdifFileOpen(kFixture.c_str(), eReadFile);
            } catch (const ThrownReport& report) {
                EXPECT_EQ(report.tag, SDIF_ERR_ALLOCATION) << n;
            }
        }
        // When an opening needs fewer than n allocations nothing fails, and the file it returns
        // has to be closed here.
        if (file != nullptr) SdifFileClose(file);
    }
}

TEST(SdifOpen, CallerIntegersHoldTen) {
    library();
    File f(SdifFileOpen("types", ePredefinedTypes));
    RecordingHandlers handlers;
    for (int i = 0; i < 10; ++i) SdifFilePushInt(f.get(), i * 3);
    EXPECT_TRUE(handlers.reports.empty());
    // Read before the eleventh push and compared afterwards, to show that the refused value did
    // not spill into this field.
    const std::int64_t after = f->KnownEnd;
    SdifFilePushInt(f.get(), 99);
    EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_ARRAY_POSITION});
    EXPECT_EQ(handlers.reports[0].recordText, "SdifFilePushInt");
    EXPECT_EQ(f->CallerIntCount, 10u);
    // The last slot still holds 9 * 3 = 27, so the refused 99 did not overwrite it either.
    EXPECT_EQ(f->CallerInts[9], 27);
    EXPECT_EQ(f->KnownEnd, after);
}

TEST(SdifClose, WrittenDataThatCannotReachTheDiskIsReported) {
    library();
    // On Linux every write to this device fails for lack of space; where it does not exist the
    // case cannot be produced.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    RecordingHandlers handlers;
    SdifFile* f = SdifFileOpen("/dev/full", eWriteFile);
    ASSERT_NE(f, nullptr);
    SdifFWriteFileHeader(f);  // buffered: the failure shows when the stream is closed
    SdifFileClose(f);
    ASSERT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_END_OF_FILE});
    // By the time the failure is known the file is being closed, so the report gives the name in
    // its text and no file pointer.
    EXPECT_EQ(handlers.reports[0].file, nullptr);
    EXPECT_EQ(handlers.reports[0].text.find("\"/dev/full\" could not be completed on disk") != std::string::npos, true);
}

TEST(SdifClose, ClosingNothingDoesNothing) {
    RecordingHandlers handlers;
    SdifFileClose(nullptr);
    EXPECT_TRUE(handlers.reports.empty());
}

}  // namespace
