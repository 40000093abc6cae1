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

// Whether two files are one object that holds data: the same device and
// inode, or two nodes of the same block device; never a character device (a
// terminal or /dev/null holds no data).
bool same_data_file(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode)) {
        return false;
    }
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev) {
        return true;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the output would destroy the input or mix with the console text.
bool clashes(const struct stat& out, const struct stat& in, const struct stat* console) {
    return same_data_file(out, in) || (console != nullptr && same_data_file(out, *console));
}

}  // namespace

bool platform_start() {
    bool ready = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor is this one, as the lower ones are open.
            int null_fd = open_retrying("/dev/null", O_RDWR, 0);
            if (null_fd < 0) {
                ready = false;
            } else if (null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
    // A write to a pipe whose reader has gone, or past the file-size limit, is
    // reported as a failed write, instead of ending the process without a
    // result line.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return ready;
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
    struct stat in_st;
    struct stat console_st;
    if (fstat(input_fd, &in_st) != 0) {
        return -1;
    }
    const struct stat* console = fstat(STDOUT_FILENO, &console_st) == 0 ? &console_st : nullptr;

    // A FIFO is opened for writing only: a read end of our own would keep a
    // write from ever failing once the reader has gone. It is checked before
    // the open, which waits for a reader.
    struct stat path_st;
    bool fifo = stat(path, &path_st) == 0 && S_ISFIFO(path_st.st_mode);
    if (fifo && clashes(path_st, in_st, console)) {
        return -1;
    }
    // Not truncated on open: the output may turn out to be the input itself.
    int flags = fifo ? O_WRONLY : O_RDWR | O_CREAT;
    int fd = open_retrying(path, flags | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // A FIFO put in the file's place after the check above is refused too.
    struct stat out_st;
    bool refused = fstat(fd, &out_st) != 0 || clashes(out_st, in_st, console) || (!fifo && S_ISFIFO(out_st.st_mode));
    if (refused || !platform_shorten(fd, 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

void platform_close(int fd) {
    close(fd);
}
