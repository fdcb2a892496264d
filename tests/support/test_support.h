// Helpers shared by the unit tests: temporary folders and capture of the error stream.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace krvtest
