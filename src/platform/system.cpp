#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

namespace krv::platform {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

FileKind file_kind(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
    if (S_ISREG(st.st_mode)) return FileKind::Regular;
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    if (S_ISFIFO(st.st_mode)) return FileKind::Fifo;
    return FileKind::Other;
}

bool is_directory(const std::string& path) { return file_kind(path) == FileKind::Directory; }

bool stream_is_fifo(std::FILE* stream) {
    struct stat st;
    if (!stream || ::fstat(::fileno(stream), &st) != 0) return true;
    return S_ISFIFO(st.st_mode);
}

std::string executable_path() {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return buffer;
}

double clock_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace krv::platform
