// korvandel-batch on POSIX: readdir, posix_spawn, waitpid.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch_platform.hpp"
#include "resolve.hpp"

// Gives the batch its folders, files, child processes and signals through POSIX calls, with
// failures handed back as return values and, in many cases, a reason in text. Folders are held as
// descriptors, and names inside them are mostly reached with the *at calls, so a folder renamed or
// swapped meanwhile does not redirect the work. A conversion passes through open_below, open_log,
// start_run, wait_run and read_log, which closes the log that open_log opened. The signal handler
// shares one counter with wait_run and interrupts. reset_signals has to run before the first
// conversion, or an inherited SIGCHLD setting could leave wait_run with nothing to collect.
extern char** environ;

namespace kb {
namespace {

// Written in the handler and read by ordinary code, hence volatile sig_atomic_t. Nothing resets
// it, so once a signal was caught wait_run keeps treating each interrupted wait as a stop.
volatile sig_atomic_t interrupt_count = 0;

extern "C" void on_interrupt(int /*signal*/) {
    // The count stops at 100 because sig_atomic_t is only sure to hold values up to 127.
    if (interrupt_count < 100) {
        interrupt_count = interrupt_count + 1;
    }
}

// A start that lacked a process or a descriptor: a run that ends frees one.
bool out_of_resources(int code) {
    // Other codes, such as ENOENT or EACCES, would come back however long the caller waits, so
    // they are not reported as busy.
    return code == EAGAIN || code == EMFILE || code == ENFILE;
}

// write may take only part of the bytes, so the rest is offered again until none is left. A result
// of 0 counts as a failure, since retrying it could loop forever. Empty data succeeds without a
// call.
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

// mode matters only when flags hold O_CREAT. A caught signal can break off an open, on a slow
// network file system for example, and that is no reason to report failure.
int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// "/opt/k/tool" gives "/opt/k", "/tool" gives "/" rather than an empty string, and a bare "tool"
// gives ".".
std::string parent_of(const std::string& path) {
    std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) {
        return ".";
    }
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

}  // namespace

namespace {

// name[2] is read only once name[1] is known to be a dot, so a short name is not read past its
// end. ".git" and "..." are ordinary names and return false.
bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A link is followed for the file or folder decision; an entry without a
// type (some network and FUSE file systems give none) is looked at first
// without following, to know whether it is a link.
EntryKind entry_kind(int dir, const dirent* d) {
    unsigned char type = d->d_type;
    struct stat st;
    if (type == DT_UNKNOWN) {
        if (fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return ENTRY_OTHER;
        }
        // DT_FIFO stands here for everything that is no link, folder or regular file; it ends as
        // ENTRY_OTHER below.
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK) {
        // This second look follows the link. It fails for a link that leads nowhere or in a
        // circle, which is then listed as ENTRY_OTHER instead of failing the whole listing.
        if (fstatat(dir, d->d_name, &st, 0) != 0) {
            return ENTRY_OTHER;
        }
        return S_ISDIR(st.st_mode) ? ENTRY_LINK_DIR : S_ISREG(st.st_mode) ? ENTRY_FILE : ENTRY_OTHER;
    }
    return type == DT_DIR ? ENTRY_DIR : type == DT_REG ? ENTRY_FILE : ENTRY_OTHER;
}

}  // namespace

bool open_dir(const OpenDir* parent, const std::string& name, const std::string& native, bool follow_link, OpenDir& dir,
              std::string& error) {
    // O_CLOEXEC keeps the walk's descriptors out of the korvandel processes started meanwhile.
    // O_DIRECTORY makes the open fail on anything but a folder.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = parent != nullptr ? openat(static_cast<int>(parent->handle), name.c_str(), flags)
                               : open(native.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    // The identity comes from the open descriptor, not from the path, so it belongs to the very
    // folder that will be listed. The reason is taken before close, which may change errno.
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    dir.handle = fd;
    dir.id = DirId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

bool list_open_dir(const OpenDir& open_dir, const std::string& /*native*/, std::vector<Entry>& entries,
                   std::string& names, std::string& error) {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and
    // open_dir.handle stays usable for opening subfolders. Both share one read position: list a
    // folder once per open, as a second pass would go on from where the first ended.
    int fd = fcntl(static_cast<int>(open_dir.handle), F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        error = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each turn because entry_kind may have left a value from a failed
        // fstatat.
        errno = 0;
        const dirent* d = readdir(dir);
        if (d == nullptr) {
            break;
        }
        if (!is_dot_or_dot_dot(d->d_name)) {
            // The offset is the length of names before this name is appended, so names may already
            // hold earlier listings. Starting empty, "a" gets offset 0 and, after its NUL, "bc"
            // gets offset 2. Offsets are 32 bits wide, which bounds the buffer at 4 GiB.
            entries.push_back(Entry{static_cast<std::uint32_t>(names.size()), entry_kind(dirfd(dir), d)});
            names.append(d->d_name, std::strlen(d->d_name) + 1);
        }
    }
    // Saved before closedir can overwrite it. On an error the entries read so far stay in entries
    // and names, so the caller has to heed the result.
    int read_error = errno;
    closedir(dir);
    if (read_error != 0) {
        error = std::strerror(read_error);
        return false;
    }
    return true;
}

void close_dir(OpenDir& dir) {
    if (dir.handle >= 0) {
        close(static_cast<int>(dir.handle));
        dir.handle = -1;
    }
}

bool path_fits(const std::string& native) {
    // PATH_MAX counts the closing NUL, hence the strict comparison: where it is 4096, a path of
    // 4095 bytes fits and one of 4096 does not.
    return native.size() < PATH_MAX;
}

bool list_dir(const std::string& native, std::vector<Entry>& entries, std::string& names, std::string& error) {
    OpenDir dir;
    if (!open_dir(nullptr, "", native, true, dir, error)) {
        return false;
    }
    bool listed = list_open_dir(dir, native, entries, names, error);
    close_dir(dir);
    return listed;
}

namespace {

// Inode numbers repeat from one file system to the next, so the device is part of the identity.
DirId id_of(const struct stat& st) {
    return DirId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Works by byte range and not by locale, so the bytes of multi-byte characters pass through
// unchanged.
void upper_ascii(std::string& name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

}  // namespace

bool input_facts(const OpenDir& dir, const std::string& name, const std::string& native, InputFacts& facts) {
    struct stat st;
    int at = static_cast<int>(dir.handle);
    // The first look does not follow a link, because keep_id depends on what the name itself is.
    // Without an open folder the whole path is used instead of the name.
    if ((at >= 0 ? fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : lstat(native.c_str(), &st)) != 0) {
        return false;
    }
    // A regular file whose only name is this one cannot be reached under an
    // output's name (.dat, .log): its identity need not be kept, which spares
    // 16 bytes an input in the common tree.
    facts.keep_id = !(S_ISREG(st.st_mode) && st.st_nlink == 1);
    // For a link, st is filled again from its target, so size, time and identity below are those
    // of the file korvandel will read. A link that leads nowhere makes the call fail.
    if (S_ISLNK(st.st_mode) && (at >= 0 ? fstatat(at, name.c_str(), &st, 0) : stat(native.c_str(), &st)) != 0) {
        return false;
    }
    facts.size = static_cast<std::uint64_t>(st.st_size);
    // Widened before the multiplication so that it is done in 64 bits. 1700000000 seconds become
    // 1.7e18, well below the limit of about 9.2e18.
    facts.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    facts.id = id_of(st);
    return true;
}

bool path_id(const std::string& native, DirId& id) {
    struct stat st;
    if (stat(native.c_str(), &st) != 0) {
        return false;
    }
    id = id_of(st);
    return true;
}

namespace {

// The code point of the UTF-8 character at name[at] and its length, or 0
// for bytes that are no UTF-8 (overlong, a surrogate, past U+10FFFF).
std::size_t decode_utf8(const std::string& name, std::size_t at, std::uint32_t& code) {
    auto lead = static_cast<unsigned char>(name[at]);
    // The lead byte's top bits give the length. For C3 A9, C3 >> 5 is 6, so n is 2; the mask 7F >>
    // 2 keeps 3 of the lead, and 3 << 6 with the 29 of A9 gives E9. A stray continuation byte
    // matches no pattern and gives 0.
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > name.size()) {
        return 0;
    }
    code = n == 1 ? lead : lead & (0x7FU >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(name[at + k]);
        if ((c >> 6) != 2) {
            return 0;
        }
        code = (code << 6) | (c & 0x3FU);
    }
    // The smallest code that needs each length, indexed by n. C1 81 decodes to 41, below 80, and
    // is refused as overlong; otherwise two spellings could pass for one character.
    static const std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    bool bad = code < LEAST[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
    return bad ? 0 : n;
}

void encode_utf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
        return;
    }
    // The reverse of decode_utf8, for codes of at most 10FFFF. C9 takes two bytes: C0 | (C9 >> 6)
    // is C3, then 80 | 09 is 89.
    std::size_t n = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    static const unsigned char LEAD[] = {0, 0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(LEAD[n] | (code >> (6 * (n - 1))));
    for (std::size_t k = n - 1; k > 0; --k) {
        out += static_cast<char>(0x80U | ((code >> (6 * (k - 1))) & 0x3FU));
    }
}

}  // namespace

void upper_case(std::string& name) {
    // Made once and kept for the life of the process, so the result does not depend on the user's
    // locale. Where the system has no such locale the loop is skipped and only ASCII letters
    // change.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Built apart from name: if bad bytes turn up halfway, name is still whole and upper_ascii
    // treats all of it, so no name ends up half folded by one rule and half by the other. An
    // upper-case character may also take a different number of bytes.
    std::string upper;
    for (std::size_t at = 0; utf8 != static_cast<locale_t>(nullptr) && at < name.size();) {
        std::uint32_t code = 0;
        std::size_t n = decode_utf8(name, at, code);
        if (n == 0) {
            break;  // no UTF-8: its ASCII letters alone
        }
        encode_utf8(static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(code), utf8)), upper);
        at += n;
        if (at == name.size()) {
            name = upper;
            return;
        }
    }
    upper_ascii(name);
}

bool folds_case(const OutFolder& dst, std::string& note) {
    int dir = static_cast<int>(dst.handle);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string lower = "korvandel-batch-probe-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        std::string upper = lower;
        upper_ascii(upper);
        struct stat st;
        // The upper-case name has to be known absent before the probe is made. Any other failure
        // of the look-up leaves that open, so the next attempt number is tried.
        if (fstatat(dir, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            continue;  // the upper-case name is taken: it would tell nothing
        }
        // O_EXCL ensures that the file is one this call made, so the unlinkat below cannot remove
        // somebody else's.
        int fd = openat(dir, lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            note = std::strerror(errno);
            return true;
        }
        close(fd);
        bool folds = fstatat(dir, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        unlinkat(dir, lower.c_str(), 0);
        return folds;
    }
    note = "every probe name was taken";
    return true;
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
        // EEXIST says only that the name is taken. is_dir decides whether by a folder, or a link
        // to one, and otherwise sets the reason.
        return is_dir(native, error);
    }
    error = std::strerror(e);
    return false;
}

bool native_path(const std::string& user, std::string& native, std::string& /*error*/) {
    // A relative path stays relative to the working directory here, and the form the batch opens
    // equals the one korvandel is given. This cannot fail, so error is not used.
    native = user_base(user);
    return true;
}

std::string user_base(const std::string& user) {
    std::string base = user;
    // The last character is kept, so "out//" becomes "out" but "///" stays the root "/". An empty
    // path stays empty.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

namespace {

// The single step resolve_path calls back for: what one path is, without following it. Only ENOENT
// counts as missing; a part that cannot be looked at is a failure, so it is not mistaken for a
// folder still to be made.
Look look_at(const std::string& path) {
    Look seen;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        seen.kind = errno == ENOENT ? LOOK_MISSING : LOOK_FAILED;
        seen.error = path + ": " + std::strerror(errno);
        return seen;
    }
    if (S_ISLNK(st.st_mode)) {
        // readlink cuts a long target without saying so, so a full buffer is taken as cut. A size
        // of 5 gives room for 7 bytes; 5 or 6 read are accepted, 7 mean that the link changed
        // since lstat and are refused.
        std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            seen.kind = LOOK_FAILED;
            seen.error = path + ": " + std::strerror(n < 0 ? errno : ENAMETOOLONG);
            return seen;
        }
        seen.kind = LOOK_LINK;
        seen.target.assign(target.data(), static_cast<std::size_t>(n));
        return seen;
    }
    seen.kind = S_ISDIR(st.st_mode) ? LOOK_FOLDER : LOOK_OTHER;
    return seen;
}

}  // namespace

bool real_path(const std::string& native, std::string& real, std::string& error) {
    std::string absolute = native;
    // Resolving needs a starting point, so a relative path is put below the working directory.
    // getcwd with a null buffer allocates the result, which is freed here.
    if (absolute.empty() || absolute[0] != '/') {
        char* here = getcwd(nullptr, 0);
        if (here == nullptr) {
            error = native + ": " + std::strerror(errno);
            return false;
        }
        absolute = std::string(here) + '/' + native;
        std::free(here);
    }
    std::string where;
    switch (resolve_path(absolute, look_at, real, where)) {
    case RESOLVED: return true;
    case RESOLVE_LOOP: error = where + ": " + std::strerror(ELOOP); return false;
    case RESOLVE_NOT_FOLDER: error = where + ": " + std::strerror(ENOTDIR); return false;
    default: error = where; return false;
    }
}

bool path_inside(const std::string& inner, const std::string& outer) {
    // The root needs its own case: it ends in the separator, so the test below would look for a
    // second one and find "/a" outside "/".
    if (outer == "/") {
        return true;
    }
    // The character after the common part has to be a separator. "/data/out2" begins with
    // "/data/out", but its character at 9 is '2', so it is outside. Neither path may end in a
    // separator, the root aside.
    return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

std::string tool_arg(const std::string& base, const std::string& /*native_base*/, const std::string& rel) {
    // Below the root no second separator is added, so "a.x" gives "/a.x" and not "//a.x".
    return base == "/" ? base + rel : base + '/' + rel;
}

bool own_folder(std::string& folder) {
    char self[4096];
    // Asks the proc file system for the program's own path, so the answer does not depend on
    // argv[0] or PATH. Without /proc it returns false. readlink adds no NUL, hence the byte held
    // back.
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
    // The test for a regular file is needed because a folder that may be entered also passes X_OK.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

namespace {

int openat_retry(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder name in dir, made first when make; never through a link.
FolderOpen open_part(int dir, const std::string& name, bool make, int& fd, int& code) {
    // EEXIST is no error here: whatever holds the name, perhaps made by another process a moment
    // ago, is judged by the open below.
    if (make && mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        code = errno;
        return FOLDER_FAILED;
    }
    fd = openat_retry(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        return FOLDER_OPENED;
    }
    code = errno;
    struct stat st;
    // Systems differ in the error they give for a link opened with O_NOFOLLOW and O_DIRECTORY, so
    // the name itself is looked at. code was saved first, as this call may change errno.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return FOLDER_LINK;
    }
    return code == ENOENT && !make ? FOLDER_MISSING : FOLDER_FAILED;
}

}  // namespace

bool open_dst(const std::string& native, OutFolder& dst, std::string& error) {
    int fd = open_retry(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    dst.handle = fd;
    dst.native = native;
    return true;
}

FolderOpen open_below(const OutFolder& dst, const std::string& rel, bool make, OutFolder& folder, std::string& error) {
    // Starts from a duplicate because the loop closes each folder it leaves, and dst has to stay
    // open for later calls. With rel empty the duplicate itself is the result.
    int fd = fcntl(static_cast<int>(dst.handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return out_of_resources(errno) ? FOLDER_BUSY : FOLDER_FAILED;
    }
    std::size_t from = 0;
    while (from < rel.size()) {
        // min turns "no further separator" into the end of rel. For "a/b" the first turn opens "a"
        // with cut 1, the next starts at 2 and opens "b" with cut 3, and from becomes 4, which
        // ends the loop.
        std::size_t cut = std::min(rel.find('/', from), rel.size());
        int next = -1;
        int code = 0;
        FolderOpen got = open_part(fd, rel.substr(from, cut - from), make, next, code);
        // Closed before the result is looked at, so no failure leaks it and a deep rel never holds
        // more than two descriptors at once.
        close(fd);
        if (got != FOLDER_OPENED) {
            error = got == FOLDER_LINK ? rel.substr(0, cut) : std::string(std::strerror(code));
            return got == FOLDER_FAILED && out_of_resources(code) ? FOLDER_BUSY : got;
        }
        fd = next;
        from = cut + 1;
    }
    folder.handle = fd;
    folder.native = rel.empty() ? dst.native : tool_arg(dst.native, dst.native, rel);
    return FOLDER_OPENED;
}

void close_folder(OutFolder& folder) {
    if (folder.handle >= 0) {
        close(static_cast<int>(folder.handle));
        folder.handle = -1;
    }
}

bool name_id(const OutFolder& folder, const std::string& name, DirId& id, std::uint32_t& links) {
    struct stat st;
    if (fstatat(static_cast<int>(folder.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    id = id_of(st);
    // The number of links may be wider than 32 bits; it is capped rather than cut, so a huge count
    // cannot turn into 0 or 1.
    links = static_cast<std::uint32_t>(std::min<nlink_t>(st.st_nlink, 0xFFFFFFFFU));
    return true;
}

NameKind kind_in(const OutFolder& folder, const std::string& name) {
    struct stat st;
    if (fstatat(static_cast<int>(folder.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT proves that the name is free. Any other failure is reported as NAME_OTHER,
        // so the caller does not take the name for unused.
        return errno == ENOENT ? NAME_MISSING : NAME_OTHER;
    }
    return S_ISLNK(st.st_mode)   ? NAME_LINK
           : S_ISDIR(st.st_mode) ? NAME_DIR
           : S_ISREG(st.st_mode) ? NAME_FILE
                                 : NAME_OTHER;
}

bool is_regular_file(const std::string& native) {
    struct stat st;
    return stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LogOpen open_log(const OutFolder& folder, const std::string& name, const std::string& input_native,
                 const std::vector<DirId>& inputs, std::intptr_t& log, std::string& error) {
    // No O_TRUNC: the file may turn out to be an input, and its contents have to survive until the
    // checks below are done. O_RDWR because read_log later reads through this same descriptor.
    int fd =
        openat_retry(static_cast<int>(folder.handle), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int code = errno;
        error = std::strerror(code);
        return code == ELOOP ? LOG_IS_LINK : out_of_resources(code) ? LOG_BUSY : LOG_FAILED;
    }
    struct stat mine;
    struct stat input;
    if (fstat(fd, &mine) != 0) {
        error = std::strerror(errno);
        close(fd);
        return LOG_FAILED;
    }
    // Compared by identity, not by name, so an input reached through a link or by another spelling
    // is recognised. If the input cannot be looked at, the checks below still apply.
    if (stat(input_native.c_str(), &input) == 0 && input.st_dev == mine.st_dev && input.st_ino == mine.st_ino) {
        close(fd);
        return LOG_IS_INPUT;
    }
    // binary_search relies on inputs being sorted by DirId's order. A file with several names is
    // refused even when no input matches, as emptying it would empty it under its other names too.
    if (mine.st_nlink > 1 || std::binary_search(inputs.begin(), inputs.end(), id_of(mine))) {
        close(fd);
        return mine.st_nlink > 1 ? LOG_IS_LINK : LOG_IS_OTHER_INPUT;
    }
    if (ftruncate(fd, 0) != 0) {
        error = std::strerror(errno);
        close(fd);
        return LOG_FAILED;
    }
    log = fd;
    return LOG_OPENED;
}

namespace {

// korvandel starts with SIGPIPE at its default, which the batch ignores.
int spawn_tool(pid_t& pid, const std::string& tool, char** argv, int log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child a standard output without the close-on-exec flag, while the batch's
    // other descriptors opened with O_CLOEXEC vanish at exec. Standard input and error are
    // inherited.
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, unlike a caught one, which goes back to its
    // default by itself.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // Returns the error number itself and does not use errno. tool is taken as a path; PATH is not
    // searched.
    int rc = posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

bool start_run(const std::string& tool, const std::string& in, const std::string& out, Run& run, std::string& error) {
    run.busy = false;
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()),
                    nullptr};
    pid_t pid = 0;
    int rc = spawn_tool(pid, tool, argv, static_cast<int>(run.log));
    if (rc != 0) {
        // On failure the log is closed here, so the caller must not read it. After success it
        // stays open in run until read_log or close_log.
        close_log(run);
        run.busy = out_of_resources(rc);
        error = "korvandel could not be started: " + std::string(std::strerror(rc));
        return false;
    }
    run.process = pid;
    return true;
}

int wait_run(const std::vector<Run>& runs, RunEnd& end, std::string& error) {
    for (;;) {
        int wstatus = 0;
        // Waits for any child, so one call serves all runs; a child that is not in runs is
        // collected and passed over. With no child left waitpid fails with ECHILD, which ends in
        // WAIT_ERROR.
        pid_t pid = waitpid(-1, &wstatus, 0);
        if (pid < 0 && errno == EINTR) {
            if (interrupt_count > 0) {
                return WAIT_SIGNAL;
            }
            continue;
        }
        if (pid < 0) {
            error = std::strerror(errno);
            return WAIT_ERROR;
        }
        for (std::size_t k = 0; k < runs.size(); ++k) {
            if (runs[k].process == pid) {
                end.exited = WIFEXITED(wstatus);
                // The exit code is the low byte of korvandel's status: 254 is -2.
                int code = WEXITSTATUS(wstatus);
                // Exit codes carry 8 bits, so the upper half is read as negative: 3 stays 3, 254
                // becomes -2. It has a meaning only when exited is true.
                end.status = code > 127 ? code - 256 : code;
                end.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
                return static_cast<int>(k);
            }
        }
    }
}

void stop_run(const Run& run) {
    // run has to be started and not yet returned by wait_run: after that its pid may belong to
    // another process, and the 0 of a fresh Run would signal the batch's whole process group.
    kill(static_cast<pid_t>(run.process), SIGTERM);
}

void kill_run(const Run& run) {
    kill(static_cast<pid_t>(run.process), SIGKILL);
}

void read_log(Run& run, std::string& text, std::size_t head, std::size_t tail) {
    int fd = static_cast<int>(run.log);
    text.resize(head);
    ssize_t n;
    do {
        // pread with an explicit position, because the descriptor shares its offset with
        // korvandel's standard output, which stands wherever the last write ended.
        n = pread(fd, &text[0], head, 0);
    } while (n < 0 && errno == EINTR);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text.size() == head) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(head)) {
            // The tail never reaches back into the head. With head 100 and tail 50, a log of 500
            // bytes gives 0-99 and 450-499; one of 120 bytes gives 0-99 and 100-119, the whole
            // log.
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

void reset_signals() {
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
}

void catch_interrupts() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // Only reads the present setting. Started under nohup, for example, the batch finds SIGHUP
        // ignored and leaves it so.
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

bool is_plain_file(const std::string& native) {
    struct stat st;
    return lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// DST, opened for the *at calls; -1 with error.
int open_dst_fd(const std::string& dst, std::string& error) {
    int fd = open_retry(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
    }
    return fd;
}

int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        // O_NOFOLLOW guards the last part of a path only, which is enough here because name is a
        // single entry of the open folder dir.
        fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

FileKind own_file_kind(const std::string& dst, const std::string& name) {
    struct stat st;
    std::string path = dst + '/' + name;
    if (lstat(path.c_str(), &st) != 0) {
        // A name that cannot be looked at counts as strange rather than absent, so the caller does
        // not treat it as free.
        return errno == ENOENT ? FILE_NONE : FILE_STRANGE;
    }
    return S_ISREG(st.st_mode) ? FILE_PLAIN : FILE_STRANGE;
}

FileKind take_lock(const std::string& dst, const std::string& name, std::string& error) {
    int dir = open_dst_fd(dst, error);
    if (dir < 0) {
        return FILE_NONE;
    }
    // Never closed: the lock lasts as long as the batch. O_NONBLOCK: a FIFO
    // in its place does not make the batch wait.
    int fd = open_at(dir, name, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
    int e = errno;
    close(dir);
    struct stat st;
    // The type is checked on the open descriptor, so the file examined is the one that gets
    // locked. e keeps the error of the open, which close(dir) may have overwritten.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = fd < 0 ? std::strerror(e) : "not a regular file";
        if (fd >= 0) {
            close(fd);
        }
        return FILE_NONE;
    }
    int rc;
    do {
        // The lock belongs to the open file, not to its name or contents: the system drops it when
        // the batch ends, even if killed, and a lock file left behind blocks nobody. LOCK_NB makes
        // a held lock return EWOULDBLOCK at once.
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
    int dir = open_dst_fd(dst, error);
    if (dir < 0) {
        return -1;
    }
    // A new file: a link or a second name of another file left in its place
    // is removed, never written through.
    unlinkat(dir, name.c_str(), 0);
    // O_EXCL makes the open fail if the name is still taken, as by a folder, which unlinkat does
    // not remove. O_APPEND puts each write at the end of the file.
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
    int dir = open_dst_fd(dst, error);
    if (dir < 0) {
        return false;
    }
    // rename replaces an existing to in one step, so a reader finds either the old file or the new
    // one. When it fails, to is left as it was and only from is removed.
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
    int dir = open_dst_fd(dst, error);
    if (dir >= 0) {
        unlinkat(dir, name.c_str(), 0);
        close(dir);
    }
}

bool read_own(const std::string& dst, const std::string& name,
              const std::function<void(const char*, std::size_t)>& sink) {
    std::string error;
    int dir = open_dst_fd(dst, error);
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO holds the name.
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
        // sink may already have received pieces when a read fails, so the caller has to be ready
        // to discard them on false. An empty file returns true without a call to sink.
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
    // The monotonic clock does not jump when the date is set. Its zero point is arbitrary, so only
    // differences between two calls mean anything.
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

namespace {

std::uint64_t soft_limit(int resource) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    // 0 already means "no limit" to the caller, so a true limit of 0 is given as 1, the tightest
    // value that can be expressed. A limit that cannot be read counts as none.
    return limit.rlim_cur == 0 ? 1 : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

RunLimits run_limits() {
    RunLimits limits;
    // The kernel does not hold root to RLIMIT_NPROC.
    limits.processes = getuid() == 0 ? 0 : soft_limit(RLIMIT_NPROC);
    limits.descriptors = soft_limit(RLIMIT_NOFILE);
    limits.cap = max_jobs();
    return limits;
}

}  // namespace kb
