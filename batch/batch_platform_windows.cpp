// korvandel-batch on Windows: FindFirstFileExW, CreateProcessW,
// WaitForMultipleObjects, the console's control handler.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "batch_platform.hpp"
#include "names.hpp"

namespace kb {
namespace {

// UTF-16 to WTF-8: UTF-8, with an unpaired surrogate written as its own
// three bytes, so that any name comes back unchanged.
std::string from_wide(const wchar_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t k = 0; k < length; ++k) {
        std::uint32_t c = static_cast<std::uint16_t>(text[k]);
        // Both halves of a pair must be there before they are joined: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, four bytes. A high surrogate that is last or followed by
        // anything else keeps its own value and takes the three-byte branch below, so D800 alone
        // becomes ED A0 80.
        if (c >= 0xD800 && c < 0xDC00 && k + 1 < length) {
            std::uint32_t low = static_cast<std::uint16_t>(text[k + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++k;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// For text that ends in a null; the other overload takes a length and needs no terminator.
std::string from_wide(const wchar_t* text) {
    return from_wide(text, std::wcslen(text));
}

// The inverse of from_wide, three-byte surrogates included. It does not check its input: the first
// byte alone decides how many bytes are taken, so the text is expected to be well-formed WTF-8.
std::wstring to_wide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        auto b = static_cast<unsigned char>(text[k]);
        std::uint32_t c = b;
        std::size_t more = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        if (more > 0) {
            // The mask keeps the payload bits of the lead byte: 0x1F for one following byte, 0x0F
            // for two, 0x07 for three.
            c = b & (0x3F >> more);
        }
        ++k;
        // The test on k stops a sequence cut off by the end of the text from reading past it.
        for (std::size_t m = 0; m < more && k < text.size(); ++m, ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
        }
        // Back to a surrogate pair, as wchar_t has 16 bits here: 0x1F600 less 0x10000 is 0xF600,
        // whose upper part 0x3D gives D83D and lower ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

// The system's own words for an error code, or "error N" when it has none. FormatMessageW
// allocates the text, so it is freed here with LocalFree; inserts are ignored because no arguments
// are passed for a message's %1.
std::string system_error(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? from_wide(text, n) : "error " + std::to_string(code);
    if (text != nullptr) {
        LocalFree(text);
    }
    // System messages end in a full stop and a line break; both go, so that the text can stand
    // inside a longer line.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

// To be called straight after the call that failed, since a later API call may replace the code.
// Where a handle must be closed first, the callers save GetLastError and use system_error.
std::string last_error() {
    return system_error(GetLastError());
}

// The wide path of a native one; a drive's root ("\\?\R:") keeps its
// backslash, without which it would name the device.
std::wstring wide_path(const std::string& native) {
    std::wstring path = to_wide(native);
    // native_path cuts a root down to this form so that a backslash and a name can be appended;
    // here, where the root itself is opened, the backslash comes back.
    if (!path.empty() && path.back() == L':') {
        path += L'\\';
    }
    return path;
}

// A handle kept in one of the integers of the platform's interface (a pid
// on POSIX), and back.
HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

// Raised by on_control on a thread of the system's and read by interrupts() on the batch's, hence
// the interlocked calls.
volatile LONG interrupt_count = 0;
// Wakes wait_run when an interruption comes. Null until catch_interrupts makes it, and both
// on_control and wait_run allow for that.
HANDLE interrupt_event = nullptr;
// Opened by the first start_run and kept for the later ones, as the standard input and error of
// the runs.
HANDLE null_device = INVALID_HANDLE_VALUE;

// Counts the interruption before it sets the event, so that a thread woken in wait_run finds the
// new count. Returning TRUE keeps the default handler, which would end the process, from being
// called.
BOOL WINAPI on_control(DWORD event) {
    // The count stays at 100 however many more events come, so it cannot run over.
    if (InterlockedIncrement(&interrupt_count) > 100) {
        InterlockedDecrement(&interrupt_count);
    }
    if (interrupt_event != nullptr) {
        SetEvent(interrupt_event);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process when this returns: the batch's own
        // thread has these seconds to write the report and the summary.
        Sleep(4000);
    }
    return TRUE;
}

// Shortages of the system, as against faults of one file or program. open_log answers them with
// LOG_BUSY and start_run with run.busy, so that the caller can tell the two apart.
bool out_of_resources(DWORD code) {
    return code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ||
           code == ERROR_NO_SYSTEM_RESOURCES || code == ERROR_COMMITMENT_LIMIT;
}

// An argument as the C runtime splits it back: in double quotes, a quote
// inside as \", the backslashes before a quote (or the closing one) doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // Quoted even when nothing in it needs it: an empty argument must still arrive as one, and
    // blanks must not split it.
    line += L'"';
    // Backslashes are held back and counted, because how many to write depends on the character
    // after them.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Each backslash twice and one more for the quote: a\"b, with one backslash, is
            // written as a\\\"b, with three.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Writes the whole text, in pieces of at most 64 KiB, going on after a short write. On false some
// of it may already have been written; empty text succeeds without a call.
bool write_handle(HANDLE h, const std::string& text) {
    const char* data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        DWORD n = 0;
        DWORD ask = size > 65536 ? 65536 : static_cast<DWORD>(size);
        // A write that succeeds with no bytes counts as a failure, or the loop would not end.
        if (!WriteFile(h, data, ask, &n, nullptr) || n == 0) {
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Output is best effort: with no standard handle the text is dropped, and a failed write is not
// reported.
void write_std(DWORD which, const std::string& text) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    // GetConsoleMode succeeds for a console alone. There the text goes out as UTF-16, whatever the
    // console's code page; a file or pipe gets the UTF-8 bytes below.
    if (GetConsoleMode(h, &mode)) {
        std::wstring wide = to_wide(text);
        DWORD n = 0;
        WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr);
        return;
    }
    std::string crlf;
    crlf.reserve(text.size() + 16);
    for (char c : text) {
        // The text is expected with bare \n; one that already had \r\n would come out as \r\r\n.
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    write_handle(h, crlf);
}

}  // namespace

// Adds the folder's entries to what the two containers hold. The names stand one after another in
// names, each with its null, and an Entry keeps the offset of its own: after "a.txt" at 0 the next
// name is at 6. On false the entries read so far stay in both.
bool list_dir(const std::string& native, std::vector<Entry>& entries, std::string& names, std::string& error) {
    WIN32_FIND_DATAW data;
    // The native path has no trailing backslash, not even for a root, so appending one here fits
    // every folder, and wide_path is not wanted.
    std::wstring pattern = to_wide(native) + L"\\*";
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            return true;  // a drive's root, which has no "." and "..", when it is empty
        }
        error = system_error(code);
        return false;
    }
    do {
        const wchar_t* name = data.cFileName;
        // Exactly "." and ".." are skipped; ".git" or "..." are kept. In a do-while, continue goes
        // to the condition, so the next entry is still fetched.
        if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) {
            continue;
        }
        // A link to a file keeps this kind: the reparse attribute is looked at for folders alone.
        EntryKind kind = ENTRY_FILE;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // A junction, a link to a folder or any other reparse point to one.
            kind = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ENTRY_LINK_DIR : ENTRY_DIR;
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            kind = ENTRY_OTHER;
        }
        std::string utf8 = from_wide(name);
        entries.push_back(Entry{static_cast<std::uint32_t>(names.size()), kind});
        // One byte more than the size, to take the null that c_str() ends with.
        names.append(utf8.c_str(), utf8.size() + 1);
    } while (FindNextFileW(find, &data));
    // FindNextFileW returns false both at the end and on an error; the code tells which, and is
    // read before FindClose can change it.
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) {
        error = system_error(code);
        return false;
    }
    return true;
}

bool open_dir(const OpenDir* /*parent*/, const std::string& /*name*/, const std::string& native, bool follow_link,
              OpenDir& dir, std::string& error) {
    // The folder is opened to learn its identity, not to list it. Without
    // FILE_FLAG_BACKUP_SEMANTICS CreateFileW does not open folders at all; full sharing keeps this
    // from getting in the way of other programs.
    HANDLE h = CreateFileW(wide_path(native).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = GetFileInformationByHandle(h, &info);
    // Saved before CloseHandle may replace it; it means something only when known is false.
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!known) {
        error = system_error(code);
        return false;
    }
    // The handle is already closed, so 0 merely marks the folder as open; list_open_dir goes by
    // path and close_dir has nothing to release.
    dir.handle = 0;
    // Volume and file index together name the folder itself, whichever path led to it.
    dir.id =
        DirId{info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

namespace {

DirId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return DirId{info.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The identity and number of names of the file at a path; own: a reparse
// point there is looked at itself.
bool file_info(const std::string& native, bool own, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(wide_path(native).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BOOL known = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return known != 0;
}

}  // namespace

// Links are followed, so two paths that lead to one file or folder give equal ids. id is left
// alone on failure.
bool path_id(const std::string& native, DirId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!file_info(native, false, info)) {
        return false;
    }
    id = id_of(info);
    return true;
}

bool list_open_dir(const OpenDir& /*dir*/, const std::string& native, std::vector<Entry>& entries, std::string& names,
                   std::string& error) {
    return list_dir(native, entries, names, error);
}

void close_dir(OpenDir& dir) {
    dir.handle = -1;
}

bool path_fits(const std::string& /*native*/) {
    return true;
}

// Goes through UTF-16 so that letters beyond ASCII are raised too, by the system's own table; the
// number of UTF-16 units stays the same.
void upper_case(std::string& name) {
    std::wstring wide = to_wide(name);
    if (!wide.empty()) {
        CharUpperBuffW(&wide[0], static_cast<DWORD>(wide.size()));
    }
    name = from_wide(wide.c_str(), wide.size());
}

// Attributes are those of the name itself, but a junction or a link to a folder has the directory
// attribute as well and so passes.
bool is_dir(const std::string& native, std::string& error) {
    DWORD attributes = GetFileAttributesW(wide_path(native).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = last_error();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // No call has failed at this point, so the code is supplied by hand to get a fitting
        // message.
        error = system_error(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

// A folder that is already there counts as success. Only the last part of the path is made, so its
// parent must exist.
bool make_dir(const std::string& native, std::string& error) {
    if (CreateDirectoryW(wide_path(native).c_str(), nullptr)) {
        return true;
    }
    DWORD code = GetLastError();
    // Creating a drive's root is answered with "access denied" although it exists, so that code is
    // checked against is_dir as well.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
        if (is_dir(native, error)) {
            return true;
        }
    }
    // Replaces what is_dir may have written: the reason the creation failed is the one to report.
    error = system_error(code);
    return false;
}

bool native_path(const std::string& user, std::string& native, std::string& error) {
    std::wstring path = to_wide(user_base(user));
    // With no buffer the call returns the size needed, the null included; the second call returns
    // the length without it.
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n + 1, L'\0');
    n = n == 0 ? 0 : GetFullPathNameW(path.c_str(), n + 1, &full[0], nullptr);
    if (n == 0) {
        error = last_error();
        return false;
    }
    full.resize(n);
    // Stops at three characters, which leaves "R:\" whole for the next step to deal with.
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) {
        full.pop_back();
    }
    if (full.size() == 3 && full[1] == L':') {
        full.pop_back();  // "R:\" as "R:", to which "\name" is appended
    }
    if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) {
        native = from_wide(full.c_str(), full.size());
    } else if (full.compare(0, 2, L"\\\\") == 0) {
        // A share loses its two leading backslashes to the prefix: \\server\share\x becomes
        // \\?\UNC\server\share\x.
        native = "\\\\?\\UNC\\" + from_wide(full.c_str() + 2);
    } else {
        native = "\\\\?\\" + from_wide(full.c_str(), full.size());
    }
    return true;
}

// The user's path without needless trailing separators: "R:\a\\" becomes "R:\a", while "R:\" and a
// lone "\" stay as they are.
std::string user_base(const std::string& user) {
    std::string base = user;
    if (base.size() == 2 && base[1] == ':') {
        base += '\\';  // a drive alone is its root
    }
    while (base.size() > 1 && (base.back() == '\\' || base.back() == '/') && base[base.size() - 2] != ':') {
        base.pop_back();
    }
    return base;
}

namespace {

// The first code is for the last part of a path, the second for a folder on the way to it.
bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// A file or folder opened for its attributes alone; own: a reparse point at
// its end is opened itself, not followed.
HANDLE open_attributes(const std::string& native, bool own) {
    return CreateFileW(wide_path(native).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

// The path of an open file with every junction and link on it resolved, in
// the \\?\ form, no trailing backslash; false if the system cannot tell.
bool final_path(HANDLE h, std::string& path) {
    // Room for the longest path Windows takes, so one call is enough; a result as large as the
    // buffer means that it did not fit.
    std::wstring buffer(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, &buffer[0], static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buffer.size()) {
        return false;
    }
    buffer.resize(n);
    // Gives a root the same shape as native_path does, "\\?\R:", so that the two can be compared
    // and appended to.
    while (!buffer.empty() && buffer.back() == L'\\') {
        buffer.pop_back();
    }
    path = from_wide(buffer.c_str(), buffer.size());
    return true;
}

}  // namespace

bool real_path(const std::string& native, std::string& real, std::string& error) {
    // ".." was taken as text by GetFullPathNameW, as Windows does before any
    // link; what exists is resolved through its reparse points, the rest
    // (which holds none) appended.
    std::string head = native;
    std::string rest;
    // Parts are taken off the end until something opens. With only \\?\R:\a there, \\?\R:\a\b\c
    // moves "\c" and then "\b" to rest, and the resolved \\?\R:\a gets "\b\c" back.
    for (;;) {
        HANDLE h = open_attributes(head, false);
        if (h != INVALID_HANDLE_VALUE) {
            if (!final_path(h, real)) {
                // Where the system cannot tell the resolved path, the one that was opened stands
                // in for it.
                real = head;
            }
            CloseHandle(h);
            break;
        }
        DWORD code = GetLastError();
        std::size_t cut = head.find_last_of('\\');
        if (!is_missing(code) || cut == std::string::npos || cut < 4) {
            error = native + ": " + system_error(code);
            return false;
        }
        // Put in front, as the parts come last one first; the backslash at the cut goes with its
        // part.
        rest.insert(0, head, cut, std::string::npos);
        head.resize(cut);
    }
    real += rest;
    // path_inside compares byte by byte, so letter case has to be levelled here.
    upper_case(real);
    return true;
}

// Both paths should come from real_path, and outer must not be empty. The character after the
// common part decides: R:\A\B is inside R:\A, but R:\AB is not. A path is inside itself.
bool path_inside(const std::string& inner, const std::string& outer) {
    return inner.compare(0, outer.size(), outer) == 0 &&
           (inner.size() == outer.size() || inner[outer.size()] == '\\' || outer.back() == '\\');
}

std::string tool_arg(const std::string& base, const std::string& native_base, const std::string& rel) {
    // Begins with the base as the user wrote it, so that the tool gets a path in the user's own
    // form where that will do.
    std::string arg = base;
    if (arg.empty() || (arg.back() != '\\' && arg.back() != '/')) {
        arg += '\\';
    }
    arg += rel;
    // The long form, which every system takes, and in which a device's
    // name or a trailing dot or blank is a file's name.
    if (to_wide(arg).size() >= MAX_PATH || (literal_form(native_base) && !path_literal_problem(rel).empty())) {
        // MAX_PATH is 260 with the null, so 259 UTF-16 units still pass above and 260 do not;
        // bytes would count wrongly, hence to_wide. native_base carries no trailing backslash, so
        // one is put in.
        arg = native_base + '\\' + rel;
    }
    return arg;
}

bool own_folder(std::string& folder) {
    std::wstring self(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()));
    // On a path too long for the buffer the call returns the buffer's size, so that counts as
    // failure too.
    if (n == 0 || n >= self.size()) {
        return false;
    }
    self.resize(n);
    std::size_t cut = self.find_last_of(L"\\/");
    if (cut == std::wstring::npos) {
        return false;
    }
    folder = from_wide(self.c_str(), cut);
    return true;
}

bool path_variable(std::string& value) {
    std::wstring path(32768, L'\0');
    DWORD n = GetEnvironmentVariableW(L"PATH", &path[0], static_cast<DWORD>(path.size()));
    // 0 covers a missing PATH and an empty one alike; a value of the buffer's size or more means
    // it did not fit and was not copied.
    if (n == 0 || n >= path.size()) {
        return false;
    }
    value = from_wide(path.c_str(), n);
    return true;
}

// Any existing name that is not a folder passes; neither its extension nor its contents are looked
// at.
bool is_executable(const std::string& path) {
    DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool open_dst(const std::string& native, OutFolder& dst, std::string& error) {
    if (!is_dir(native, error)) {
        return false;
    }
    dst.handle = -1;  // DST's parts are checked by path, from DST down
    dst.native = native;
    return true;
}

namespace {

// The folder path, made first when make; never a reparse point.
FolderOpen check_part(const std::string& path, bool make, DWORD& code) {
    if (make && !CreateDirectoryW(wide_path(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        code = GetLastError();
        return FOLDER_FAILED;
    }
    // The name itself is opened, even just after the creation: CreateDirectoryW also says "already
    // exists" for a link, which must be found and not followed.
    HANDLE h = open_attributes(path, true);
    if (h == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        // After an attempt to make the folder, its absence is a failure and not a plain "missing".
        return is_missing(code) && !make ? FOLDER_MISSING : FOLDER_FAILED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = GetFileInformationByHandle(h, &info);
    // Set ahead for the case of an ordinary file in the folder's place, where no call fails but a
    // reason is still needed.
    code = known ? ERROR_DIRECTORY : GetLastError();
    CloseHandle(h);
    // Asked before the directory attribute, since a junction has both.
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return FOLDER_LINK;
    }
    return known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FOLDER_OPENED : FOLDER_FAILED;
}

// Two hard links to one file count as the same. If either handle cannot be queried the answer is
// false.
bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x;
    BY_HANDLE_FILE_INFORMATION y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

// Goes down from dst one part at a time, since a link in the middle would lead out of dst unseen:
// "a\b" checks dst\a and then dst\a\b. An empty rel gives dst itself. With make, folders made
// before a failure stay; folder is set on success alone.
FolderOpen open_below(const OutFolder& dst, const std::string& rel, bool make, OutFolder& folder, std::string& error) {
    std::string path = dst.native;
    std::size_t from = 0;
    while (from < rel.size()) {
        // find gives npos at the last part, and min turns that into the end of rel.
        std::size_t cut = std::min(rel.find('\\', from), rel.size());
        path += '\\';
        path.append(rel, from, cut - from);
        DWORD code = 0;
        FolderOpen got = check_part(path, make, code);
        if (got != FOLDER_OPENED) {
            // For a link, error holds the part of rel up to and including it, not a message.
            error = got == FOLDER_LINK ? rel.substr(0, cut) : system_error(code);
            return got;
        }
        from = cut + 1;
    }
    folder.handle = -1;
    folder.native = path;
    return FOLDER_OPENED;
}

// open_dst and open_below leave -1 here, for which there is nothing to close; a second call does
// no harm.
void close_folder(OutFolder& folder) {
    if (folder.handle != -1) {
        CloseHandle(as_handle(folder.handle));
        folder.handle = -1;
    }
}

bool folds_case(const OutFolder& /*dst*/, std::string& /*note*/) {
    return true;
}

// Looks at a link itself, not at its target. id and links are set on success alone.
bool name_id(const OutFolder& folder, const std::string& name, DirId& id, std::uint32_t& links) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!file_info(folder.native + '\\' + name, true, info)) {
        return false;
    }
    id = id_of(info);
    links = info.nNumberOfLinks;
    return true;
}

NameKind kind_in(const OutFolder& folder, const std::string& name) {
    DWORD attributes = GetFileAttributesW(wide_path(folder.native + '\\' + name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A name that exists but cannot be queried is NAME_OTHER, so that it is not taken for a
        // free one.
        return is_missing(GetLastError()) ? NAME_MISSING : NAME_OTHER;
    }
    // Links come first: a junction is also a directory, and would otherwise pass for one.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return NAME_LINK;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return NAME_DIR;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? NAME_OTHER : NAME_FILE;
}

// Follows links, unlike is_plain_file. The file type rules out pipes and character devices, which
// can be opened by path as well.
bool is_regular_file(const std::string& native) {
    HANDLE h = open_attributes(native, false);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(h);
    return regular;
}

LogOpen open_log(const OutFolder& folder, const std::string& name, const std::string& input_native,
                 const std::vector<DirId>& inputs, std::intptr_t& log, std::string& error) {
    // OPEN_ALWAYS leaves an existing file's contents alone until the checks below are done; it is
    // emptied later through this same handle, so the file checked is the file emptied. Read access
    // is for read_log.
    HANDLE h = CreateFileW(wide_path(folder.native + '\\' + name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        error = system_error(code);
        return out_of_resources(code) ? LOG_BUSY : LOG_FAILED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    LogOpen verdict = LOG_OPENED;
    if (!GetFileInformationByHandle(h, &info)) {
        error = last_error();
        verdict = LOG_FAILED;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        verdict = LOG_IS_LINK;
    } else {
        // Opened through links, to reach the file the run will really read. If it cannot be opened
        // this comparison is left out, and the ones below still apply.
        HANDLE input = open_attributes(input_native, false);
        if (input != INVALID_HANDLE_VALUE && same_file(h, input)) {
            verdict = LOG_IS_INPUT;
        }
        if (input != INVALID_HANDLE_VALUE) {
            CloseHandle(input);
        }
        // A file with a second name would be changed under that name as well, so it is refused
        // like a link. The search after it needs inputs sorted in DirId's order.
        if (verdict == LOG_OPENED && info.nNumberOfLinks > 1) {
            verdict = LOG_IS_LINK;
        } else if (verdict == LOG_OPENED && std::binary_search(inputs.begin(), inputs.end(), id_of(info))) {
            verdict = LOG_IS_OTHER_INPUT;
        }
    }
    LARGE_INTEGER zero{};
    // Reached with a verdict of LOG_OPENED alone: the end of the file is set at its beginning,
    // which drops an earlier log.
    if (verdict == LOG_OPENED && (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))) {
        error = last_error();
        verdict = LOG_FAILED;
    }
    if (verdict != LOG_OPENED) {
        CloseHandle(h);
        return verdict;
    }
    // The handle now belongs to the caller; once it is in a Run, close_log releases it.
    log = reinterpret_cast<std::intptr_t>(h);
    return LOG_OPENED;
}

bool start_run(const std::string& tool, const std::string& in, const std::string& out, Run& run, std::string& error) {
    // Made once and inheritable from the start, as it holds nothing private to one run.
    if (null_device == INVALID_HANDLE_VALUE) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
    }
    HANDLE log = as_handle(run.log);
    run.busy = false;
    std::wstring tool_wide = to_wide(tool);
    std::wstring line;
    // The tool's path comes first as the program's own argument zero; the input and output follow.
    append_quoted(line, tool_wide);
    line += L' ';
    append_quoted(line, to_wide(in));
    line += L' ';
    append_quoted(line, to_wide(out));
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The run reads an immediate end of file and its error output is dropped: its standard output
    // alone reaches the log.
    startup.hStdInput = null_device;
    startup.hStdOutput = log;
    startup.hStdError = null_device;
    PROCESS_INFORMATION process;
    // Only this run inherits its log: the handle is inheritable for the time
    // of the call alone (the batch starts its runs from one thread). Its own
    // process group keeps the console's Ctrl-C from it: the batch decides.
    SetHandleInformation(log, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    BOOL started = CreateProcessW(tool_wide.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                  nullptr, nullptr, &startup, &process);
    // Saved before the next call can replace it.
    DWORD code = GetLastError();
    SetHandleInformation(log, HANDLE_FLAG_INHERIT, 0);
    if (!started) {
        run.busy = out_of_resources(code);
        // On failure the log is closed here, so the caller has no handle left to release.
        close_log(run);
        error = "korvandel could not be started: " + system_error(code);
        return false;
    }
    // Only the process handle is needed from here on; wait_run closes it when the run has ended.
    CloseHandle(process.hThread);
    run.process = reinterpret_cast<std::intptr_t>(process.hProcess);
    return true;
}

// Waits for one run to end or for an interruption. Returns the index in runs, WAIT_SIGNAL or
// WAIT_ERROR. There may be at most max_jobs() runs, which leaves the last place in the array for
// the event.
int wait_run(const std::vector<Run>& runs, RunEnd& end, std::string& error) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    for (const Run& run : runs) {
        handles[count++] = as_handle(run.process);
    }
    // Stored even when null, but then left out of the number waited for. Being last it yields to a
    // run that has ended, as the lowest signalled index is returned; the event stays set for the
    // next wait.
    handles[count] = interrupt_event;
    DWORD n = count + (interrupt_event != nullptr ? 1 : 0);
    DWORD got = WaitForMultipleObjects(n, handles, FALSE, INFINITE);
    if (got == WAIT_FAILED || got == WAIT_TIMEOUT || got >= WAIT_OBJECT_0 + n) {
        error = got == WAIT_FAILED ? last_error() : "wait ended with " + std::to_string(got);
        // Without a working wait the ends of the runs cannot be learned, so they are all ended.
        for (const Run& run : runs) {
            kill_run(run);
        }
        return WAIT_ERROR;
    }
    if (got >= WAIT_OBJECT_0 + count) {
        return WAIT_SIGNAL;
    }
    std::size_t k = got - WAIT_OBJECT_0;
    DWORD code = 0;
    GetExitCodeProcess(handles[k], &code);
    // The caller must take this run out of its list before the next wait, as its handle is no
    // longer valid.
    CloseHandle(handles[k]);
    // This code, which kill_run also gives, is reported as signal 2, like an interrupted process
    // on POSIX. Any other is an exit status, and large ones turn negative: 0xC0000005 becomes
    // -1073741819.
    end.exited = code != STATUS_CONTROL_C_EXIT;
    end.signal = end.exited ? 0 : 2;
    end.status = static_cast<std::int32_t>(code);
    return static_cast<int>(k);
}

void stop_run(const Run& run) {
    // Ctrl-Break, which a console program cannot turn off as it can Ctrl-C,
    // to the run's process group; a run without a console is ended.
    DWORD id = GetProcessId(as_handle(run.process));
    // An id of 0 must not reach GenerateConsoleCtrlEvent, where it means every process on this
    // console, the batch included. The run's id serves as its group's because start_run made it
    // the head of a new one.
    if (id == 0 || !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id)) {
        kill_run(run);
    }
}

void kill_run(const Run& run) {
    // The exit code makes wait_run report the run as interrupted. The handle stays open for that
    // wait to find it.
    TerminateProcess(as_handle(run.process), STATUS_CONTROL_C_EXIT);
}

// Gives the first head bytes of the log and its last tail bytes, with nothing to mark a gap
// between them, and closes the log: it can be read once.
void read_log(Run& run, std::string& text, std::size_t head, std::size_t tail) {
    auto h = as_handle(run.log);
    text.assign(head, '\0');
    // The offset is given outright, here 0, because the run wrote through the same file object and
    // has left its position at the end.
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    DWORD n = 0;
    if (!ReadFile(h, &text[0], static_cast<DWORD>(head), &n, &at)) {
        n = 0;
    }
    text.resize(n);
    LARGE_INTEGER size;
    if (n == head && GetFileSizeEx(h, &size) && size.QuadPart > static_cast<LONGLONG>(head)) {
        // Never starts before head, so no byte comes twice. With head 100 and tail 50, a log of
        // 120 bytes is read from 100 on, and one of 1000 from 950 on.
        LONGLONG from = std::max(static_cast<LONGLONG>(head), size.QuadPart - static_cast<LONGLONG>(tail));
        std::string end(static_cast<std::size_t>(size.QuadPart - from), '\0');
        std::memset(&at, 0, sizeof at);
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD m = 0;
        // If the end cannot be read, the beginning is still returned.
        if (ReadFile(h, &end[0], static_cast<DWORD>(end.size()), &m, &at)) {
            text.append(end, 0, m);
        }
    }
    close_log(run);
}

void close_log(Run& run) {
    if (run.log != -1) {
        CloseHandle(as_handle(run.log));
        run.log = -1;
    }
}

void reset_signals() {}

void catch_interrupts() {
    // An auto-reset event: one wait uses it up, and several interruptions between two waits wake
    // the batch once, so interrupts() is what gives their number. It is made before the handler
    // that sets it is registered.
    interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_control, TRUE);
}

int interrupts() {
    return static_cast<int>(interrupt_count);
}

namespace {

// Nanoseconds since 1970 of a FILETIME (100 ns since 1601).
std::int64_t unix_nanoseconds(const FILETIME& time) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // For instance 116444736010000000 ticks leave 10000000, times 100 is 1000000000 ns, one second
    // into 1970. Earlier times come out negative.
    return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

std::wstring own_path(const std::string& dst, const std::string& name) {
    return wide_path(dst + '\\' + name);
}

}  // namespace

bool input_facts(const OpenDir& /*dir*/, const std::string& /*name*/, const std::string& native, InputFacts& facts) {
    // Opened for its attributes alone, through a link as korvandel opens it.
    BY_HANDLE_FILE_INFORMATION info;
    if (!file_info(native, false, info)) {
        return false;
    }
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.mtime_ns = unix_nanoseconds(info.ftLastWriteTime);
    facts.id = id_of(info);
    facts.keep_id = true;
    return true;
}

// Goes by the name's own attributes, so a link is refused even when it leads to an ordinary file.
bool is_plain_file(const std::string& native) {
    DWORD attributes = GetFileAttributesW(wide_path(native).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

FileKind own_file_kind(const std::string& dst, const std::string& name) {
    DWORD attributes = GetFileAttributesW(own_path(dst, name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        // Any error but absence is FILE_STRANGE: something may be there that cannot be looked at.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FILE_NONE : FILE_STRANGE;
    }
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0
               ? FILE_PLAIN
               : FILE_STRANGE;
}

FileKind take_lock(const std::string& dst, const std::string& name, std::string& error) {
    // Opened with no sharing, and never closed: no other batch can open it
    // while this one runs. A reparse point is opened itself, and refused.
    HANDLE h = CreateFileW(own_path(dst, name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        error = system_error(code);
        // A sharing violation means that someone else has the file open, which is told apart from
        // every other failure, FILE_NONE.
        return code == ERROR_SHARING_VIOLATION ? FILE_STRANGE : FILE_NONE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        error = "not a regular file";
        CloseHandle(h);
        return FILE_NONE;
    }
    // The handle is left to the system, which closes it when the process ends in whatever way; a
    // lock file left on disk therefore blocks nobody.
    return FILE_PLAIN;
}

std::intptr_t report_create(const std::string& dst, const std::string& name, std::string& error) {
    // A new file: a link left in its place is removed (the link itself),
    // never written through.
    std::wstring path = own_path(dst, name);
    // The result does not matter: if something is still in the way, CREATE_NEW fails and reports
    // it.
    DeleteFileW(path.c_str());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_error();
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(h);
}

bool report_write(std::intptr_t file, const std::string& bytes) {
    return write_handle(as_handle(file), bytes);
}

void report_close(std::intptr_t file) {
    // Accepts the -1 of a failed report_create.
    if (file != -1) {
        CloseHandle(as_handle(file));
    }
}

bool rename_own(const std::string& dst, const std::string& from, const std::string& to, std::string& error) {
    // Takes the place of an existing target. On failure the source is deleted, so no half-finished
    // file stays behind; the error is read before that.
    if (!MoveFileExW(own_path(dst, from).c_str(), own_path(dst, to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = last_error();
        DeleteFileW(own_path(dst, from).c_str());
        return false;
    }
    return true;
}

void remove_own(const std::string& dst, const std::string& name) {
    DeleteFileW(own_path(dst, name).c_str());
}

// Hands the file to sink in pieces of up to 64 KiB, valid during the call alone. On false, sink
// may already have had some of it; an empty file gives true with no call.
bool read_own(const std::string& dst, const std::string& name,
              const std::function<void(const char*, std::size_t)>& sink) {
    HANDLE h = CreateFileW(own_path(dst, name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    char buffer[65536];
    DWORD n = 0;
    bool ok = true;
    // ok takes the outcome of the read itself; a read that succeeds with no bytes is the end of
    // the file.
    while ((ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0) {
        sink(buffer, n);
    }
    CloseHandle(h);
    return ok;
}

std::string console_text(const std::string& latin1) {
    std::wstring wide;
    for (char c : latin1) {
        // A Latin-1 byte is its own code point: E9 becomes U+00E9 and leaves as C3 A9. The cast to
        // unsigned char keeps bytes from 0x80 up from being sign-extended.
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return from_wide(wide.c_str(), wide.size());
}

void write_out(const std::string& text) {
    write_std(STD_OUTPUT_HANDLE, text);
}

void write_err(const std::string& text) {
    write_std(STD_ERROR_HANDLE, text);
}

bool err_is_terminal() {
    DWORD mode = 0;
    // Fails, and so gives false, when the error output is redirected or absent.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

double now_seconds() {
    // Counted from the system's start and untouched by changes of the clock, in steps of some
    // milliseconds; of use for differences, not as a time of day.
    return static_cast<double>(GetTickCount64()) / 1000.0;
}

unsigned processors() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1U;
}

unsigned max_jobs() {
    // 64 less 1 makes 63, the number of runs for which wait_run's array has room.
    return MAXIMUM_WAIT_OBJECTS - 1;  // one handle of the wait is the interruption's
}

RunLimits run_limits() {
    RunLimits limits;
    limits.cap = max_jobs();
    return limits;
}

std::string from_wide_argument(const wchar_t* arg) {
    return from_wide(arg);
}

}  // namespace kb
