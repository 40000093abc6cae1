// A sharing check of the end-to-end tests (Windows). While a run of the tool
// waits on a named pipe that this program serves, it checks what the run lets
// other processes do with the disk file it holds: open it for reading and
// writing (must succeed), delete it and rename it (both must fail with a
// sharing violation). It prints "ready" on standard output once the pipe
// \\.\pipe\NAME exists, then, as MODE says:
//   output  the pipe is the run's input: once the run has created FILE, its
//           output, FILE is checked, then the bytes of DATA are written into
//           the pipe and the pipe is closed, which ends the run's input;
//   input   the pipe is the run's output: once the run has opened it, FILE,
//           its input, is checked, then everything the run writes into the
//           pipe is read into the new file DATA, until the run closes it.
// Usage: share_check output|input NAME FILE DATA. Exits with 0 when every
// check and step succeeded, 1 otherwise (each failure on standard error).
// share_check hold FILE opens the existing FILE for reading, sharing only
// writing with other processes, prints "ready", and holds it for 120 s or
// until it is ended: a run that asks to read FILE as well cannot open it.
#include <cstdio>
#include <cwchar>

#include <windows.h>

namespace {

int failures = 0;

void fail(const char* what, DWORD error) {
    std::fprintf(stderr, "share_check: %s (error %lu)\n", what, error);
    ++failures;
}

unsigned char data[64 * 1024];

// Another process's open for reading and writing, delete and rename of the
// file the run holds.
void check_file(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail("opening the file for reading and writing failed", GetLastError());
    } else {
        CloseHandle(h);
    }
    if (DeleteFileW(path)) {
        fail("deleting the file succeeded", 0);
    } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
        fail("deleting the file failed, but not for sharing", GetLastError());
    }
    wchar_t moved[MAX_PATH];
    if (std::swprintf(moved, MAX_PATH, L"%ls.moved", path) < 0) {
        fail("the file's name is too long", 0);
        return;
    }
    if (MoveFileW(path, moved)) {
        fail("renaming the file succeeded", 0);
    } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
        fail("renaming the file failed, but not for sharing", GetLastError());
    }
}

// Waits until the file exists, for at most 30 s.
bool wait_for(const wchar_t* path) {
    for (int i = 0; i < 3000; ++i) {
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

int serve_input(HANDLE pipe, const wchar_t* file, const wchar_t* source) {
    HANDLE in = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        fail("opening the data file failed", GetLastError());
        return 1;
    }
    if (!wait_for(file)) {
        fail("the run never created its output", 0);
        return 1;
    }
    check_file(file);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, data, sizeof data, &got, nullptr)) {
            fail("reading the data file failed", GetLastError());
            return 1;
        }
        if (got == 0) {
            break;
        }
        DWORD put = 0;
        if (!WriteFile(pipe, data, got, &put, nullptr) || put != got) {
            fail("writing into the pipe failed", GetLastError());
            return 1;
        }
    }
    CloseHandle(in);
    return 0;
}

int take_output(HANDLE pipe, const wchar_t* file, const wchar_t* target) {
    HANDLE out = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        fail("creating the data file failed", GetLastError());
        return 1;
    }
    check_file(file);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, data, sizeof data, &got, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE) {
                break;
            }
            fail("reading the pipe failed", GetLastError());
            return 1;
        }
        DWORD put = 0;
        if (!WriteFile(out, data, got, &put, nullptr) || put != got) {
            fail("writing the data file failed", GetLastError());
            return 1;
        }
    }
    CloseHandle(out);
    return 0;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"hold") == 0) {
        HANDLE held = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            fail("opening the file to hold it failed", GetLastError());
            return 1;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        Sleep(120 * 1000);
        CloseHandle(held);
        return 0;
    }
    bool output = argc == 5 && std::wcscmp(argv[1], L"output") == 0;
    if (argc != 5 || (!output && std::wcscmp(argv[1], L"input") != 0)) {
        std::fprintf(stderr, "usage: share_check output|input NAME FILE DATA, or share_check hold FILE\n");
        return 2;
    }
    wchar_t name[MAX_PATH];
    if (std::swprintf(name, MAX_PATH, L"\\\\.\\pipe\\%ls", argv[2]) < 0) {
        std::fprintf(stderr, "share_check: name too long\n");
        return 2;
    }
    // Small pipe buffers, so that the run waits on the pipe while the file
    // is checked. The run opens its output for reading and writing.
    DWORD access = output ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_DUPLEX;
    HANDLE pipe = CreateNamedPipeW(name, access, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipe failed", GetLastError());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        fail("ConnectNamedPipe failed", GetLastError());
        return 1;
    }
    int status = output ? serve_input(pipe, argv[3], argv[4]) : take_output(pipe, argv[3], argv[4]);
    if (!CloseHandle(pipe)) {
        fail("closing the pipe failed", GetLastError());
    }
    return status != 0 || failures != 0 ? 1 : 0;
}
