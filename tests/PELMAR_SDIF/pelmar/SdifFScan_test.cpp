/*
 * Exercises the loading of SDIF type declarations, both from the built-in table and from text
 * files, and the choice of types made at library start-up. Tests that load types work on a
 * FreshPredefined, which takes the place of the global SdifPredefinedFile for its lifetime, so
 * each starts without known types. Reports are recorded by handlers and compared by tag. Start-up
 * can run only once in a process, so its cases run in children that collect their problems as text
 * and answer through the exit code.
 */
#include "PELMAR_SDIF/pelmar/SdifFScan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "sdif_test_support.h"
#include "test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

bool has_matrix_type(SdifFile* f, const char* s) {
    return SdifTypeTableFind<SdifMatrixType>(f->MatrixTypesTable, sig(s)) != nullptr;
}
bool has_frame_type(SdifFile* f, const char* s) {
    return SdifTypeTableFind<SdifFrameType>(f->FrameTypesTable, sig(s)) != nullptr;
}

// Counts by walking each bucket's chain, so the result is what the table really holds and two
// entries sharing a bucket both count.
std::uint32_t entries(const HashTable* table) {
    std::uint32_t n = 0;
    for (std::uint32_t b = 0; b < table->BucketCount; ++b) {
        for (const HashTableEntry* e = table->Buckets[b]; e != nullptr; e = e->Next) ++n;
    }
    return n;
}

// A types-only file standing where the predefined file stands at start-up: no predefined types
// behind it while it lives.
class FreshPredefined {
public:
    FreshPredefined() {
        // The library has to be started first: only then does SdifPredefinedFile point to the
        // start-up file that is saved here and put back by the destructor.
        library();
        mSaved = SdifPredefinedFile;
        // Cleared before the opening, so that the new file cannot find the start-up types while it
        // is created.
        SdifPredefinedFile = nullptr;
        mFile.reset(SdifFileOpen("Predefined", ePredefinedTypes));
    }
    ~FreshPredefined() {
        // The temporary file is closed while the global is still as the test left it; the start-up
        // file comes back last, for the tests that follow.
        mFile.reset();
        SdifPredefinedFile = mSaved;
    }
    SdifFile* get() { return mFile.get(); }

private:
    SdifFile* mSaved = nullptr;
    File mFile;
};

// Shared by the tests that load the built-in table directly, through a missing file, and at
// start-up. The ASSERT lines leave only this helper, so a caller goes on after a failure here.
void check_built_in_types(SdifFile* f) {
    EXPECT_EQ(entries(f->MatrixTypesTable), 43u);
    EXPECT_EQ(entries(f->FrameTypesTable), 27u);
    const auto* fq0 = SdifTypeTableFind<SdifMatrixType>(f->MatrixTypesTable, sig("1FQ0"));
    ASSERT_NE(fq0, nullptr);
    std::vector<std::string> columns;
    // Columns are gathered in list order, so the comparison below checks their order as well as
    // their names.
    for (const SdifListNode* n = fq0->Columns->Head; n != nullptr; n = n->Next) {
        columns.push_back(static_cast<const SdifColumnDef*>(n->Data)->Name);
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"Frequency", "Confidence", "Score", "RealAmplitude"}));
    const auto* mrk = SdifTypeTableFind<SdifFrameType>(f->FrameTypesTable, sig("1MRK"));
    ASSERT_NE(mrk, nullptr);
    const char* order[] = {"1BEG", "1END", "1SEG", "1LAB", "1PEM", "ITMR", "ITMI"};
    // Components are numbered from 1 while the array starts at 0: number 1 is compared with
    // order[0], \"1BEG\", and number 7 with order[6], \"ITMI\".
    for (std::uint32_t n = 1; n <= 7; ++n) {
        const SdifComponent* c = SdifFrameTypeComponentByNumber(mrk, n);
        ASSERT_NE(c, nullptr) << n;
        EXPECT_STREQ(SdifSignatureAsText(c->MatrixSignature), order[n - 1]);
    }
    const auto* vuv = SdifTypeTableFind<SdifFrameType>(f->FrameTypesTable, sig("1VUV"));
    ASSERT_NE(vuv, nullptr);
    EXPECT_STREQ(SdifFrameTypeComponentByNumber(vuv, 1)->Name, "VoicedUnvoicedNorm");
    EXPECT_EQ(SdifFrameTypeComponentByNumber(vuv, 2)->MatrixSignature, sig("1VUF"));
    EXPECT_STREQ(SdifFrameTypeComponentByNumber(vuv, 2)->Name, "VoicedUnvoicedFreq");
    EXPECT_EQ(vuv->NbComponents, 2u);
    // A signature can be known as a matrix type without being a frame type: \"1BEG\", \"1END\" and
    // \"1VUF\" appear above as component matrices, yet none of them may be found in the frame
    // table.
    for (const char* none : {"1CHA", "1RES", "1BEG", "1END", "1VUF"}) EXPECT_FALSE(has_frame_type(f, none)) << none;
}

TEST(SdifBuiltInTypes, LoadedWithoutAnyReport) {
    FreshPredefined f;
    // Installed after the file is opened, so only reports from loading the table are recorded.
    RecordingHandlers handlers;
    SdifFileLoadBuiltInTypes(f.get());
    EXPECT_TRUE(handlers.reports.empty());
    check_built_in_types(f.get());
}

TEST(SdifBuiltInTypes, AreThePredefinedTypesAtStartUp) {
    library();
    check_built_in_types(SdifPredefinedFile);
}

// Each case is a whole types file, the tags its scan must report, the text of the first report and
// a check of the resulting tables. Together they show which errors stop the scan: after \"JUNK\"
// or a wrong \"SDIX\" opening the later 1TYP chunk is still read, while after ENDC it is not.
TEST(SdifTypesFile, Scan) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> tags;
        const char* firstText;
        std::function<void(SdifFile*)> check;
    } cases[] = {
        {"types chunk",
         "SDIF\n1TYP\n{\n1MTD XTST { a }\n}\nENDF\n",
         {},
         "",
         [](SdifFile* f) {
             EXPECT_TRUE(has_matrix_type(f, "XTST"));
             // Loading a readable file does not add the built-in types to it; those come in only
             // when the file cannot be opened.
             EXPECT_FALSE(has_matrix_type(f, "1FQ0"));
             EXPECT_EQ(f->TypeChunkRead, 1);
         }},
        {"name values and stream IDs",
         "SDIF\n1NVT\n{\nname\tvalue;\n}\n1IDS\n{\n 1 a:b;\n}\nSDFC\n1TYP { 1MTD XLATE { a } }",
         {},
         "",
         [](SdifFile* f) {
             const SdifNameValue* pair = SdifNameValuesLLookup(f->NameValues, "name");
             ASSERT_NE(pair, nullptr);
             EXPECT_STREQ(pair->Value, "value");
             // The text names no stream for its name-value chunk; the table made by the scan gets
             // -3.
             EXPECT_EQ(f->NameValues->CurrNVT->StreamID, -3);
             EXPECT_NE(SdifStreamIDTableFind(f->StreamIDsTable, 1), nullptr);
             EXPECT_FALSE(has_matrix_type(f, "XLAT"));  // after "SDFC"
         }},
        {"ENDC",
         "SDIF\nENDC\n1TYP { 1MTD XTST { a } }",
         {SDIF_ERR_SYNTAX},
         "Attempt to read 'SDFC' failed",
         [](SdifFile* f) { EXPECT_FALSE(has_matrix_type(f, "XTST")); }},
        {"not a chunk name",
         "SDIF\nJUNK\n1TYP { 1MTD XJ01 { a } }\nENDF",
         {SDIF_ERR_SYNTAX},
         "It is not a chunk name : 'JUNK'",
         [](SdifFile* f) { EXPECT_TRUE(has_matrix_type(f, "XJ01")); }},
        {"not SDIF",
         "SDIX\n1TYP { 1MTD XJ02 { a } }",
         {SDIF_ERR_BAD_HEADER},
         "'SDIF' not correctly read\t: 'SDIX'.",
         [](SdifFile* f) { EXPECT_TRUE(has_matrix_type(f, "XJ02")); }},
        {"cut inside a declaration",
         "SDIF\n1TYP\n{\n1FTD XF01 {",
         {},
         "",
         [](SdifFile* f) { EXPECT_TRUE(has_frame_type(f, "XF01")); }},
    };
    for (const Case& c : cases) {
        krvtest::TempDir dir;
        const std::string path = dir.write("t.STYP", c.text).string();
        // A new file for each case, so that a type declared by one case cannot satisfy or spoil
        // the check of the next.
        FreshPredefined f;
        CapturedSdifStream printed;
        RecordingHandlers handlers;
        SdifFileLoadTypes(f.get(), path.c_str());
        EXPECT_EQ(handlers.tags(), c.tags) << c.name;
        // Cases without reports have no first entry to look at; their empty tag list has already
        // been compared.
        if (!handlers.reports.empty()) {
            EXPECT_EQ(handlers.reports[0].recordText, c.firstText) << c.name;
        }
        // The text stream must be gone after every outcome, including a bad header or a text cut
        // inside a declaration, while the name of the types file stays behind.
        EXPECT_EQ(f.get()->TypesTextStream, nullptr) << c.name;
        EXPECT_STREQ(f.get()->TypesTextName, path.c_str()) << c.name;
        EXPECT_EQ(printed.text(), "") << c.name;
        c.check(f.get());
    }
}

// A types file that cannot be opened gives one report and then the full built-in table, not an
// empty one.
TEST(SdifTypesFile, MissingFileFallsBackToTheBuiltInTypes) {
    FreshPredefined f;
    CapturedSdifStream printed;
    RecordingHandlers handlers;
    SdifFileLoadTypes(f.get(), "/nonexistent/t.STYP");
    EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_FILE_NOT_FOUND});
    // The recording handlers keep the report itself off the stream, so this notice is the only
    // text there: it is printed directly and does not pass through a handler.
    EXPECT_EQ(printed.text(), "*Sdif* Load Coded Predefinied Types, it can be incomplete (file not found)\n\n");
    check_built_in_types(f.get());
}

// Start-up runs once per process: each case in a child process of its own.
struct InitCase {
    const char* name;
    const char* environment;  // SDIFTYPES, "D/" standing for a folder of the case; null: unset
    std::vector<std::pair<std::string, std::string>> files;  // relative to the working folder
    // Passed to SdifLibraryInit as the name of the types file; null when the start-up is given no
    // name.
    const char* argument;
    // Compared exactly, except when the only expected tag is a syntax error: then the child
    // searches for one fixed message and this field is not used.
    const char* printed;
    std::vector<int> tags;
    // Matrix signatures that must be in the predefined file after start-up; the list below holds
    // those that must not be.
    std::vector<const char*> known;
    std::vector<const char*> unknown;
};

// Declares a single matrix type, so finding its signature afterwards tells which of several files
// was loaded.
std::string types_file(const char* matrix) {
    return std::string("SDIF\n1TYP\n{\n1MTD ") + matrix + " { a }\n}\nENDF\n";
}

// Records the tags of a child's reports and prints them as the default handler does.
std::vector<int> gChildTags;
int record_and_print(std::int32_t tag, std::int32_t level, const char* text, SdifFile* file, SdifErrorRecord* record,
                     const char* source, int line) {
    // The handler receives no context pointer, so the tags go to a global. Each child runs one
    // case, so the list starts out empty.
    gChildTags.push_back(tag);
    return SdifDefaultErrorPrinter(tag, level, text, file, record, source, line);
}

// Prepares folder, environment and handlers, starts the library, and compares the outcome. Failed
// gtest assertions in a child would not reach the parent, so differences are gathered in a string
// and turned into the exit code.
[[noreturn]] void initialise_in_child(const InitCase& c) {
    // A random suffix keeps the folders of different children apart.
    const fs::path dir = fs::temp_directory_path() / ("krv-sdif-start-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "D");
    for (const auto& [name, content] : c.files) std::ofstream(dir / name, std::ios::binary) << content;
    // The start-up looks for \"SdifTypes.STYP\" and \"given.STYP\" relative to the working folder,
    // so the change must come before SdifLibraryInit.
    fs::current_path(dir);
    if (c.environment) {
        std::string value = c.environment;
        // Only values starting with \"D/\" are made absolute: \"D/t.STYP\" becomes a path inside
        // the case's folder, while \"/nonexistent/t.STYP\" stays as it is.
        if (value.rfind("D/", 0) == 0) value = (dir / value).string();
        setenv("SDIFTYPES", value.c_str(), 1);
    } else {
        // Removes a value inherited from the surrounding environment, which would otherwise decide
        // the case.
        unsetenv("SDIFTYPES");
    }
    std::FILE* captured = std::tmpfile();
    // Stream and handlers are set before the start-up because its reports and notices are issued
    // during that call.
    SdifErrorStream = captured;
    SdifInstallErrorHandler(record_and_print);
    SdifInstallWarningHandler(record_and_print);
    SdifLibraryInit(c.argument);
    // If this second call did load, the missing file would add a tag and a notice, and both
    // comparisons below would fail.
    SdifLibraryInit("/nonexistent/second.STYP");  // once per process: nothing happens
    std::ostringstream problems;
    if (gChildTags != c.tags) problems << "reports differ; ";
    if (SdifPredefinedFile == nullptr) problems << "no predefined file; ";
    for (const char* s : c.known) {
        if (SdifPredefinedFile && !has_matrix_type(SdifPredefinedFile, s)) problems << s << " unknown; ";
    }
    for (const char* s : c.unknown) {
        if (SdifPredefinedFile && has_matrix_type(SdifPredefinedFile, s)) problems << s << " known; ";
    }
    const std::string printed = stream_contents(captured);
    // The ENDC case is recognised by its tags. Its message is only searched for within the output,
    // whereas the other cases must match the printed text in full.
    const bool endc = c.tags == std::vector<int>{SDIF_ERR_SYNTAX};
    if (endc ? printed.find("--> Syntax error: Attempt to read 'SDFC' failed\n") == std::string::npos
             : printed != c.printed) {
        problems << "printed: [" << printed << "]";
    }
    // Leaves the folder before deleting it, since it is still the working folder.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    std::fputs(problems.str().c_str(), stderr);
    std::fflush(stderr);
    // Ends at once without running static destructors or exit handlers, which is why stderr is
    // flushed explicitly above.
    std::_Exit(problems.str().empty() ? 0 : 1);
}

TEST(SdifLibraryInitDeathTest, TypesFileSearch) {
    // The threadsafe style runs the test binary anew for each child. A plain fork would inherit a
    // library that an earlier test had already started, and SdifLibraryInit would then do nothing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cases fix the order of the search: a name given to the start-up, then SDIFTYPES, then
    // SdifTypes.STYP in the working folder, then the built-in table. A file that opens but holds a
    // syntax error still counts as found, so \"1FQ0\" stays unknown there.
    const InitCase cases[] = {
        {"nothing configured", nullptr, {}, nullptr, "", {}, {"1FQ0", "1NVT", "EMJR"}, {}},
        {"a types file in the working folder",
         nullptr,
         {{"SdifTypes.STYP", types_file("XTST")}},
         nullptr,
         "",
         {},
         {"XTST"},
         {"1FQ0"}},
        {"SDIFTYPES naming a missing file",
         "/nonexistent/t.STYP",
         {},
         nullptr,
         "*Sdif* Warning 24:\n  SdifFile: (no sdiffile)--> File not found or permission denied: "
         "\"/nonexistent/t.STYP\"\n\n"
         "*Sdif* Load Coded Predefinied Types, it can be incomplete (file not found)\n\n",
         {SDIF_ERR_FILE_NOT_FOUND},
         {"1FQ0"},
         {}},
        {"SDIFTYPES is loaded as named, not a local file of its name",
         "D/t.STYP",
         {{"D/t.STYP", types_file("XONE")}, {"t.STYP", types_file("XTWO")}},
         nullptr,
         "",
         {},
         {"XONE"},
         {"XTWO", "1FQ0"}},
        {"SDIFTYPES wins over the working folder",
         "D/t.STYP",
         {{"D/t.STYP", types_file("XONE")}, {"SdifTypes.STYP", types_file("XTWO")}},
         nullptr,
         "",
         {},
         {"XONE"},
         {"XTWO"}},
        {"ENDC is a syntax error and ends the scan",
         nullptr,
         {{"SdifTypes.STYP", "SDIF\nENDC\n1TYP\n{\n1MTD XTST { a }\n}\n"}},
         nullptr,
         "",
         {SDIF_ERR_SYNTAX},
         {},
         {"XTST", "1FQ0"}},
        {"a name given to the start-up",
         "/nonexistent/t.STYP",
         {{"given.STYP", types_file("XGIV")}},
         "given.STYP",
         "",
         {},
         {"XGIV"},
         {"1FQ0"}},
    };
    for (const InitCase& c : cases) {
        // The empty pattern accepts whatever the child wrote to stderr; only the exit code
        // decides.
        EXPECT_EXIT(initialise_in_child(c), ::testing::ExitedWithCode(0), "") << c.name;
    }
}

}  // namespace
