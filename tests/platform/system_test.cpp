/*
 * Checks the platform layer against the running system: file kinds, stream positions, environment
 * variables, the program's own path, the clock, interrupts and the search for a program's folder.
 * Tests that need files make them in a TempFolder, whose destructor removes the whole tree.
 * Environment variables belong to the whole process, so the tests that change them clear them or
 * put them back before they end.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/interrupt.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// The platform tests link the platform layer alone, so they keep their own small fixtures.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "krvplat-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

TEST(FileKindTest, RecognisesKinds) {
    TempFolder dir;
    auto file = dir.path / "a.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its kind is asked for.
    std::ofstream(file) << "x";
    std::string fifo = (dir.path / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(krv::platform::file_kind(file.string()), krv::platform::FileKind::Regular);
    EXPECT_EQ(krv::platform::file_kind(dir.path.string()), krv::platform::FileKind::Directory);
    EXPECT_EQ(krv::platform::file_kind(fifo), krv::platform::FileKind::Fifo);
    EXPECT_EQ(krv::platform::file_kind((dir.path / "none").string()), krv::platform::FileKind::Missing);
}

TEST(StreamPositionTest, TellsAndSeeksByteOffsets) {
    TempFolder dir;
    auto file = dir.path / "lines.txt";
    // Six bytes, with each newline counted as one: offset 1 is 'b' and offset 3 is 'c'.
    std::ofstream(file, std::ios::binary) << "ab\ncd\n";
    std::FILE* f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(krv::platform::stream_tell(f), 0);
    std::fgetc(f);
    std::fgetc(f);
    std::fgetc(f);
    EXPECT_EQ(krv::platform::stream_tell(f), 3);
    // Going to offset 1 and reading 'b' leaves the position at 2, the value that must survive the
    // refused seek below.
    EXPECT_TRUE(krv::platform::stream_seek(f, 1));
    EXPECT_EQ(std::fgetc(f), 'b');
    EXPECT_FALSE(krv::platform::stream_seek(f, -1));
    EXPECT_EQ(krv::platform::stream_tell(f), 2);  // a refused seek leaves the position
    std::fclose(f);
    EXPECT_EQ(krv::platform::stream_tell(nullptr), -1);
    EXPECT_FALSE(krv::platform::stream_seek(nullptr, 0));

    // A pipe has no position to go back to.
    std::string fifo = (dir.path / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::FILE* pipe = std::fopen(fifo.c_str(), "r+");  // read-write: opening does not wait for a writer
    ASSERT_NE(pipe, nullptr);
    EXPECT_TRUE(krv::platform::stream_is_fifo(pipe));
    EXPECT_EQ(krv::platform::stream_tell(pipe), -1);
    EXPECT_FALSE(krv::platform::stream_seek(pipe, 0));
    std::fclose(pipe);
}

TEST(EnvTest, SetAndUnset) {
    setenv("KRV_TEST_VARIABLE", "value", 1);
    EXPECT_EQ(krv::platform::get_env("KRV_TEST_VARIABLE").value_or(""), "value");
    unsetenv("KRV_TEST_VARIABLE");
    EXPECT_FALSE(krv::platform::get_env("KRV_TEST_VARIABLE").has_value());
}

TEST(ExecutablePathTest, IsThisTestProgram) {
    std::string path = krv::platform::executable_path();
    // Ties the test to the name of its binary: renaming the test program means changing this text
    // too.
    EXPECT_NE(path.find("krv_platform_tests"), std::string::npos);
}

TEST(ClockTest, IsMonotonic) {
    double a = krv::platform::clock_seconds();
    double b = krv::platform::clock_seconds();
    EXPECT_LE(a, b);
}

// The handler is installed in a child process, so that this process keeps its own.
TEST(InterruptTest, FirstInterruptIsCountedSecondEndsTheProcessWithStatusZero) {
    // The statement runs in a child process, and each way out has its own status: 3 if the first
    // interrupt was not counted as one, 4 if the second one did not end the process. Only status 0
    // passes.
    EXPECT_EXIT(
        {
            krv::platform::install_interrupt_handler();
            raise(SIGINT);
            if (krv::platform::interrupt_count() != 1) _exit(3);
            raise(SIGINT);
            _exit(4);  // not reached
        },
        ::testing::ExitedWithCode(0), "");
}

// One search: a null variable is unset for the case, and an empty expected text means that no
// folder was found.
struct ExecutableDirCase {
    const char* program;  // "T" stands for the temporary folder
    const char* pathVariable;
    const char* lowerPathVariable;
    bool makeExecutable;
    const char* expected;
};

TEST(FindExecutableDirTest, FromThePathOrTheSearchLists) {
    TempFolder dir;
    const std::string t = dir.path.string();
    const std::string program = (dir.path / "korvane").string();
    std::ofstream(program) << "#!/bin/sh\n";
    auto expand = [&t](const char* text) {
        std::string s = text ? text : "";
        // Moving on by t.size() skips the text just inserted, so a 'T' inside the folder's own
        // name is not expanded again, which could otherwise go on without end.
        for (size_t at = 0; (at = s.find('T', at)) != std::string::npos; at += t.size()) s.replace(at, 1, t);
        return s;
    };
    // A name with a slash or backslash gives its own text up to and including the last separator,
    // and the lists do not count: "/usr/bin/korvane" gives "/usr/bin/" though T holds an
    // executable of that name. A bare name is looked up in PATH, split at colons, then in path,
    // split at semicolons, so "x;T" gives "T/" from its second entry.
    const ExecutableDirCase cases[] = {
        {"./bin/korvane", "/nonexistent", nullptr, true, "./bin/"},
        {"korvane", "/nonexistent:T", nullptr, true, "T/"},
        {"korvane", "/nonexistent:T", nullptr, false, ""},
        {"korvane", "/nonexistent", "x;T", true, "T/"},
        {"korvane", nullptr, "T", true, "T/"},
        {"bin\\k.exe", "/nonexistent", nullptr, true, "bin\\"},
        {"/usr/bin/korvane", "T", nullptr, true, "/usr/bin/"},
        {"../korvane", "T", nullptr, true, "../"},
    };
    const char* oldPath = std::getenv("PATH");
    // Copied now, since the setenv calls in the loop may invalidate the pointer from getenv.
    const std::string savedPath = oldPath ? oldPath : "";
    for (const ExecutableDirCase& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " PATH=" + (c.pathVariable ? c.pathVariable : "(unset)") +
                     " path=" + (c.lowerPathVariable ? c.lowerPathVariable : "(unset)"));
        // The cases share one file, so each sets the mode it needs rather than inheriting the last
        // one.
        chmod(program.c_str(), c.makeExecutable ? 0755 : 0644);
        if (c.pathVariable) setenv("PATH", expand(c.pathVariable).c_str(), 1);
        else unsetenv("PATH");
        if (c.lowerPathVariable) setenv("path", expand(c.lowerPathVariable).c_str(), 1);
        else unsetenv("path");
        // A value that no case expects shows that the result is overwritten even when nothing is
        // found; that case still returns true with an empty text.
        std::string found = "stale";
        EXPECT_TRUE(krv::platform::find_executable_dir(c.program, found));
        EXPECT_EQ(found, expand(c.expected));
    }
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("path");
    std::string found = "stale";
    // Only a null program makes the call return false, and the old text is cleared all the same.
    EXPECT_FALSE(krv::platform::find_executable_dir(nullptr, found));
    EXPECT_EQ(found, "");
}

}  // namespace
