// What korvandel-batch asks of the system: folders, files, processes,
// signals and the console. One implementation per system
// (batch_platform_posix.cpp, batch_platform_windows.cpp).
//
// Paths are byte strings: on POSIX the system's own bytes, on Windows the
// wide names in WTF-8 (UTF-8 that also carries unpaired surrogates, so that
// every name comes back unchanged). "Native" paths are those the batch opens
// itself (on Windows the \\?\ forms); the paths korvandel is given are built
// from the folders as the user wrote them.
#ifndef KORVANDEL_BATCH_PLATFORM_HPP
#define KORVANDEL_BATCH_PLATFORM_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kb {

#ifdef _WIN32
constexpr char SEP = '\\';
constexpr const char* TOOL_NAME = "korvandel.exe";
constexpr const char* PROGRAM_NAME = "korvandel-batch.exe";
// Whether two names that differ only in case name one file.
constexpr bool FOLD_CASE = true;
// Whether a device's name, a trailing dot or a trailing blank in a path
// makes the system open something else than the name says.
constexpr bool WINDOWS_NAMES = true;
#else
constexpr char SEP = '/';
constexpr const char* TOOL_NAME = "korvandel";
constexpr const char* PROGRAM_NAME = "korvandel-batch";
constexpr bool FOLD_CASE = false;
constexpr bool WINDOWS_NAMES = false;
#endif

// What a folder entry is. A link to a file is the file it leads to; a link
// to a folder (on Windows a junction or any reparse point to a folder) is
// ENTRY_LINK_DIR.
enum EntryKind : std::uint8_t { ENTRY_FILE, ENTRY_DIR, ENTRY_OTHER, ENTRY_SKIP, ENTRY_LINK_DIR };

struct Entry {
    std::uint32_t name;  // offset of the NUL-terminated name in the listing's buffer
    EntryKind kind;
};

// Lists a folder (not . and ..) into entries whose names are appended to
// names. Returns false with a reason in error when the folder cannot be read.
bool list_dir(const std::string& native, std::vector<Entry>& entries, std::string& names, std::string& error);

// A folder held open for the walk: a descriptor on POSIX (its subfolders are
// opened below it, so that no path grows past the system's limit); on
// Windows folders are listed by their \\?\ paths and the handle holds
// nothing. id is what tells two folders apart: the device and inode, or the
// volume serial number and file index.
struct DirId {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const DirId& other) const { return volume == other.volume && file == other.file; }
    bool operator<(const DirId& other) const {
        return volume != other.volume ? volume < other.volume : file < other.file;
    }
};
struct OpenDir {
    std::intptr_t handle = -1;
    DirId id;
};
// Opens the folder name inside parent, or (parent nullptr) the folder at the
// native path; native is the folder's whole path either way. A link is
// followed only with follow_link.
bool open_dir(const OpenDir* parent, const std::string& name, const std::string& native, bool follow_link, OpenDir& dir,
              std::string& error);
// Lists an open folder, as list_dir does.
bool list_open_dir(const OpenDir& dir, const std::string& native, std::vector<Entry>& entries, std::string& names,
                   std::string& error);
void close_dir(OpenDir& dir);
// What the walk keeps of the input name in the open folder dir (native its
// whole path, used when dir is not held open), links followed: its size and
// modification time in nanoseconds since the epoch, and its identity, which
// tells it apart from the others. keep_id is false where no output name can
// reach it: on POSIX a regular file of one name that is no link. False when
// the input cannot be looked at.
struct InputFacts {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    DirId id{};
    bool keep_id = false;
};
bool input_facts(const OpenDir& dir, const std::string& name, const std::string& native, InputFacts& facts);
// The identity of the file or folder at a path, links followed.
bool path_id(const std::string& native, DirId& id);
// Whether the system opens a path this long by name.
bool path_fits(const std::string& native);

// A name in upper case, as the system compares names that ignore case: on
// POSIX each character of a UTF-8 name by its simple upper case (as exFAT
// compares names), a name that is no UTF-8 in its ASCII letters only.
void upper_case(std::string& name);

// Whether the path names an existing folder; error tells why not.
bool is_dir(const std::string& native, std::string& error);
// Makes one folder; true if it was made or already is a folder.
bool make_dir(const std::string& native, std::string& error);

// The folders as the batch works with them: the native form of a folder the
// user named (absolute, on Windows \\?\), the form korvandel is given
// (as written, a bare drive letter taken as its root, no trailing
// separator), and the real path used to tell whether one folder lies inside
// another. The real path is resolved in full: on POSIX every link, a ".."
// after a link included (resolve.hpp); on Windows, where ".." is taken as
// text before any link, the longest existing part through its junctions and
// other reparse points (GetFinalPathNameByHandleW), the rest appended. In
// upper case on Windows.
bool native_path(const std::string& user, std::string& native, std::string& error);
std::string user_base(const std::string& user);
bool real_path(const std::string& native, std::string& real, std::string& error);
// Whether inner is outer or lies below it (both real paths).
bool path_inside(const std::string& inner, const std::string& outer);

// DST's folders as the batch writes in them: DST itself as the user named it
// (a link there is followed), each folder below it opened from DST down
// without following any link (openat with O_NOFOLLOW; on Windows each part
// opened as a reparse point and refused as one). handle is the open folder,
// native its path.
struct OutFolder {
    std::intptr_t handle = -1;
    std::string native;
};
// FOLDER_BUSY: it failed for want of a descriptor (EMFILE, ENFILE), which a
// run that ends frees.
enum FolderOpen : std::uint8_t { FOLDER_OPENED, FOLDER_MISSING, FOLDER_LINK, FOLDER_FAILED, FOLDER_BUSY };

bool open_dst(const std::string& native, OutFolder& dst, std::string& error);
// Whether names that differ only in case name one file in DST, open: on
// Windows always; on POSIX a probe, as git makes for core.ignorecase: an
// empty file korvandel-batch-probe-PID-N made in DST's open folder, looked
// up in upper case and removed at once (a batch killed meanwhile leaves it
// there). A probe that cannot be made tells why in note and takes case as
// folded.
bool folds_case(const OutFolder& dst, std::string& note);
// The folder rel (parts joined by SEP, "" for DST) below dst, its missing
// parts made when make. FOLDER_LINK: a part is a link or reparse point,
// error is rel up to it. FOLDER_MISSING (make false): a part does not exist.
FolderOpen open_below(const OutFolder& dst, const std::string& rel, bool make, OutFolder& folder, std::string& error);
void close_folder(OutFolder& folder);

// What a name in an open folder is, a link not followed.
enum NameKind : std::uint8_t { NAME_MISSING, NAME_FILE, NAME_DIR, NAME_LINK, NAME_OTHER };
NameKind kind_in(const OutFolder& folder, const std::string& name);
// The identity of a name in an open folder, a link not followed, and its
// number of names (hard links).
bool name_id(const OutFolder& folder, const std::string& name, DirId& id, std::uint32_t& links);

// Whether the path leads to a regular file, links followed.
bool is_regular_file(const std::string& native);

// The path korvandel is given for a file of the batch: base + SEP + rel, on
// Windows in its \\?\ form when it is too long for the plain one.
std::string tool_arg(const std::string& base, const std::string& native_base, const std::string& rel);

// What the search for korvandel asks: the folder this program is in, the
// PATH variable (false when unset), whether a path is a file that can be run.
bool own_folder(std::string& folder);
bool path_variable(std::string& value);
bool is_executable(const std::string& path);

// A running conversion.
struct Run {
    std::intptr_t process = 0;  // pid or process handle
    std::intptr_t log = -1;     // the log, held open to be read at the end
    std::uint32_t input = 0;
    // Set by a start_run that failed for want of a process or a descriptor
    // (EAGAIN, EMFILE, ENFILE): a run that ends frees one.
    bool busy = false;
};

// A run's log, name in folder: opened without following a link and without
// emptying it, checked not to be the input it logs (input_native, links
// followed: the same device and inode, on Windows the same volume serial and
// file index), nor any other input (inputs: their identities, sorted), nor a
// file of more than one name (a hard link), and only then emptied.
// LOG_BUSY: it failed for want of a descriptor, as FOLDER_BUSY.
enum LogOpen : std::uint8_t { LOG_OPENED, LOG_IS_INPUT, LOG_IS_LINK, LOG_FAILED, LOG_BUSY, LOG_IS_OTHER_INPUT };
LogOpen open_log(const OutFolder& folder, const std::string& name, const std::string& input_native,
                 const std::vector<DirId>& inputs, std::intptr_t& log, std::string& error);
// Starts korvandel with the open log run.log as standard output; false with
// the reason (the log is then closed).
bool start_run(const std::string& tool, const std::string& in, const std::string& out, Run& run, std::string& error);

// How a run ended.
struct RunEnd {
    bool exited = false;  // exited with status (else stopped by signal)
    std::int32_t status = 0;
    int signal = 0;
};

// What wait_run returns when no run ended: a signal (SIGINT, SIGTERM,
// SIGHUP, Ctrl-C) came first, or the wait itself failed, with the reason in
// error: the runs can no longer be waited for, and those still running have
// been ended (on POSIX ECHILD says none is left, and their pids may name
// other processes by now; on Windows WAIT_FAILED, and the handles are
// ended).
constexpr int WAIT_SIGNAL = -1;
constexpr int WAIT_ERROR = -2;
// Waits for one of the runs to end; returns its place in runs, or one of the
// two above.
int wait_run(const std::vector<Run>& runs, RunEnd& end, std::string& error);
// Asks a run to stop (SIGTERM; on Windows Ctrl-Break to its process group,
// or the process ended when it has no console).
void stop_run(const Run& run);
// Ends a run (SIGKILL, TerminateProcess).
void kill_run(const Run& run);
// The log's first bytes (at most head) and, when it is longer, its last
// tail bytes after them; closes it.
void read_log(Run& run, std::string& text, std::size_t head, std::size_t tail);
void close_log(Run& run);

// Set at start: SIGCHLD to its default, whatever the parent left (ignored,
// the runs could not be waited for), and SIGPIPE ignored (a closed standard
// output loses the summary, not the report nor the status). No-op on
// Windows.
void reset_signals();
// Signals: SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break, closing the
// console) are counted, not obeyed.
void catch_interrupts();
int interrupts();

// Whether the path names a regular file itself (no link, no folder).
bool is_plain_file(const std::string& native);

// The batch's own files in DST (the report, its new copy, the lock), opened
// by name in the folder dst and never through a link or a reparse point.
enum FileKind : std::uint8_t { FILE_NONE, FILE_PLAIN, FILE_STRANGE };
// What dst's entry name is: nothing, a regular file, or anything else (a
// link, a folder...), which the batch must not open.
FileKind own_file_kind(const std::string& dst, const std::string& name);
// The lock, held until the batch ends: FILE_PLAIN when taken, FILE_STRANGE
// when another batch holds it, FILE_NONE with error when it cannot be made.
FileKind take_lock(const std::string& dst, const std::string& name, std::string& error);
// The report file: made afresh (whatever held its name is removed first),
// appended to, renamed.
std::intptr_t report_create(const std::string& dst, const std::string& name, std::string& error);
bool report_write(std::intptr_t file, const std::string& bytes);
void report_close(std::intptr_t file);
// Renames from over to; from is removed when that fails.
bool rename_own(const std::string& dst, const std::string& from, const std::string& to, std::string& error);
void remove_own(const std::string& dst, const std::string& name);
// One of dst's own files, handed to sink piece by piece; false if it does
// not exist or cannot be read.
bool read_own(const std::string& dst, const std::string& name,
              const std::function<void(const char*, std::size_t)>& sink);

// A line of korvandel's console text (ISO 8859-1) as the report and the
// summary give it: unchanged on POSIX, in UTF-8 on Windows.
std::string console_text(const std::string& latin1);

// Console: standard output and error; each line feed written as CR LF to a
// file or pipe on Windows. Text is UTF-8 on Windows (shown as
// such on a console), bytes on POSIX.
void write_out(const std::string& text);
void write_err(const std::string& text);
bool err_is_terminal();

double now_seconds();
unsigned processors();
// The highest number of runs at a time the system can wait for.
unsigned max_jobs();

// The limits that bound the runs at a time: the processes the user may have
// (RLIMIT_NPROC; 0 for no limit, as for root) and the descriptors the batch
// may hold (RLIMIT_NOFILE; 0 for no limit), and max_jobs().
struct RunLimits {
    std::uint64_t processes = 0;
    std::uint64_t descriptors = 0;
    unsigned cap = 1;
};
RunLimits run_limits();

#ifdef _WIN32
// A wide argument in WTF-8.
std::string from_wide_argument(const wchar_t* arg);
#endif

}  // namespace kb

#endif
