// Files and process set-up on POSIX systems: the two opens and their guards,
// over what posix_file_identity tells of files and descriptors.
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.hpp"
#include "posix_file_identity.hpp"
#include "posix_retry.hpp"

namespace {

// What the output must not be: the input, which it would destroy; and the
// file or pipe standard output goes to, where it would mix with the console
// text.
struct Guarded {
    FileId input;
    bool has_console;
    FileId console;
};

// An output whose holders are not all known may hold anything's data.
bool clashes(const FileId& out, const Guarded& g) {
    return out.cut || same_data_file(out, g.input) || (g.has_console && same_data_file(out, g.console));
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
    // An input or console whose holders are not all known may share any
    // output's data: refused before anything is opened or created.
    if (g.input.cut || (g.has_console && g.console.cut)) {
        return -1;
    }

    struct stat path_st;
    bool exists = stat(path, &path_st) == 0;
    bool fifo = exists && S_ISFIFO(path_st.st_mode);
    if (fifo) {
        // A FIFO is opened for writing only, and the open waits for its
        // reader: the FIFO standard output goes to is refused before it, as
        // its reader may be gone for good.
        FileId path_id;
        identify_status(path_st, &path_id);
        if (clashes(path_id, g)) {
            return -1;
        }
    } else if (exists && S_ISREG(path_st.st_mode)) {
        // An existing file is compared through a read-only descriptor first:
        // opening a file of an overlay for writing copies it up into the
        // upper folder, where it would no longer be recognised, even when the
        // run is then refused.
        int seen_fd = open_retrying(path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
        if (seen_fd >= 0) {
            FileId seen;
            bool clash = !identify(seen_fd, &seen) || clashes(seen, g);
            close(seen_fd);
            if (clash) {
                return -1;
            }
        }
    }
    // Not truncated on open: the output may turn out to be the input itself.
    int flags = fifo ? O_WRONLY : O_RDWR | O_CREAT;
    int fd = open_retrying(path, flags | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // A FIFO put in the file's place after the check above is refused. So is
    // a pipe or FIFO that the process itself reads (its own read end lets the
    // open above go through at once): a read end of its own would keep a write
    // from ever failing once the other readers have gone.
    FileId out;
    bool refused = !identify(fd, &out) || clashes(out, g) || (!fifo && S_ISFIFO(out.st.st_mode)) ||
                   (S_ISFIFO(out.st.st_mode) && process_reads_fifo(out.st, fd));
    if (refused || platform_cut_back(fd, 0) == PLATFORM_CUT_FAILED) {
        close(fd);
        return -1;
    }
    return fd;
}

const char* platform_console_path(const char* path, char* /*buffer*/, int /*size*/) {
    return path;
}

bool platform_close(int fd) {
    return close(fd) == 0;
}
