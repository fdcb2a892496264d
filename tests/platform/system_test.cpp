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
    std::ofstream(file) << "x";
    std::string fifo = (dir.path / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(krv::platform::file_kind(file.string()), krv::platform::FileKind::Regular);
    EXPECT_EQ(krv::platform::file_kind(dir.path.string()), krv::platform::FileKind::Directory);
    EXPECT_EQ(krv::platform::file_kind(fifo), krv::platform::FileKind::Fifo);
    EXPECT_EQ(krv::platform::file_kind((dir.path / "none").string()), krv::platform::FileKind::Missing);
}

TEST(EnvTest, SetAndUnset) {
    setenv("KRV_TEST_VARIABLE", "value", 1);
    EXPECT_EQ(krv::platform::get_env("KRV_TEST_VARIABLE").value_or(""), "value");
    unsetenv("KRV_TEST_VARIABLE");
    EXPECT_FALSE(krv::platform::get_env("KRV_TEST_VARIABLE").has_value());
}

TEST(ExecutablePathTest, IsThisTestProgram) {
    std::string path = krv::platform::executable_path();
    EXPECT_NE(path.find("krv_platform_tests"), std::string::npos);
}

TEST(ClockTest, IsMonotonic) {
    double a = krv::platform::clock_seconds();
    double b = krv::platform::clock_seconds();
    EXPECT_LE(a, b);
}

std::atomic<int> gFirstCalls{0};
void onFirst() { gFirstCalls++; }

TEST(InterruptTest, FirstInterruptCallsBackSecondEndsWithStatusZero) {
    krv::platform::install_interrupt_handler(onFirst);
    raise(SIGINT);
    EXPECT_EQ(gFirstCalls.load(), 1);
    EXPECT_EQ(krv::platform::interrupt_count(), 1);
    EXPECT_EXIT(raise(SIGINT), ::testing::ExitedWithCode(0), "");
}

}  // namespace
