/*
 * Wraps POSIX and C library calls for the environment, file status, stream positions, the
 * program's location, clocks and scratch files. Failures come back as values, such as an empty
 * optional, -1 or an error number. The search for the program and the choice of the scratch folder
 * both read their variables through get_env.
 */
#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace krv::platform {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied, so the result does not depend on later changes to the environment.
    return std::string(value);
}

FileKind file_kind(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link has its target's kind; a dangling link, like any
    // other failure, counts as Missing.
    if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
    if (S_ISREG(st.st_mode)) return FileKind::Regular;
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    if (S_ISFIFO(st.st_mode)) return FileKind::Fifo;
    return FileKind::Other;
}

bool is_directory(const std::string& path) { return file_kind(path) == FileKind::Directory; }

bool stream_is_fifo(std::FILE* stream) {
    struct stat st;
    // A null stream is also reported as a pipe.
    if (!stream || ::fstat(::fileno(stream), &st) != 0) return true;
    return S_ISFIFO(st.st_mode);
}

int64_t stream_tell(std::FILE* stream) {
    if (!stream) return -1;
    const off_t offset = ::ftello(stream);
    return offset < 0 ? -1 : int64_t(offset);
}

bool stream_seek(std::FILE* stream, int64_t offset) {
    if (!stream || offset < 0) return false;
    return ::fseeko(stream, off_t(offset), SEEK_SET) == 0;
}

std::string executable_path() {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return {};
    // readlink adds no terminator; the buffer has one byte more than it may fill.
    buffer[n] = '\0';
    return buffer;
}

namespace {

// "./x", "../x", "/x", "\\x" and a drive letter "C:x" are used as they are.
bool is_explicit(const std::string& path) {
    return path.rfind("./", 0) == 0 || path.rfind("../", 0) == 0 ||
           (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

// Tests the owner's execute bit in the mode, not whether this process may run the file.
bool is_owner_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The first entry + "/" + name of the list that names an executable file.
std::optional<std::string> search_list(const char* variable, char separator, const std::string& name) {
    std::optional<std::string> list = get_env(variable);
    if (!list) return std::nullopt;
    size_t begin = 0;
    while (true) {
        size_t end = list->find(separator, begin);
        // With "/a:/b" and the name "x" the candidates are "/a/x" and then "/b/x".
        std::string candidate =
            list->substr(begin, end == std::string::npos ? std::string::npos : end - begin) + "/" + name;
        if (is_owner_executable_file(candidate)) return candidate;
        if (end == std::string::npos) return std::nullopt;
        begin = end + 1;
    }
}

}  // namespace

bool find_executable_dir(const char* programPath, std::string& dir) {
    dir.clear();
    if (!programPath) return false;
    dir = programPath;
    // A relative name such as "bin/prog" is not explicit, so it goes through the search too; if
    // nothing is found it stays as typed.
    if (!is_explicit(dir)) {
        std::optional<std::string> found = search_list("PATH", ':', dir);
        if (!found) found = search_list("path", ';', dir);
        if (found) dir = *found;
    }
    size_t cut = dir.find_last_of("/\\");
    // Keeps the separator: "/opt/x/prog" becomes "/opt/x/". A plain "prog" found nowhere is erased
    // whole, and the result is still true.
    dir.erase(cut == std::string::npos ? 0 : cut + 1);
    return true;
}

double clock_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ScratchFile create_scratch_file() {
    ScratchFile file;
    std::string folder = "/tmp";
    // A variable that is set wins even when its folder cannot be used: mkstemp then fails, and the
    // next choice is not tried.
    if (auto temp = get_env("TEMP")) folder = *temp;
    else if (auto tmpdir = get_env("TMPDIR")) folder = *tmpdir;
    std::string name = folder + "/krv_scratch_XXXXXX";
    // mkstemp replaces the six X characters in place, so from here on name is the real path that
    // unlink needs.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        file.error = errno;
        return file;
    }
    file.stream = ::fdopen(fd, "w+b");
    if (!file.stream) {
        // Saved first, because close and unlink may change errno.
        file.error = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return file;
    }
    // The open stream stays usable after the unlink; the system frees the file once it is closed.
    if (::unlink(name.c_str()) != 0) file.keptName = name;
    return file;
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    char buffer[64] = {};
    if (!::ctime_r(&now, buffer)) return "\n";
    return buffer;
}

}  // namespace krv::platform
