// Checks that assertions are compiled in: a false assertion, run in a child
// process, must end it with SIGABRT. Exits with 0 then, with 1 when the child
// ran on past it (NDEBUG was defined), with 2 when no child could be run.
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <csignal>
#include <cstdio>

int main() {
    pid_t child = fork();
    if (child == 0) {
        assert(child != 0 && "a false assertion, as expected here");
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::perror("fork or wait");
        return 2;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) {
        return 0;
    }
    std::fputs("a false assertion did not abort: assertions are compiled out (NDEBUG)\n", stderr);
    return 1;
}
