// What the fuzz programs share: the input as a file in the folder TMPDIR names (removed after
// each input), and the failures that count as a clean refusal.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace krvfuzz {

inline std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// The bytes as a file of their own; the name ends with `suffix` (sound files are told by it).
class InputFile {
public:
    InputFile(const uint8_t* data, size_t size, const char* suffix = "") {
        const std::string s = suffix;
        mPath = temp_folder() + "/krvfuzzXXXXXX" + s;
        const int fd = mkstemps(mPath.data(), int(s.size()));
        if (fd < 0) std::abort();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) std::abort();
            done += size_t(n);
        }
        ::close(fd);
    }
    ~InputFile() { std::remove(mPath.c_str()); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const char* path() const { return mPath.c_str(); }

private:
    std::string mPath;
};

// A fresh folder, removed with everything in it.
class InputFolder {
public:
    InputFolder() {
        mPath = temp_folder() + "/krvfuzzXXXXXX";
        if (!mkdtemp(mPath.data())) std::abort();
    }
    ~InputFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    InputFolder(const InputFolder&) = delete;
    InputFolder& operator=(const InputFolder&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace krvfuzz
