// Scratch files of the run and the local-time text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "platform/system.h"

namespace {

struct Folder {
    std::filesystem::path path;
    Folder() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer;
        // path takes its own copy before pattern is destroyed.
        std::string pattern = (std::filesystem::temp_directory_path() / "krvscratch-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
    bool empty() const { return std::filesystem::is_empty(path); }
};

// Sets TEMP and TMPDIR for a test and puts them back afterwards.
struct Env {
    Env(const char* temp, const char* tmpdir) {
        // The order here fixes the indices the destructor uses: saved[0] is TEMP, saved[1] is
        // TMPDIR. Both are read before either is changed.
        for (const char* name : {"TEMP", "TMPDIR"}) {
            const char* old = std::getenv(name);
            // Copies the text, because a pointer from getenv may not outlive a later setenv.
            // nullopt records a variable that was unset, which is not the same as one set to "".
            saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
        }
        set("TEMP", temp);
        set("TMPDIR", tmpdir);
    }
    ~Env() {
        set("TEMP", saved[0] ? saved[0]->c_str() : nullptr);
        set("TMPDIR", saved[1] ? saved[1]->c_str() : nullptr);
    }
    static void set(const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    std::vector<std::optional<std::string>> saved;
};

TEST(ScratchFileTest, IsMadeInTheTempFolderAndLeavesNoName) {
    Folder temp, tmpdir;
    // The first round sets both variables, the second leaves only TMPDIR.
    for (bool withTemp : {true, false}) {
        Env env(withTemp ? temp.path.c_str() : nullptr, tmpdir.path.c_str());
        krv::platform::ScratchFile file = krv::platform::create_scratch_file();
        ASSERT_NE(file.stream, nullptr);
        EXPECT_TRUE(file.keptName.empty());
        // Usable for writing and reading back, and already gone from the folder.
        const float values[3] = {1.5f, -2.0f, 0.25f};
        ASSERT_EQ(std::fwrite(values, sizeof(float), 3, file.stream), 3u);
        std::rewind(file.stream);
        float back[3] = {};
        ASSERT_EQ(std::fread(back, sizeof(float), 3, file.stream), 3u);
        EXPECT_EQ(back[2], 0.25f);
        // Looked at while the stream is still open: the data can be read back although neither
        // folder lists a file.
        EXPECT_TRUE(temp.empty());
        EXPECT_TRUE(tmpdir.empty());
        std::fclose(file.stream);
    }
}

TEST(ScratchFileTest, AMissingFolderGivesTheSystemError) {
    Env env("/nonexistent-krv-folder", nullptr);
    krv::platform::ScratchFile file = krv::platform::create_scratch_file();
    EXPECT_EQ(file.stream, nullptr);
    EXPECT_EQ(file.error, ENOENT);
}

TEST(LocalTimeTest, HasTheCtimeLayout) {
    const std::string text = krv::platform::local_time_text();
    // regex_match must cover the whole text, so the final newline is required too. The day may be
    // padded with a space, as in " 3".
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n)")))
        << text;
}

}  // namespace
