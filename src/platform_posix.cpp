// Files and process set-up on POSIX systems.
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.hpp"

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

}  // namespace

void platform_start() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor is this one, as the lower ones are open.
            int null_fd = open_retrying("/dev/null", O_RDWR, 0);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
    // A write to a pipe whose reader has gone is reported as a failed write,
    // instead of ending the process without a result line.
    std::signal(SIGPIPE, SIG_IGN);
}

int platform_open_input(const char* path) {
    int fd = open_retrying(path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int platform_open_output(const char* path, int input_fd) {
    // Not truncated on open: the output may turn out to be the input itself.
    int fd = open_retrying(path, O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat out_st;
    struct stat in_st;
    if (fstat(fd, &out_st) != 0 || fstat(input_fd, &in_st) != 0 ||
        (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino)) {
        close(fd);
        return -1;
    }
    if (S_ISREG(out_st.st_mode) && out_st.st_size > 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void platform_close(int fd) {
    close(fd);
}
