#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "driver/outcallbacks.h"

namespace krvtest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "krvtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = mPath / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

CapturedErrors::CapturedErrors() : mFile((mDir.path() / "errors.log").string()) {
    install_output_callbacks(true);
    set_error_stream(mFile.c_str());
}

CapturedErrors::~CapturedErrors() { set_error_stream("stderr"); }

std::string CapturedErrors::text() const {
    std::fflush(error_stream());
    return read_file(mFile);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name) {
    const char* old = std::getenv(name);
    mHadValue = old != nullptr;
    if (old) mOldValue = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (mHadValue) setenv(mName.c_str(), mOldValue.c_str(), 1);
    else unsetenv(mName.c_str());
}

}  // namespace krvtest
