/*
 * Raises reports with and without a file and compares the text, the counts and the records they
 * leave behind. Fatal errors, errors and warnings reach an installed handler, which
 * RecordingHandlers collects, while messages are printed to the error stream, which
 * CapturedSdifStream catches. The handlers, the stream and the list node pool outlive a single
 * test, so whatever a test changes there has to be put back. Forced allocation failures count
 * allocations from 1.
 */
#include "PELMAR_SDIF/pelmar/SdifErrMess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFormat.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "comma_locale.h"
#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The text the handler receives for one report, or the printed text for levels 3 and 4.
std::string report_text(SdifFile* file, int tag, const char* text) {
    // Both catchers have to exist before the report, since its level decides which of them gets
    // the text. A warning leaves the printed text empty, a message leaves the handler list empty.
    CapturedSdifStream printed;
    RecordingHandlers handlers;
    SdifReportError(file, tag, text, "here", 1);
    return handlers.reports.empty() ? printed.text() : handlers.reports.back().text;
}

// The ID -3 is printed as an unsigned 32-bit number, 2^32 - 3 = 4294967293, and the size 48 in
// hexadecimal as 0x0030.
FrameHeader f0_frame() { return {SdifSignatureFromString("1FQ0"), 48, 1, -3, 0.5}; }
MatrixHeader pic_matrix() { return {SdifSignatureFromString("1PIC"), eFloat4, 2, 4}; }

// Without a file the message follows "(no sdiffile)" directly, and the texts that name an open
// mode show -1. A null text counts as empty: the format of SDIF_ERR_REDEFINED keeps its own blank,
// which gives the two blanks before "redefined".
TEST(SdifReportText, WithoutAFile) {
    struct Case {
        int tag;
        const char* text;
        const char* expected;
    } cases[] = {
        {SDIF_ERR_ALLOCATION, "List allocation",
         "*Sdif* Fatal Error 22:\n  SdifFile: (no sdiffile)--> Attempt to allocate memory : 'List allocation'\n\n"},
        {SDIF_ERR_BAD_MODE, "x", "*Sdif* Error 15:\n  SdifFile: (no sdiffile)--> Bad mode at sdif file opening (-1), x\n\n"},
        {SDIF_ERR_BAD_STD_FILE, "y", "*Sdif* Error 16:\n  SdifFile: (no sdiffile)--> Bad standart file or bad mode (-1), y\n\n"},
        // Two formats have no final line feed.
        {SDIF_ERR_FORMAT_VERSION, "x", "*Sdif* Error 18:\n  SdifFile: (no sdiffile)--> Bad Format Version : x\n"},
        {SDIF_ERR_SAME_FILE, "a", "*Sdif* Error 17:\n  SdifFile: (no sdiffile)--> Read file and Write file are the same file : a\n"},
        // Tags 0 and 1 ignore the text and print at level 4 ("Message").
        {SDIF_ERR_NONE, "%s %n ignored", "*Sdif* Message 1:\n  SdifFile: (no sdiffile)--> No Error\n"},
        {SDIF_ERR_WARNING_UNKNOWN, "z", "*Sdif* Message 0:\n  SdifFile: (no sdiffile)--> Warning unknown\n"},
        {SDIF_ERR_FILE_NOT_FOUND, "in.sdif",
         "*Sdif* Warning 24:\n  SdifFile: (no sdiffile)--> File not found or permission denied: \"in.sdif\"\n\n"},
        {SDIF_ERR_TOKEN_TOO_LONG, "", "*Sdif* Fatal Error 32:\n  SdifFile: (no sdiffile)--> Token too long : ''\n\n"},
        {SDIF_ERR_REDEFINED, nullptr, "*Sdif* Error 5:\n  SdifFile: (no sdiffile)-->  redefined\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(report_text(nullptr, c.tag, c.text), c.expected) << c.tag;
}

TEST(SdifReportText, WithAFileShowsPositionFrameAndMatrix) {
    BareFile file;
    // Writing 64 bytes moves the stream to offset 64, which the report prints in decimal,
    // hexadecimal and octal: 64, 0x0040, 0000100.
    std::fwrite(std::string(64, '\0').data(), 1, 64, file->BinaryStream);
    file.set_frame(f0_frame());
    file.set_matrix(pic_matrix());
    EXPECT_EQ(report_text(file.get(), SDIF_ERR_MATRIX_NOT_IN_FRAME, "1PIC"),
              "*Sdif* Warning 20:\n  SdifFile: f.sdif (byte:    64=0x0040=0000100)\n"
              "  FramH : 1FQ0   Size: 0x0030   NbMatrix: 1   NumID: 4294967293   Time: 0.5\n"
              "  MtrxH :   1PIC   DataWidth: 0004   Rows: 2   Columns: 4\n"
              "--> Matrix is not in frames components : 1PIC\n\n");
    EXPECT_EQ(file->ErrorPosition, 64u);
}

TEST(SdifReportText, FilePieces) {
    struct Case {
        const char* name;
        void (*setUp)(BareFile&);
        const char* expected;  // the text up to the message
    } cases[] = {
        {"at byte 0 no position is shown", [](BareFile&) {}, "*Sdif* Error 10:\n  SdifFile: f.sdif\n--> "},
        {"byte 100",
         [](BareFile& f) { std::fwrite(std::string(100, 'a').data(), 1, 100, f->BinaryStream); },
         "*Sdif* Error 10:\n  SdifFile: f.sdif (byte:   100=0x0064=0000144)\n--> "},
        {"no stream: the stored position",
         [](BareFile& f) {
             // With no stream there is no position to ask for, so the stored 100 is printed (0x64,
             // octal 144). The pointer is cleared because a closed stream must not be used again.
             std::fclose(f->BinaryStream);
             f->BinaryStream = nullptr;
             f->ErrorPosition = 100;
         },
         "*Sdif* Error 10:\n  SdifFile: f.sdif (byte:   100=0x0064=0000144)\n--> "},
        {"types text stream open",
         [](BareFile& f) {
             // Static because the file keeps this pointer after the lambda has returned.
             static char name[] = "t.STYP";
             f->TypesTextName = name;
             f->TypesTextStream = stdin;
         },
         "*Sdif* Error 10:\n  SdifFile: f.sdif, TextFile: t.STYP\n--> "},
        {"a matrix header without signature is not shown",
         [](BareFile& f) { f.set_matrix({0, eFloat4, 1, 1}); }, "*Sdif* Error 10:\n  SdifFile: f.sdif\n--> "},
        {"frame of the most negative time",
         [](BareFile& f) { f.set_frame({e1TYP, 0x123456, 1, SdifTypesChunkID, SdifAsciiChunkTime}); },
         "*Sdif* Error 10:\n  SdifFile: f.sdif\n"
         "  FramH : 1TYP   Size: 0x123456   NbMatrix: 1   NumID: 4294967294   Time: -1.79769e+308\n--> "},
    };
    for (const Case& c : cases) {
        BareFile file;
        c.setUp(file);
        EXPECT_EQ(report_text(file.get(), SDIF_ERR_BAD_HEADER, "h"), std::string(c.expected) + "Bad Sdif Header : h\n\n")
            << c.name;
        // stdin is taken out before the file leaves scope, so that its cleanup cannot touch the
        // stream of the test process.
        if (file->TypesTextStream == stdin) file->TypesTextStream = nullptr;
    }
    BareFile file;
    // The number in a bad-mode text is the file's open mode: eReadFile prints as 2.
    file->OpenMode = eReadFile;
    EXPECT_THAT(report_text(file.get(), SDIF_ERR_BAD_MODE, "m"), HasSubstr("--> Bad mode at sdif file opening (2), m\n"));
}

TEST(SdifReportText, StreamsWithoutAPositionShowNone) {
    {
        BareFile file("in.sdif", stdin);
        // The stale 77 must neither be printed nor survive. For standard input the report stores 0
        // in its place, unlike the case of a null stream, where the stored position is used.
        file->ErrorPosition = 77;
        EXPECT_THAT(report_text(file.get(), SDIF_ERR_BAD_HEADER, "h"), Not(HasSubstr(" (byte:")));
        EXPECT_EQ(file->ErrorPosition, 0u);
    }
    {
        // A pipe cannot tell its position.
        BareFile file("pipe.sdif", popen("printf abcdef", "r"));
        ASSERT_NE(file->BinaryStream, nullptr);
        // One byte is read first, so the missing position is not simply that of a stream still at
        // byte 0.
        EXPECT_EQ(std::fgetc(file->BinaryStream), 'a');
        file->ErrorPosition = 77;
        EXPECT_THAT(report_text(file.get(), SDIF_ERR_BAD_HEADER, "h"), Not(HasSubstr(" (byte:")));
        EXPECT_EQ(file->ErrorPosition, 0u);
        // A stream from popen has to be closed by pclose. Clearing the pointer keeps the file's
        // cleanup from closing it a second time.
        pclose(file->BinaryStream);
        file->BinaryStream = nullptr;
    }
}

// Under such a locale printf would write the time as 0,5, so the report has to format it
// independently of the process locale.
TEST(SdifReportText, TimeIsPrintedInTheCLocale) {
    krv_test::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
    BareFile file;
    file.set_frame(f0_frame());
    EXPECT_THAT(report_text(file.get(), SDIF_ERR_BAD_HEADER, "h"), HasSubstr("Time: 0.5\n"));
}

TEST(SdifReportText, LongTextsAreCut) {
    const std::string longText(5000, 'q');
    const std::string text = report_text(nullptr, SDIF_ERR_BAD_STRING, longText.c_str());
    const std::string prefix = "*Sdif* Warning 3:\n  SdifFile: (no sdiffile)--> ";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // The message piece holds 1023 characters: the format's own 26, then the text.
    const std::string message = text.substr(prefix.size());
    // The format takes 26 of the 1023 characters, which leaves room for 997 of the 5000 letters.
    // Its closing quote and line feeds are cut away, and one line feed after the cut makes 1024.
    EXPECT_EQ(message.size(), 1023u + 1u);
    EXPECT_EQ(message.substr(0, 26), "Badly formatted string : '");
    EXPECT_EQ(message.back(), '\n');

    char small[16];
    // The caller's buffer is a second limit: 16 bytes hold 15 characters and the terminating zero,
    // and "*Sdif* Message " has exactly 15.
    SdifFormatErrorMessage(small, sizeof small, nullptr, SDIF_ERR_NONE, "");
    EXPECT_STREQ(small, "*Sdif* Message ");
}

// Levels 0 (fatal), 1 (error) and 2 (warning) go to a handler and print nothing; level 4 (message)
// is printed and reaches no handler. A fatal report calls the exit handler as well.
TEST(SdifReportDispatch, EveryTagGoesToTheHandlerOfItsLevel) {
    // Level of each tag 0 to 32.
    const std::string levels = "4422011222" "1222211112" "2000222202" "220";
    // The digit at index tag is the level: tag 22 reads the third digit of the third group, 0. The
    // loop indexes the string unchecked, so its length is tested first.
    ASSERT_EQ(levels.size(), std::size_t(SdifErrorTagCount));
    for (int tag = 0; tag < SdifErrorTagCount; ++tag) {
        const int level = levels[tag] - '0';
        EXPECT_EQ(SdifErrorTable[tag].Tag, tag);
        EXPECT_EQ(SdifErrorTable[tag].Level, level) << tag;
        CapturedSdifStream printed;
        RecordingHandlers handlers;
        SdifReportError(nullptr, tag, "t", "here", 1);
        EXPECT_EQ(handlers.reports.size(), level <= eWarning ? 1u : 0u) << tag;
        EXPECT_EQ(handlers.exits, level == eFatal ? 1 : 0) << tag;
        EXPECT_EQ(printed.text().empty(), level <= eWarning) << tag;
        if (!handlers.reports.empty()) {
            EXPECT_EQ(handlers.reports[0].level, level) << tag;
        }
    }
}

TEST(SdifReportDispatch, HandlersGetTheReportAndTheNewestRecord) {
    BareFile file;
    RecordingHandlers handlers;
    SdifReportError(file.get(), SDIF_ERR_SYNTAX, "first", "SdifFScan", 11);
    SdifReportError(file.get(), SDIF_ERR_UNDEFINED, "1ABC", "SdifFGet", 42);
    ASSERT_EQ(handlers.reports.size(), 2u);
    // The record handed over is the one just added: the first report carried "first", this one
    // "1ABC", and both stay in the file's list.
    const Report& r = handlers.reports[1];
    EXPECT_EQ(r.tag, SDIF_ERR_UNDEFINED);
    EXPECT_EQ(r.level, eError);
    EXPECT_EQ(r.text, "*Sdif* Error 6:\n  SdifFile: f.sdif\n--> 1ABC undefined\n\n");
    EXPECT_EQ(r.file, file.get());
    EXPECT_TRUE(r.hasRecord);
    EXPECT_EQ(r.recordTag, SDIF_ERR_UNDEFINED);
    EXPECT_EQ(r.recordText, "1ABC");
    EXPECT_EQ(r.source, "SdifFGet");
    EXPECT_EQ(r.line, 42);
    EXPECT_EQ(ListCount(file->Errors->Records), 2u);
    EXPECT_EQ(handlers.reports[0].recordText, "first");
}

// The return value is the file's new count for the level of the tag. Two warnings give 1 and 2,
// the first error 1, the other file starts at 1 again, no file gives 0, then the fatal error gives
// 1 and the messages 1 and 2.
TEST(SdifReportDispatch, CountsPerFileAndLevel) {
    BareFile file;
    BareFile other;
    RecordingHandlers handlers;
    struct Step {
        SdifFile* file;
        int tag;
        int result;
    } steps[] = {
        {file.get(), SDIF_ERR_SYNTAX, 1},        {file.get(), SDIF_ERR_BAD_TYPE, 2},
        {file.get(), SDIF_ERR_UNDEFINED, 1},     {other.get(), SDIF_ERR_SYNTAX, 1},
        {nullptr, SDIF_ERR_SYNTAX, 0},           {file.get(), SDIF_ERR_ALLOCATION, 1},
        {file.get(), SDIF_ERR_NONE, 1},          {file.get(), SDIF_ERR_WARNING_UNKNOWN, 2},
    };
    CapturedSdifStream printed;
    for (const Step& s : steps) EXPECT_EQ(SdifReportError(s.file, s.tag, "t", "here", 1), s.result) << s.tag;
    EXPECT_EQ(file->ErrorCounts[eWarning], 2u);
    EXPECT_EQ(file->ErrorCounts[eError], 1u);
    EXPECT_EQ(file->ErrorCounts[eFatal], 1u);
    EXPECT_EQ(file->ErrorCounts[eMessage], 2u);
    EXPECT_EQ(ListCount(file->Errors->Records), 6u);
}

TEST(SdifReportDispatch, DefaultHandlersPrintAndFlush) {
    CapturedSdifStream printed;
    SdifStateGuard guard;
    SdifInstallErrorHandler(SdifDefaultErrorPrinter);
    SdifInstallWarningHandler(SdifDefaultErrorPrinter);
    SdifReportError(nullptr, SDIF_ERR_UNDEFINED, "e", "here", 1);
    SdifReportError(nullptr, SDIF_ERR_SYNTAX, "w", "here", 1);
    EXPECT_EQ(printed.text(),
              "*Sdif* Error 6:\n  SdifFile: (no sdiffile)--> e undefined\n\n"
              "*Sdif* Warning 7:\n  SdifFile: (no sdiffile)--> Syntax error: w\n\n");
}

TEST(SdifReportDispatch, PrintingOffSilencesPrintingButNotInstalledHandlers) {
    {
        CapturedSdifStream printed;
        SdifStateGuard guard;
        // The direct call of the printer stays silent too, so the printer tests the switch itself
        // and does not rely on SdifReportError for it.
        SdifErrorPrintingOff();
        SdifReportError(nullptr, SDIF_ERR_SYNTAX, "w", "here", 1);
        SdifReportError(nullptr, SDIF_ERR_NONE, "", "here", 1);
        SdifDefaultErrorPrinter(0, 0, "direct", nullptr, nullptr, "here", 1);
        EXPECT_EQ(printed.text(), "");
    }
    {
        CapturedSdifStream printed;
        RecordingHandlers handlers;
        SdifErrorPrintingOff();
        for (int tag : {SDIF_ERR_ALLOCATION, SDIF_ERR_UNDEFINED, SDIF_ERR_SYNTAX}) SdifReportError(nullptr, tag, "x", "h", 1);
        EXPECT_EQ(handlers.tags(), (std::vector<int>{22, 6, 7}));
        EXPECT_EQ(printed.text(), "");
    }
    // Both blocks turned printing off; it is on again because their guards restored it.
    EXPECT_TRUE(SdifErrorPrintingIsOn());
}

// The threads share the stream but not the switch. The new thread starts with printing on, so its
// message appears although this thread has turned printing off, and the message of this thread
// stays out. That leaves one message.
TEST(SdifReportDispatch, PrintingSwitchIsPerThread) {
    CapturedSdifStream printed;
    SdifErrorPrintingOff();
    std::thread other([] {
        SdifReportError(nullptr, SDIF_ERR_NONE, "", "here", 1);
        SdifErrorPrintingOff();  // on this thread only
    });
    other.join();
    SdifReportError(nullptr, SDIF_ERR_NONE, "", "here", 1);
    EXPECT_EQ(printed.text(), "*Sdif* Message 1:\n  SdifFile: (no sdiffile)--> No Error\n");
}

TEST(SdifReportDispatch, FatalErrorEndsTheProcessWithTheDefaultHandlers) {
    // The threadsafe style runs the test program anew for the child instead of just forking, which
    // matters once threads have been started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports to stderr because a death test matches what is written there. The pattern
    // ends in $, so the word "returned" behind the report would make it fail: a fatal report must
    // not come back.
    EXPECT_EXIT(
        {
            SdifInstallErrorHandler(SdifDefaultErrorPrinter);
            SdifErrorStream = stderr;
            SdifErrorPrintingOn();
            SdifReportError(nullptr, SDIF_ERR_ALLOCATION, "List allocation", "SdifList", 1);
            std::fputs("returned", stderr);
        },
        ::testing::ExitedWithCode(1),
        "\\*Sdif\\* Fatal Error 22:\n  SdifFile: \\(no sdiffile\\)--> Attempt to allocate memory : 'List allocation'\n\n$");
}

TEST(SdifFileSelectStream, PicksTheStreamOrComplains) {
    BareFile file;
    file->TypesTextStream = stdin;
    EXPECT_EQ(SdifFileSelectStream(file.get(), 't'), stdin);
    EXPECT_EQ(SdifFileSelectStream(file.get(), 's'), file->BinaryStream);
    file->TypesTextStream = nullptr;
    CapturedSdifStream printed;
    EXPECT_EQ(SdifFileSelectStream(file.get(), 'x'), nullptr);
    EXPECT_THAT(printed.text(), ::testing::MatchesRegex("\\*Sdif Debug\\* SdifFileStruct\\.cpp, [0-9]+:\n"
                                                        "\\*Sdif\\* x not a verbose \\('t': text; 's':SdifFile\\)\n\n"));
}

// failAt picks the allocation that fails: in SdifErrorListNew the first is the list record, the
// second its records list. When the handler returns, either failure gives null. When it throws,
// the call ends there, and still just one report is made.
TEST(SdifErrorList, FreeingNothingAndFailedAllocations) {
    struct Case {
        const char* name;
        unsigned long failAt;  // 0: no failure
        void (*call)();
        std::vector<int> tags;
        const char* recordedText;  // the text of the last report, as the handler sees it
    } cases[] = {
        {"list of nothing", 0, [] { SdifErrorListFree(nullptr); }, {21}, "'ErrorL free'"},
        {"record of nothing", 0, [] { SdifErrorRecordFree(nullptr); }, {21}, "'Error free'"},
        {"list record", 1, [] { EXPECT_EQ(SdifErrorListNew(nullptr), nullptr); }, {22}, "'ErrorL allocation'"},
        {"records list", 2, [] { EXPECT_EQ(SdifErrorListNew(nullptr), nullptr); }, {22}, "'List allocation'"},
        {"record", 1, [] { EXPECT_EQ(SdifErrorRecordNew(6, 1, "t"), nullptr); }, {22}, "'Error allocation'"},
        {"record text", 2,
         [] {
             SdifErrorRecord* r = SdifErrorRecordNew(6, 1, "the text");
             // With a handler that returns, a failed text does not cost the record: it comes back
             // with its tag and a null text, and still has to be freed.
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->Text, nullptr);
             EXPECT_EQ(r->Tag, 6);
             SdifErrorRecordFree(r);
         },
         {22}, "'the text'"},
    };
    for (const Case& c : cases) {
        for (OnReport mode : {OnReport::Return, OnReport::Throw}) {
            RecordingHandlers handlers(mode);
            {
                // The inner scope ends the forced failure before the checks below, which allocate
                // memory themselves.
                FailAllocation failing(c.failAt);
                try {
                    c.call();
                } catch (const ThrownReport&) {
                }
            }
            EXPECT_EQ(handlers.tags(), c.tags) << c.name;
            if (!handlers.reports.empty()) {
                EXPECT_THAT(handlers.reports.back().text, HasSubstr(c.recordedText)) << c.name;
            }
        }
    }
}

TEST(SdifErrorList, ReportAgainstAFileWhoseRecordCannotBeKept) {
    BareFile file;
    int reported = 0;
    for (unsigned long failAt : {1ul, 2ul, 3ul}) {  // the record, its text, a node block
        ListNodePoolInit(2);                        // so that the next append needs a new block
        RecordingHandlers handlers;
        FailAllocation failing(failAt);
        const std::uint32_t before = ListCount(file->Errors->Records);
        // Counted whatever becomes of the record.
        EXPECT_EQ(SdifReportError(file.get(), SDIF_ERR_UNDEFINED, "u", "here", 1), ++reported);
        // The failed allocation is reported from inside the report, and the requested report still
        // follows. The nested one is fatal, so it does not raise the error count that the call
        // returns.
        ASSERT_EQ(handlers.reports.size(), 2u) << failAt;
        EXPECT_EQ(handlers.reports[0].tag, SDIF_ERR_ALLOCATION);
        EXPECT_EQ(handlers.reports[1].tag, SDIF_ERR_UNDEFINED);
        // A failed text still leaves a record in the list; a failed record or node block leaves
        // the list as it was.
        EXPECT_EQ(ListCount(file->Errors->Records), before + (failAt == 2 ? 1 : 0)) << failAt;
    }
    // The node pool is not tied to this file, so the block size of 2 would stay in force for later
    // tests.
    ListNodePoolInit(1024);
}

}  // namespace
