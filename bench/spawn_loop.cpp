// The least a batch of korvandel runs can cost: reads NUL-terminated paths
// below SRC from standard input and, N at a time, starts korvandel directly
// (posix_spawn, no shell) on SRC/p/x.rec with DST/p/x.dat as its output and
// DST/p/x.log as its standard output, making each output folder first. It
// keeps no report and prints no summary; it exits 0 when every run ended with
// 0, else 1, and 2 on a usage or system error.
//   spawn_loop -j N KORVANDEL SRC DST < PATHS
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

// mkdir -p of folder, which lies below an existing folder.
bool make_folders(const std::string& folder) {
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) {
        return true;
    }
    std::size_t slash = folder.rfind('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0) {
        return false;
    }
    return make_folders(folder.substr(0, slash)) && (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST);
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long jobs = argc == 6 ? std::strtol(argv[2], &end, 10) : 0;
    if (argc != 6 || std::strcmp(argv[1], "-j") != 0 || *end != '\0' || jobs < 1 || jobs > 1024) {
        std::fprintf(stderr, "usage: spawn_loop -j N KORVANDEL SRC DST < PATHS\n");
        return 2;
    }
    const std::string tool = argv[3];
    const std::string src = argv[4];
    const std::string dst = argv[5];
    std::string paths((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

    long running = 0;
    bool all_ok = true;
    auto reap = [&]() {
        int status = 0;
        if (wait(&status) < 0) {
            std::perror("spawn_loop: wait");
            std::exit(2);
        }
        --running;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            all_ok = false;
        }
    };
    std::string made;  // the output folder made last
    std::size_t at = 0;
    while (at < paths.size()) {
        std::size_t end = paths.find('\0', at);
        if (end == std::string::npos) {
            end = paths.size();
        }
        std::string rel = paths.substr(at, end - at);
        at = end + 1;
        if (rel.size() < 4) {
            continue;
        }
        std::string stem = dst + "/" + rel.substr(0, rel.size() - 4);
        std::string folder = stem.substr(0, stem.rfind('/'));
        if (folder != made) {
            if (!make_folders(folder)) {
                std::perror(folder.c_str());
                return 2;
            }
            made = folder;
        }
        std::string input = src;
        input += '/';
        input += rel;
        std::string output = stem + ".dat";
        std::string log = stem + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        char* child_argv[] = {const_cast<char*>(tool.c_str()), input.data(), output.data(), nullptr};
        pid_t pid = 0;
        int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, child_argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            std::fprintf(stderr, "spawn_loop: %s: %s\n", tool.c_str(), std::strerror(rc));
            return 2;
        }
        if (++running == jobs) {
            reap();
        }
    }
    while (running > 0) {
        reap();
    }
    return all_ok ? 0 : 1;
}
