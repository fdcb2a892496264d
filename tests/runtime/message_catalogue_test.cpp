/*
 * Checks how message files are found, parsed and looked up. Each loading test writes small files
 * under temporary roots, points KRVADMIN at one of them, loads a catalogue and reads entries back.
 * The admin root is tried first and the share/krv directory near the program second. Lookups
 * through catalogue_message fall back to the key itself when there is no usable text, so callers
 * still get something to print.
 */
#include "runtime/message_catalogue.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using krvtest::CapturedErrors;
using krvtest::ScopedEnv;
using krvtest::TempDir;

namespace {

// The same relative path is used under either root, so a test picks the root just by choosing
// which directory it writes to.
const char* kRel = "english.messages/krv2.99/";

std::string categoryFile(const char* category) { return std::string(kRel) + "krv" + category + ".english.msg"; }

// A catalogue root with the given General file; `exeDir` has no catalogue beside it.
struct Fixture {
    TempDir admin;
    TempDir exe;
    // exeDir() names the bin directory, so a catalogue for the program belongs in share/krv next
    // to it, one level up.
    Fixture() { std::filesystem::create_directories(exe.path() / "bin"); }
    std::string exeDir() const { return (exe.path() / "bin").string(); }
};

TEST(MessageCatalogueTest, ParsesEntriesEscapesAndSplitLines) {
    Fixture fx;
    // A tilde ends a text, and a backslash before it keeps it as a character. The doubled
    // backslashes are C++ escapes: the file holds a\tb, which the loader turns into a tab. Blanks
    // after the equals sign and after the closing tilde are dropped, while a line break inside a
    // text is kept.
    fx.admin.write(categoryFile("General"),
                   "plain = hello~\n"
                   "esc = a\\tb\\~c~\n"
                   "nl = one\\ntwo\\\\three~\n"
                   "split\n=\nsecond line text~\n"
                   "multi =  line1\nline2~   \n");
    ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
    CapturedErrors errors;
    MessageCatalogue cat;
    cat.load(fx.exeDir(), "english");
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {{"plain", "hello"},         {"esc", "a\tb~c"},          {"nl", "one\ntwo\\three"},
                 {"split", "second line text"}, {"multi", "line1\nline2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The lookup gives null for an unknown key, so the test stops here before the pointer is
        // read.
        ASSERT_NE(cat.find(c.key), nullptr);
        EXPECT_EQ(*cat.find(c.key), c.text);
    }
    EXPECT_EQ(cat.find("missing"), nullptr);
}

TEST(MessageCatalogueTest, MalformedFilesAreFatal) {
    // A key runs up to the next blank, so "key=text~" is taken as one key. If another word
    // follows, the loader complains about the missing equals sign; if the file ends there, it
    // reports the early end instead.
    struct Case {
        const char* name;
        const char* content;
        std::string message;
    } cases[] = {
        {"no blank before =", "key=text~\nnext = x~\n",
         "Expected '=' delimeter after variable name \"key=text~\" when loading the message file "
         "</english.messages/krv2.99/krvGeneral.english.msg>.\n"},
        {"end of file after key", "key   \n  ", "ERROR: prematurely found end of file when loading in the message file.\n"},
        {"end of file after =", "key =  ", "ERROR: prematurely found end of file when loading in the message file.\n"},
        {"glued key then end", "key=text~ ", "ERROR: prematurely found end of file when loading in the message file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps one case's file from being seen by the next.
        Fixture fx;
        fx.admin.write(categoryFile("General"), c.content);
        ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
        CapturedErrors errors;
        MessageCatalogue cat;
        try {
            cat.load(fx.exeDir(), "english");
            FAIL() << "expected a fatal error";
        } catch (const krv_2_99_94::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(MessageCatalogueTest, LimitsCutWithoutOverrun) {
    Fixture fx;
    std::string longKey(400, 'k');
    std::string longText(20000, 'x');
    // The big entry follows the oversized key, so finding it also shows that the cut key does not
    // upset the reading of later entries.
    fx.admin.write(categoryFile("General"), longKey + " = short~\nbig = " + longText + "~\nopen = never ended");
    ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
    CapturedErrors errors;
    MessageCatalogue cat;
    cat.load(fx.exeDir(), "english");
    // The shortened key is the one stored, so the lookup uses the same cut.
    ASSERT_NE(cat.find(longKey.substr(0, MessageCatalogue::kMaxKey).c_str()), nullptr);
    ASSERT_NE(cat.find("big"), nullptr);
    EXPECT_EQ(cat.find("big")->size(), MessageCatalogue::kMaxText);
    EXPECT_EQ(cat.find("open"), nullptr);  // an unterminated text is dropped
}

TEST(MessageCatalogueTest, EmptyAdminRootFallsBackToExecutableRoot) {
    Fixture fx;  // admin root exists but holds nothing
    fx.exe.write(std::string("share/krv/") + categoryFile("General"), "from.exe = beside the program~");
    ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
    CapturedErrors errors;
    MessageCatalogue cat;
    cat.load(fx.exeDir(), "english");
    ASSERT_NE(cat.find("from.exe"), nullptr);
    EXPECT_EQ(*cat.find("from.exe"), "beside the program");
}

TEST(MessageCatalogueTest, AdminRootComesFirstAndDashMeansUnset) {
    Fixture fx;
    // Both roots define the same key with different texts, so the text found tells which root was
    // used.
    fx.admin.write(categoryFile("General"), "who = admin~");
    fx.exe.write(std::string("share/krv/") + categoryFile("General"), "who = exe~");
    {
        ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
        CapturedErrors errors;
        MessageCatalogue cat;
        cat.load(fx.exeDir(), "english");
        EXPECT_EQ(*cat.find("who"), "admin");
    }
    {
        // The admin file still exists, but with "-" its root is not used and the program's copy is
        // read.
        ScopedEnv env("KRVADMIN", "-");
        CapturedErrors errors;
        MessageCatalogue cat;
        cat.load(fx.exeDir(), "english");
        EXPECT_EQ(*cat.find("who"), "exe");
    }
}

TEST(MessageCatalogueTest, ExecutableRootTwoLevelsUp) {
    TempDir exe;
    exe.write(std::string("share/krv/") + categoryFile("General"), "x = y~");
    // Both directories have to exist for the .. steps in the expected paths to resolve.
    std::filesystem::create_directories(exe.path() / "a/bin");
    std::filesystem::create_directories(exe.path() / "bin");
    // One level above a/bin there is no share/krv, so the search goes up a second level. The ..
    // steps stay in the result, and a slash is added only where the given directory lacks one, as
    // the bin/ case shows.
    EXPECT_EQ(catalogue_executable_root((exe.path() / "a/bin").string(), "english"),
              (exe.path() / "a/bin").string() + "/../../share/krv");
    EXPECT_EQ(catalogue_executable_root((exe.path() / "bin/").string(), "english"),
              (exe.path() / "bin/").string() + "../share/krv");
}

TEST(MessageCatalogueTest, NoCatalogueAnywhereAnnouncesOnce) {
    Fixture fx;
    ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
    CapturedErrors errors;
    MessageCatalogue cat;
    cat.load(fx.exeDir(), "english");
    EXPECT_TRUE(cat.empty());
    std::string out = errors.text();
    const std::string first = "cannot open language file \"";
    ASSERT_NE(out.find(first), std::string::npos);
    // The second search starts one character past the first match, so it finds nothing only if the
    // notice was printed once.
    EXPECT_EQ(out.find(first, out.find(first) + 1), std::string::npos);
    EXPECT_NE(out.find("krvAiff.english.msg"), std::string::npos);
    EXPECT_NE(out.find("output will be cryptic - further missing message files will not be announced!!\n"),
              std::string::npos);
    // A lookup in an empty catalogue returns the key and prints nothing more.
    EXPECT_STREQ(catalogue_message(cat, "general:anything"), "general:anything");
    // The whole output is compared with the earlier copy, which catches even a single extra
    // character.
    EXPECT_EQ(errors.text(), out);
}

TEST(MessageCatalogueTest, MissingKeyPrintsNoticeWithTwentyCharacters) {
    Fixture fx;
    // The notice for an unknown key is itself a catalogue entry, so this file has to supply its
    // format.
    fx.admin.write(categoryFile("Message"), "message:nomessage = [missing %s]~");
    ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
    CapturedErrors errors;
    MessageCatalogue cat;
    cat.load(fx.exeDir(), "english");
    // Loading may already have printed notices about absent files, so only the output after this
    // point is compared.
    std::string before = errors.text();
    EXPECT_STREQ(catalogue_message(cat, "abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnopqrstuvwxyz");
    // The notice is cut to 20 of the 26 letters, a to t, while the returned key stays whole.
    EXPECT_EQ(errors.text().substr(before.size()), "[missing abcdefghijklmnopqrst]");
}

TEST(MessageCatalogueTest, TextWithForeignConversionsIsNotUsedAsFormat) {
    Fixture fx;
    // "general:changerrfile" is passed two strings; "horloge:allocerror" nothing.
    fx.admin.write(categoryFile("General"),
                   "general:changerrfile = bad %d and %s~\n"
                   "horloge:allocerror = needs %s~\n"
                   "general:bad_alloc = %s: out of %s~\n"
                   "not.in.table = free %d~\n");
    ScopedEnv env("KRVADMIN", fx.admin.path().c_str());
    CapturedErrors errors;
    MessageCatalogue cat;
    cat.load(fx.exeDir(), "english");
    // A %d where a string is passed would misread the argument, so the text is refused and the key
    // returned. The same goes for a %s where nothing is passed.
    EXPECT_STREQ(catalogue_message(cat, "general:changerrfile"), "general:changerrfile");
    EXPECT_STREQ(catalogue_message(cat, "horloge:allocerror"), "horloge:allocerror");
    // This text asks only for strings that the caller does pass, so it is returned as written.
    EXPECT_STREQ(catalogue_message(cat, "general:bad_alloc"), "%s: out of %s");
    // No argument list is known for this key, so its text is returned without a check.
    EXPECT_STREQ(catalogue_message(cat, "not.in.table"), "free %d");
}

TEST(LangMessagesTest, BuiltCatalogueIsFoundBesideTheProgram) {
    ScopedEnv env("KRVADMIN", nullptr);
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    // A failed lookup returns the key, so any other text proves that the catalogue was found and
    // loaded.
    EXPECT_STRNE(lang_getmessage("general:changerrfile"), "general:changerrfile");
}

}  // namespace
