// Helpers shared by the unit tests: temporary folders and capture of the error stream.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krvtest {

// A fresh folder under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }
    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path mPath;
};

// Redirects the program's error stream to a file for the lifetime of the object.
class CapturedErrors {
public:
    CapturedErrors();
    ~CapturedErrors();
    // Everything printed so far.
    std::string text() const;

private:
    TempDir mDir;
    std::string mFile;
};

std::string read_file(const std::filesystem::path& path);

// Loads the catalogue that the build placed beside the program (once per process).
void load_built_catalogue();

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string mName;
    bool mHadValue;
    std::string mOldValue;
};

// A program run in a child process, with its output captured.
struct RunResult {
    int status = -1;  // the exit status as the shell sees it; 128 + n for signal n
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables to set (a value) or to remove (no value) in the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::filesystem::path workingDir;  // empty: the current folder
    // Address-space limit of the child in bytes, 0 for none: a run that grows without end fails
    // there instead of taking the machine's memory. Not applied in sanitizer builds.
    size_t memoryLimit = 0;
};

// Runs args[0] with the arguments that follow; a name without '/' is looked up in the PATH
// of the child's environment.
RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {});

// The lines of a module printout, without blank lines, leading blanks and the padding before each ':'.
std::vector<std::string> printout_lines(const std::string& text);

}  // namespace krvtest
