// Files and process set-up on Windows.
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform.hpp"

namespace {

bool is_disk_file(HANDLE h) {
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_DISK;
}

// Whether two handles are the same disk file: same volume serial number and
// same file index. Handles that are not disk files (the console, pipes, NUL)
// never match. Some handles, such as a standard output that wine inherits
// from its host, give no file information and only their file id, with a
// volume serial number of 0: the ids alone then decide. Two volumes may hold
// one file index, so a file index matches only with the same serial number
// (0 for both where the system knows neither, as wine for a drive mapped
// after its start: such files are taken as one, the cautious way).
bool same_file(HANDLE a, HANDLE b) {
    if (!is_disk_file(a) || !is_disk_file(b)) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION ia;
    BY_HANDLE_FILE_INFORMATION ib;
    if (GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib)) {
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
               ia.nFileIndexLow == ib.nFileIndexLow;
    }
    FILE_ID_INFO fa;
    FILE_ID_INFO fb;
    if (!GetFileInformationByHandleEx(a, FileIdInfo, &fa, sizeof fa) ||
        !GetFileInformationByHandleEx(b, FileIdInfo, &fb, sizeof fb)) {
        return false;
    }
    bool volumes_agree =
        fa.VolumeSerialNumber == fb.VolumeSerialNumber || fa.VolumeSerialNumber == 0 || fb.VolumeSerialNumber == 0;
    return volumes_agree && std::memcmp(&fa.FileId, &fb.FileId, sizeof fa.FileId) == 0;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A named pipe whose server only reads refuses a client that asks to read
// as well: it is opened for writing only. Nothing but a pipe is taken that
// way, and nothing is created.
bool open_pipe_for_writing(const wchar_t* path, int* fd) {
    if (_wsopen_s(fd, path, _O_WRONLY | _O_BINARY, _SH_DENYNO, 0) != 0) {
        return false;
    }
    if (GetFileType(handle_of(*fd)) != FILE_TYPE_PIPE) {
        _close(*fd);
        return false;
    }
    return true;
}

}  // namespace

bool platform_start() {
    // The C runtime reserves descriptors 0, 1 and 2 for the standard streams
    // from the start of the process, so no open can yield them.
    return true;
}

int platform_open_input(const wchar_t* path) {
    // Shared for reading and writing, not for deleting or renaming. A
    // directory cannot be opened this way.
    int fd = -1;
    if (_wsopen_s(&fd, path, _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) {
        return -1;
    }
    return fd;
}

int platform_open_output(const wchar_t* path, int input_fd) {
    if (input_fd < 0) {
        return -1;
    }
    // Not truncated on open: the output may turn out to be the input itself,
    // or the file that standard output goes to. Created writable by its
    // owner, so that the next run can replace it.
    int fd = -1;
    if (_wsopen_s(&fd, path, _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
        if (!open_pipe_for_writing(path, &fd)) {
            return -1;
        }
    }
    HANDLE h = handle_of(fd);
    if (same_file(h, handle_of(input_fd)) || same_file(h, GetStdHandle(STD_OUTPUT_HANDLE)) ||
        platform_cut_back(fd, 0) == PLATFORM_CUT_FAILED) {
        _close(fd);
        return -1;
    }
    return fd;
}

const char* platform_console_path(const wchar_t* path, char* buffer, int size) {
    // No flags and no default character: the system's best-fit mapping, as
    // for the narrow command line (a fullwidth letter shows as the letter, a
    // character without a fit as '?'). The buffer holds the longest path a
    // command line can give; should one not fit, it shows empty.
    if (WideCharToMultiByte(CP_ACP, 0, path, -1, buffer, size, nullptr, nullptr) == 0) {
        buffer[0] = '\0';
    }
    return buffer;
}

bool platform_close(int fd) {
    return _close(fd) == 0;
}
