// Files and process set-up on POSIX systems.
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#endif

#include "platform.hpp"
#include "posix_retry.hpp"

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
    return retry_interrupted([&] { return open(path, flags, mode); });
}

// A file as the guards compare it: its status and, for a loop device, the
// device and inode of the file that holds its data.
struct FileId {
    struct stat st;
    bool backed;
    dev_t backing_dev;
    ino_t backing_ino;
};

// Identifies an open file. Returns false when its status cannot be had.
bool identify(int fd, FileId* id) {
    id->backed = false;
    if (fstat(fd, &id->st) != 0) {
        return false;
    }
#ifdef __linux__
    loop_info64 loop;
    if (S_ISBLK(id->st.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        id->backed = true;
        id->backing_dev = static_cast<dev_t>(loop.lo_device);
        id->backing_ino = static_cast<ino_t>(loop.lo_inode);
    }
#endif
    return true;
}

bool is_backed_by(const FileId& loop, const struct stat& file) {
    return loop.backed && loop.backing_dev == file.st_dev && loop.backing_ino == file.st_ino;
}

// Whether two files are one object that holds data: the same device and
// inode, two nodes of the same block device, a loop device and the file that
// holds its data, or two loop devices over one file; never a character
// device (a terminal or /dev/null holds no data).
bool same_data_file(const FileId& a, const FileId& b) {
    if (S_ISCHR(a.st.st_mode) || S_ISCHR(b.st.st_mode)) {
        return false;
    }
    if (S_ISBLK(a.st.st_mode) && S_ISBLK(b.st.st_mode) && a.st.st_rdev == b.st.st_rdev) {
        return true;
    }
    if (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino) {
        return true;
    }
    if (is_backed_by(a, b.st) || is_backed_by(b, a.st)) {
        return true;
    }
    return a.backed && b.backed && a.backing_dev == b.backing_dev && a.backing_ino == b.backing_ino;
}

// What the output must not be: the input, which it would destroy; the file
// or pipe standard output goes to, where it would mix with the console text;
// and the pipe or FIFO standard input reads, whose read end the process holds
// itself, so that a write into it could block for ever.
struct Guarded {
    FileId input;
    bool has_console;
    FileId console;
    bool has_reader;
    FileId reader;
};

bool clashes(const FileId& out, const Guarded& g) {
    return same_data_file(out, g.input) || (g.has_console && same_data_file(out, g.console)) ||
           (g.has_reader && same_data_file(out, g.reader));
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
    Guarded g;
    if (!identify(input_fd, &g.input)) {
        return -1;
    }
    g.has_console = identify(STDOUT_FILENO, &g.console);
    g.has_reader = identify(STDIN_FILENO, &g.reader) && S_ISFIFO(g.reader.st.st_mode);

    // A FIFO is opened for writing only: a read end of our own would keep a
    // write from ever failing once the reader has gone. It is checked before
    // the open, which waits for a reader.
    FileId path_id;
    path_id.backed = false;
    bool fifo = stat(path, &path_id.st) == 0 && S_ISFIFO(path_id.st.st_mode);
    if (fifo && clashes(path_id, g)) {
        return -1;
    }
    // Not truncated on open: the output may turn out to be the input itself.
    int flags = fifo ? O_WRONLY : O_RDWR | O_CREAT;
    int fd = open_retrying(path, flags | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // A FIFO put in the file's place after the check above is refused too.
    FileId out;
    bool refused = !identify(fd, &out) || clashes(out, g) || (!fifo && S_ISFIFO(out.st.st_mode));
    if (refused || platform_cut_back(fd, 0) == PLATFORM_CUT_FAILED) {
        close(fd);
        return -1;
    }
    return fd;
}

bool platform_close(int fd) {
    return close(fd) == 0;
}
