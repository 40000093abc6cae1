// Runs a command and prints "WALL CPU MAXRSS STATUS SELF": wall and CPU (user +
// system) seconds and peak resident memory in KiB, from wait4 (the command's
// and those of the processes it waited for), and SELF, the CPU seconds of the
// command's own process alone (from /proc, read while it is a zombie; in
// clock ticks). A small process of its own, so that the child's figures are
// not inflated by a large parent.
//   run_measured [-o FILE] COMMAND [ARG...]   (standard output to FILE, else /dev/null)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    int first = 1;
    const char* out = "/dev/null";
    if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
        out = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: run_measured [-o FILE] COMMAND [ARG...]\n");
        return 2;
    }
    timespec start;
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || dup2(fd, 1) < 0) {
            _exit(127);
        }
        close(fd);
        execvp(argv[first], argv + first);
        _exit(127);
    }
    // The command's own CPU time, while it is a zombie: utime and stime, the
    // 14th and 15th fields of /proc/PID/stat, after the parenthesized name.
    double self = -1;
    siginfo_t info;
    if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
        std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        std::size_t close_paren = text.rfind(')');
        if (close_paren != std::string::npos) {
            std::istringstream fields(text.substr(close_paren + 2));
            std::string field;
            long long ticks = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i >= 14) {
                    ticks += std::stoll(field);
                }
            }
            self = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    int status = 0;
    rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        std::perror("run_measured");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double wall =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%.6f %.6f %ld %d %.2f\n", wall, cpu, usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), self);
    return 0;
}
