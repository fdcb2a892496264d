// Runs a command and prints what it cost: CPU seconds (user + system), wall seconds, peak resident
// memory. The command's own output goes to LOG (default /dev/null); the exit status is the command's.
//   krv_runtime [--log LOG] -- COMMAND [ARGS...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string log = "/dev/null";
    int first = 1;
    if (first + 1 < argc && std::strcmp(argv[first], "--log") == 0) {
        log = argv[first + 1];
        first += 2;
    }
    if (first >= argc || std::strcmp(argv[first], "--") != 0 || first + 1 >= argc) {
        std::fprintf(stderr, "usage: krv_runtime [--log LOG] -- COMMAND [ARGS...]\n");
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
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("krv_runtime: wait4");
        return 2;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("cpu=%.3f wall=%.3f maxrss_kb=%ld status=%d\n", cpu, wall, usage.ru_maxrss, code);
    return code;
}
