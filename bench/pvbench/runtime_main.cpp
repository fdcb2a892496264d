// Runs a command and prints what it cost: CPU seconds (user + system), wall seconds, peak resident
// memory, and how often its threads went to sleep (voluntary context switches). The command's own
// output goes to LOG (default /dev/null); the exit status is the command's.
//   krv_runtime [--log LOG] [--threads] -- COMMAND [ARGS...]
// --threads also prints each thread's CPU seconds, larger first ("threads=0.52,0.38"), read from
// /proc every millisecond while the command runs (a thread's last millisecond may be missed).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// CPU seconds of every thread of the process, by thread id (first field of schedstat: time on a
// processor in nanoseconds).
void sample_threads(pid_t pid, std::map<std::string, double>& seconds) {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(entry.path() / "schedstat");
        double nanoseconds = 0;
        if (in >> nanoseconds) seconds[entry.path().filename().string()] = nanoseconds * 1e-9;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string log = "/dev/null";
    bool threads = false;
    int first = 1;
    for (;;) {
        if (first + 1 < argc && std::strcmp(argv[first], "--log") == 0) {
            log = argv[first + 1];
            first += 2;
        } else if (first < argc && std::strcmp(argv[first], "--threads") == 0) {
            threads = true;
            ++first;
        } else {
            break;
        }
    }
    if (first >= argc || std::strcmp(argv[first], "--") != 0 || first + 1 >= argc) {
        std::fprintf(stderr, "usage: krv_runtime [--log LOG] [--threads] -- COMMAND [ARGS...]\n");
        return 2;
    }
    char** command = argv + first + 1;

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("krv_runtime: fork");
        return 2;
    }
    if (child == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        execvp(command[0], command);
        std::fprintf(stderr, "krv_runtime: cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    std::map<std::string, double> threadSeconds;
    for (;;) {
        const pid_t done = wait4(child, &status, threads ? WNOHANG : 0, &usage);
        if (done < 0) {
            std::perror("krv_runtime: wait4");
            return 2;
        }
        if (done == child) break;
        sample_threads(child, threadSeconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("cpu=%.3f wall=%.3f maxrss_kb=%ld status=%d sleeps=%ld", cpu, wall, usage.ru_maxrss, code,
                usage.ru_nvcsw);
    if (threads) {
        std::vector<double> perThread;
        for (const auto& [id, seconds] : threadSeconds) perThread.push_back(seconds);
        std::sort(perThread.begin(), perThread.end(), std::greater<>());
        std::printf(" threads=");
        for (size_t t = 0; t < perThread.size(); ++t) std::printf("%s%.3f", t ? "," : "", perThread[t]);
    }
    std::printf("\n");
    return code;
}
