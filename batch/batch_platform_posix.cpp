// korvandel-batch on POSIX: readdir, posix_spawn, waitpid.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch_platform.hpp"

extern char** environ;

namespace kb {
namespace {

volatile sig_atomic_t interrupt_count = 0;

extern "C" void on_interrupt(int /*signal*/) {
    if (interrupt_count < 100) {
        interrupt_count = interrupt_count + 1;
    }
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string parent_of(const std::string& path) {
    std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) {
        return ".";
    }
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

}  // namespace

namespace {

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A symbolic link is followed for a file, never for a folder.
EntryKind entry_kind(DIR* dir, const dirent* d) {
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st;
        if (fstatat(dirfd(dir), d->d_name, &st, type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            type = DT_UNKNOWN;
        } else if (S_ISDIR(st.st_mode)) {
            type = d->d_type == DT_LNK ? DT_LNK : DT_DIR;
        } else if (S_ISREG(st.st_mode)) {
            type = DT_REG;
        } else {
            type = DT_FIFO;
        }
    }
    return type == DT_DIR ? ENTRY_DIR : type == DT_REG ? ENTRY_FILE : type == DT_LNK ? ENTRY_SKIP : ENTRY_OTHER;
}

}  // namespace

bool list_dir(const std::string& native, std::vector<Entry>& entries, std::string& names, std::string& error) {
    int fd = open_retry(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        error = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* d = readdir(dir);
        if (d == nullptr) {
            break;
        }
        if (!is_dot_or_dot_dot(d->d_name)) {
            entries.push_back(Entry{static_cast<std::uint32_t>(names.size()), entry_kind(dir, d)});
            names.append(d->d_name, std::strlen(d->d_name) + 1);
        }
    }
    int read_error = errno;
    closedir(dir);
    if (read_error != 0) {
        error = std::strerror(read_error);
        return false;
    }
    return true;
}

void upper_case(std::string& name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

bool is_dir(const std::string& native, std::string& error) {
    struct stat st;
    if (stat(native.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

bool make_dir(const std::string& native, std::string& error) {
    if (mkdir(native.c_str(), 0777) == 0) {
        return true;
    }
    int e = errno;
    if (e == EEXIST) {
        return is_dir(native, error);
    }
    error = std::strerror(e);
    return false;
}

bool native_path(const std::string& user, std::string& native, std::string& /*error*/) {
    native = user_base(user);
    return true;
}

std::string user_base(const std::string& user) {
    std::string base = user;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

bool real_path(const std::string& native, std::string& real, std::string& error) {
    // The longest part that exists, resolved; the rest as written, with no
    // "." or ".." (a folder that does not exist yet holds no link).
    std::string head = native;
    std::vector<std::string> rest;
    for (;;) {
        char* resolved = realpath(head.c_str(), nullptr);
        if (resolved != nullptr) {
            real = resolved;
            std::free(resolved);
            break;
        }
        if (errno != ENOENT) {
            error = native + ": " + std::strerror(errno);
            return false;
        }
        std::size_t cut = head.find_last_of('/');
        rest.push_back(cut == std::string::npos ? head : head.substr(cut + 1));
        head = cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : head.substr(0, cut);
    }
    for (auto part = rest.rbegin(); part != rest.rend(); ++part) {
        if (part->empty() || *part == ".") {
            continue;
        }
        if (*part == "..") {
            real = parent_of(real);
            continue;
        }
        if (real != "/") {
            real += '/';
        }
        real += *part;
    }
    return true;
}

bool path_inside(const std::string& inner, const std::string& outer) {
    if (outer == "/") {
        return true;
    }
    return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

std::string tool_arg(const std::string& base, const std::string& /*native_base*/, const std::string& rel) {
    return base == "/" ? base + rel : base + '/' + rel;
}

bool own_folder(std::string& folder) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    self[n] = '\0';
    folder = parent_of(self);
    return true;
}

bool path_variable(std::string& value) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    value = path;
    return true;
}

bool is_executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool start_run(const std::string& tool, const std::string& in, const std::string& out, const std::string& log_native,
               Run& run, std::string& error) {
    int log = open_retry(log_native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log < 0) {
        error = "log could not be made: " + std::string(std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()),
                    nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(log);
        error = "korvandel could not be started: " + std::string(std::strerror(rc));
        return false;
    }
    run.process = pid;
    run.log = log;
    return true;
}

int wait_run(const std::vector<Run>& runs, RunEnd& end) {
    for (;;) {
        int wstatus = 0;
        pid_t pid = waitpid(-1, &wstatus, 0);
        if (pid < 0) {
            if (errno == EINTR && interrupt_count > 0) {
                return -1;
            }
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        for (std::size_t k = 0; k < runs.size(); ++k) {
            if (runs[k].process == pid) {
                end.exited = WIFEXITED(wstatus);
                // The exit code is the low byte of korvandel's status: 254 is -2.
                int code = WEXITSTATUS(wstatus);
                end.status = code > 127 ? code - 256 : code;
                end.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
                return static_cast<int>(k);
            }
        }
    }
}

void stop_run(const Run& run) {
    kill(static_cast<pid_t>(run.process), SIGTERM);
}

void read_log(Run& run, std::string& text, std::size_t head, std::size_t tail) {
    int fd = static_cast<int>(run.log);
    text.resize(head);
    ssize_t n;
    do {
        n = pread(fd, &text[0], head, 0);
    } while (n < 0 && errno == EINTR);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text.size() == head) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(head)) {
            off_t from = std::max(static_cast<off_t>(head), st.st_size - static_cast<off_t>(tail));
            std::string end(static_cast<std::size_t>(st.st_size - from), '\0');
            ssize_t m = pread(fd, &end[0], end.size(), from);
            if (m > 0) {
                text.append(end, 0, static_cast<std::size_t>(m));
            }
        }
    }
    close_log(run);
}

void close_log(Run& run) {
    if (run.log >= 0) {
        close(static_cast<int>(run.log));
        run.log = -1;
    }
}

void catch_interrupts() {
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old;
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) {
            continue;  // a batch started in the background keeps ignoring it
        }
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wait for a run returns
        sigaction(sig, &sa, nullptr);
    }
}

int interrupts() {
    return interrupt_count;
}

bool file_stamp(const std::string& native, std::uint64_t& size, std::int64_t& mtime_ns) {
    struct stat st;
    if (stat(native.c_str(), &st) != 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool is_plain_file(const std::string& native) {
    struct stat st;
    return lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// DST, opened for the *at calls; -1 with error.
int open_dst(const std::string& dst, std::string& error) {
    int fd = open_retry(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
    }
    return fd;
}

int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

FileKind own_file_kind(const std::string& dst, const std::string& name) {
    struct stat st;
    std::string path = dst + '/' + name;
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? FILE_NONE : FILE_STRANGE;
    }
    return S_ISREG(st.st_mode) ? FILE_PLAIN : FILE_STRANGE;
}

FileKind take_lock(const std::string& dst, const std::string& name, std::string& error) {
    int dir = open_dst(dst, error);
    if (dir < 0) {
        return FILE_NONE;
    }
    // Never closed: the lock lasts as long as the batch. O_NONBLOCK: a FIFO
    // in its place does not make the batch wait.
    int fd = open_at(dir, name, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
    int e = errno;
    close(dir);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = fd < 0 ? std::strerror(e) : "not a regular file";
        if (fd >= 0) {
            close(fd);
        }
        return FILE_NONE;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        e = errno;
        error = std::strerror(e);
        close(fd);
        return e == EWOULDBLOCK ? FILE_STRANGE : FILE_NONE;
    }
    return FILE_PLAIN;
}

std::intptr_t report_create(const std::string& dst, const std::string& name, std::string& error) {
    int dir = open_dst(dst, error);
    if (dir < 0) {
        return -1;
    }
    // A new file: a link or a second name of another file left in its place
    // is removed, never written through.
    unlinkat(dir, name.c_str(), 0);
    int fd = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
    }
    close(dir);
    return fd;
}

bool report_write(std::intptr_t file, const std::string& bytes) {
    return write_all(static_cast<int>(file), bytes.data(), bytes.size());
}

void report_close(std::intptr_t file) {
    if (file >= 0) {
        close(static_cast<int>(file));
    }
}

bool rename_own(const std::string& dst, const std::string& from, const std::string& to, std::string& error) {
    int dir = open_dst(dst, error);
    if (dir < 0) {
        return false;
    }
    bool ok = renameat(dir, from.c_str(), dir, to.c_str()) == 0;
    if (!ok) {
        error = std::strerror(errno);
        unlinkat(dir, from.c_str(), 0);
    }
    close(dir);
    return ok;
}

void remove_own(const std::string& dst, const std::string& name) {
    std::string error;
    int dir = open_dst(dst, error);
    if (dir >= 0) {
        unlinkat(dir, name.c_str(), 0);
        close(dir);
    }
}

bool read_own(const std::string& dst, const std::string& name,
              const std::function<void(const char*, std::size_t)>& sink) {
    std::string error;
    int dir = open_dst(dst, error);
    int fd = dir < 0 ? -1 : open_at(dir, name, O_RDONLY | O_NONBLOCK);
    if (dir >= 0) {
        close(dir);
    }
    if (fd < 0) {
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
        sink(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return ok;
}

std::string console_text(const std::string& latin1) {
    return latin1;
}

void write_out(const std::string& text) {
    write_all(STDOUT_FILENO, text.data(), text.size());
}

void write_err(const std::string& text) {
    write_all(STDERR_FILENO, text.data(), text.size());
}

bool err_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

unsigned processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1U;
}

unsigned max_jobs() {
    return 1024;
}

}  // namespace kb
