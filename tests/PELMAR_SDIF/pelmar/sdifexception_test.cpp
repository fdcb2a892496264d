/*
 * Drives the SDIF layer into failures and checks the exception class, level, tag and text that
 * come out. The damaged-file cases go through readFails, which writes bytes to a scratch file,
 * reads it through an SDIFEntity and hands back what was caught. The other tests call the library,
 * the entity or an exception constructor directly. Errors raised inside the library reach C++
 * through an installed handler, which InitLayer puts in place, so the last test replaces that
 * handler and initialises again. A warning that has no exception class is printed on standard
 * error and reading goes on.
 */
#include <gtest/gtest.h>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace {

using Pelmar::SDIFEntity;
using Pelmar::SDIFFrame;
using namespace sdiflayer;

class SdifExceptionTest : public LayerTest {
protected:
    // Holds copies of the values, since the exception object is gone once the catch block is left.
    struct Caught {
        // True when the caught object is an Exact or derives from it, not merely a member of the
        // group G.
        bool exact;
        int level;
        int tag;
        std::string what;
    };
    // Opens and reads the file to its end; what it ended with, caught as the group G.
    template <class G, class Exact>
    Caught readFails(const std::string& bytes) {
        const std::string path = mDir.path("bad.sdif");
        write_bytes(path, bytes);
        try {
            // Opening and reading share one try block, because some damage shows only when the
            // frames are read.
            SDIFEntity e;
            e.OpenRead(path);
            read_all(e);
        } catch (const G& caught) {
            return {dynamic_cast<const Exact*>(&caught) != nullptr, caught.GetLevel(), caught.GetErrorTag(),
                    caught.what()};
        } catch (const std::exception& other) {
            ADD_FAILURE() << "another exception: " << other.what();
        }
        ADD_FAILURE() << "nothing thrown";
        // These values match no expectation in the tests, so the caller's own checks fail as well.
        return {false, -1, -1, ""};
    }
};

TEST_F(SdifExceptionTest, CoreErrorsBecomeTheirClasses) {
    try {
        sdif::SdifFileOpen("x", 5);
        ADD_FAILURE() << "nothing thrown";
    } catch (const Pelmar::SDIFBadMode& e) {
        EXPECT_EQ(e.GetLevel(), 1);
        EXPECT_EQ(e.GetErrorTag(), 15);
        EXPECT_STREQ(e.what(),
                     "*Sdif* Error 15:\n  SdifFile: x\n--> Bad mode at sdif file opening (5), this mode doesn't exist\n\n");
        EXPECT_EQ(e.GetFileName(), "x");
        // The class sits below both broader ones, so a handler for either also catches a bad mode.
        EXPECT_NE(dynamic_cast<const Pelmar::SDIFOpeningError*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const Pelmar::SDIFFileError*>(&e), nullptr);
    }

    try {
        SDIFEntity e;
        e.OpenRead("nope.sdif::#1");
        ADD_FAILURE() << "nothing thrown";
    } catch (const Pelmar::SDIFFileError& e) {
        // The concrete class lives in an internal namespace, so callers catch it as SDIFFileError.
        // Level 2 gives "Warning" in the text, where level 1 above gives "Error".
        ASSERT_NE(dynamic_cast<const krv_internal::SDIFFileOpeningWarning*>(&e), nullptr);
        EXPECT_EQ(e.GetLevel(), 2);
        EXPECT_EQ(e.GetErrorTag(), 24);
        // No file was opened, so there is no handle to return and the name falls back to a fixed
        // word; the requested name survives in the text alone.
        EXPECT_EQ(e.GetFile(), nullptr);
        EXPECT_EQ(e.GetFileName(), "unknown");
        EXPECT_STREQ(e.what(),
                     "*Sdif* Warning 24:\n  SdifFile: (no sdiffile)--> File not found or permission denied: "
                     "\"nope.sdif::#1\"\n\n");
    }
}

TEST_F(SdifExceptionTest, AllocationFailure) {
    const std::string path = mDir.path("f0.sdif");
    write_file(path, {f0_frame(0, 0, 100)});
    SDIFEntity e;
    try {
        // Armed after the file is written and the entity built, so that setup does not meet the
        // failure. Its scope ends before the handler runs.
        sdiftest::FailAllocation fail(1);
        e.OpenRead(path);
        ADD_FAILURE() << "nothing thrown";
    } catch (const Pelmar::SDIFMemoryError& err) {
        EXPECT_NE(dynamic_cast<const Pelmar::SDIFAllocFail*>(&err), nullptr);
        EXPECT_EQ(err.GetLevel(), 0);
        EXPECT_EQ(err.GetErrorTag(), 22);
    }
}

TEST_F(SdifExceptionTest, DamagedFiles) {
    using sdiftest::Bytes;
    {
        auto e = readFails<Pelmar::SDIFHeaderError, Pelmar::SDIFBadHeader>(Bytes().signature("SDIX").u32(8).u32(3).u32(1).str());
        EXPECT_TRUE(e.exact);
        EXPECT_EQ(e.tag, 10);
        EXPECT_EQ(e.level, 1);
    }
    {
        // A correct signature with version 4, where the block above spells out 3.
        auto e = readFails<Pelmar::SDIFHeaderError, Pelmar::SDIFBadFormatVersion>(Bytes().header(8, 4).str());
        EXPECT_TRUE(e.exact);
        EXPECT_EQ(e.tag, 18);
    }
    {
        // The key "a" appears twice in one table, which counts as a redefinition.
        auto e = readFails<Pelmar::SDIFAsciiChunkError, Pelmar::SDIFReDefined>(Bytes().header().text_frame("1NVT", -3, "a\tb\na\tc\n").str());
        EXPECT_TRUE(e.exact);
        EXPECT_EQ(e.tag, 5);
    }
    {
        auto e = readFails<Pelmar::SDIFAsciiChunkError, Pelmar::SDIFUnDefined>(Bytes().header().frame("ZZZZ", 16, 0.0, 0, 0).str());
        EXPECT_TRUE(e.exact);
        EXPECT_EQ(e.tag, 6);
        const std::string text = e.what;
        const std::string tail = "--> Frame Type 'ZZZZ' (0x5a5a5a5a) undefined\n\n";
        // The min keeps the subtraction from wrapping around when the text is shorter than the
        // tail; the whole text is then compared and printed.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
    }
    {
        const std::string path = mDir.path("f0.sdif");
        write_file(path, {f0_frame(0, 0, 100)});
        const std::string whole = file_bytes(path);
        // Starts from a well-formed file and drops the last six bytes, so the data ends before the
        // frame is complete.
        auto e = readFails<Pelmar::SDIFReading, Pelmar::SDIFEof>(whole.substr(0, whole.size() - 6));
        EXPECT_TRUE(e.exact);
        EXPECT_EQ(e.level, 0);
        EXPECT_EQ(e.tag, 4);
    }
    {
        // The declaration is well formed apart from the 1024-letter name, which exceeds the token
        // length the reader takes.
        const std::string declaration = "1MTD XA01 { " + std::string(1024, 'a') + " }\n";
        auto e = readFails<Pelmar::SDIFTextReadingError, Pelmar::SDIFTokenLength>(Bytes().header().text_frame("1TYP", -2, declaration).str());
        EXPECT_TRUE(e.exact);
        EXPECT_EQ(e.level, 0);
        EXPECT_EQ(e.tag, 32);
    }
}

TEST_F(SdifExceptionTest, OtherWarningsArePrintedAsData) {
    const std::string path = mDir.path("w.sdif");
    // The matrix type is declared, but not as a component of 1FQ0, which causes the warning. Its
    // name holds printf directives: used as a format string, %n would write through an argument
    // that was never passed.
    write_file(path, {{"1FQ0", 0, 0.0, {{"%n%s", 1, 1, {1}}}}},
               [](SDIFEntity& e) { e.AddMatrixType("%n%s", "a"); });
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path), 1);
    testing::internal::CaptureStderr();
    const auto frames = read_all(e);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(printed.find("*Sdif* Warning 20:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Matrix is not in frames components : %n%s"), std::string::npos) << printed;
}

TEST_F(SdifExceptionTest, NullTextsAndInitialisingAgain) {
    // Null texts must turn into empty strings, because building a std::string from a null pointer
    // is undefined.
    Pelmar::SDIFEof e(1, nullptr, nullptr, 4, nullptr, 0);
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.GetSourceFile(), "");
    Pelmar::SDIFEof copy(e);
    EXPECT_EQ(copy.GetErrorTag(), 4);

    sdif::SdifFile* predefined = sdif::SdifPredefinedFile;
    // Takes the layer's handler out, so that the throw at the end proves InitLayer installed it
    // again.
    sdif::SdifInstallErrorHandler(sdif::SdifDefaultErrorPrinter);
    EXPECT_EQ(Pelmar::InitLayer(std::string("other.STYP")), 0);
    EXPECT_EQ(Pelmar::InitLayer(nullptr), 0);
    // The same pointer shows that a repeated call keeps the predefined types already loaded,
    // whatever file name it is given.
    EXPECT_EQ(sdif::SdifPredefinedFile, predefined);
    // the handler is back
    EXPECT_THROW(sdif::SdifFileOpen("x", 5), Pelmar::SDIFBadMode);
}

}  // namespace
