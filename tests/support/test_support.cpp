/*
 * Gives tests a disposable folder, a captured error stream, temporary environment values and a way
 * to run a program as a child process. The first three undo their effect in their destructors, so
 * a test that leaves early still restores the state. Error stream and environment belong to the
 * whole process, so overlapping guards must end in reverse order. A program run collects its
 * output in files in its own temporary folder and copies them into the result before that folder
 * goes.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace krvtest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "krvtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    mPath = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = mPath / relative;
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void load_built_catalogue() { lang_loadmessages(KRV_BINARY_DIR "/bin/", "english"); }

CapturedErrors::CapturedErrors() : mFile((mDir.path() / "errors.log").string()) {
    install_output_callbacks(true);
    set_error_stream(mFile.c_str());
}

// Runs before the members are destroyed, so the stream has left the log file by then.
CapturedErrors::~CapturedErrors() { set_error_stream("stderr"); }

std::string CapturedErrors::text() const {
    // Text still in the stdio buffer would be missing from the file read next.
    std::fflush(error_stream());
    return read_file(mFile);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name) {
    const char* old = std::getenv(name);
    // Tells an unset variable from one set to an empty value, so the destructor restores either
    // exactly.
    mHadValue = old != nullptr;
    if (old) mOldValue = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (mHadValue) setenv(mName.c_str(), mOldValue.c_str(), 1);
    else unsetenv(mName.c_str());
}

namespace {
// Sanitizers reserve far more address space than they use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
}  // namespace

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options) {
    TempDir dir;
    // Files rather than pipes: the parent reads only after the child has ended, and a full pipe
    // would block the child for good.
    const std::string outFile = (dir.path() / "out").string(), errFile = (dir.path() / "err").string();
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start a child process");
    if (child == 0) {
        // Set before execvp, so a PATH given here also governs the search for the program. Entries
        // without a value are removed.
        for (const auto& [name, value] : options.env) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves with _exit, which skips the exit handlers and stdio buffers copied from
        // the test process. Status 126 means the setup failed, 127 that the program could not be
        // started.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        // Relative paths in args, the program's included, are resolved from this folder.
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
        if (options.memoryLimit > 0 && !kSanitized) {
            const rlimit limit{options.memoryLimit, options.memoryLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; only other errors mean that the child is lost.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("lost the child process");
    RunResult result;
    // Without WUNTRACED a child that did not exit was ended by a signal: signal 11 gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(outFile);
    result.err = read_file(errFile);
    return result;
}

// Makes lines independent of column padding: "  Rate   : 44100" becomes "Rate: 44100". Only spaces
// before the first colon and at the start go; those after the colon stay.
std::vector<std::string> printout_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t label = colon;
            while (label > 0 && line[label - 1] == ' ') --label;
            line = line.substr(0, label) + line.substr(colon);
        }
        // For a line of spaces the search gives npos, which erases all of it, so blank lines are
        // dropped.
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace krvtest
