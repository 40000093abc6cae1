"""What every test program shares: the tree writer, the scan of a session's
processes, a tmpfs of a test's own, the drives of the wine prefix, and a
daemon's end with the test that started it."""

import ctypes
import os
import signal
import subprocess

# Stand, in a tree, for a FIFO and for an empty folder.
FIFO = object()
DIR = object()


def write_tree(folder, tree):
    """Makes the folder and the tree in it: path (str or bytes) -> the bytes
    of a file, FIFO, DIR, or a callable that makes the file at the path it is
    given; the folders on the way are made too."""
    os.makedirs(folder, exist_ok=True)
    for rel, what in tree.items():
        path = os.path.join(os.fsencode(folder), os.fsencode(rel))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if what is DIR:
            os.makedirs(path, exist_ok=True)
        elif what is FIFO:
            os.mkfifo(path)
        elif callable(what):
            what(path)
        else:
            with open(path, "wb") as f:
                f.write(what)


def link(target):
    """An entry of a tree that is a symbolic link to target."""
    return lambda path: os.symlink(target, path)


def processes(session=None, under=None):
    """The live processes (pid, argument vector as bytes) of the session, or
    those whose current folder is the folder under or below it: only those,
    as another test run on this machine may have processes of the same names
    and arguments. Zombies are left out: they hold nothing and cannot be
    killed."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z" or session is not None and int(fields[3]) != session:
                continue
            if under is not None:
                cwd = os.readlink("/proc/%s/cwd" % pid)
                if cwd != under and not cwd.startswith(under + "/"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        yield int(pid), argv[:-1] if argv and not argv[-1] else argv


def mount_tmpfs(point, size):
    """Mounts a fresh tmpfs of size bytes on the folder point (made if need
    be); its root's mode is 0755."""
    os.makedirs(point, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "korvandel-test", point], check=True,
                   capture_output=True, timeout=30)


def unmount_tmpfs(point):
    """Unmounts what mount_tmpfs mounted, and removes the mount point."""
    if os.path.ismount(point):
        subprocess.run(["umount", point], timeout=30)
    try:
        os.rmdir(point)
    except OSError:
        pass


def drive_link(letter):
    """The link of the wine prefix (WINEPREFIX) that is the drive letter."""
    return os.path.join(os.environ["WINEPREFIX"], "dosdevices", letter.lower() + ":")


def map_drive(letter, target):
    """Maps the drive of the wine prefix to the folder target; gives the folder
    it was mapped to before, or None."""
    link = drive_link(letter)
    before = os.readlink(link) if os.path.islink(link) else None
    if before is not None:
        os.unlink(link)
    os.symlink(target, link)
    return before


def unmap_drive(letter, target, before=None):
    """Undoes map_drive(letter, target): the drive is mapped back to before,
    or removed; a drive that another mapped since is left alone."""
    link = drive_link(letter)
    if not os.path.islink(link) or os.readlink(link) != target:
        return
    os.unlink(link)
    if before is not None:
        os.symlink(before, link)


PR_SET_PDEATHSIG = 1  # <linux/prctl.h>


def end_with_parent():
    """In a child before exec (Popen's preexec_fn): SIGTERM once the process
    that started it ends, so that a daemon a test runs ends with it should the
    test be killed before it can stop it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")


def stop_child(proc, timeout):
    """Ends a child the test started and still holds, through its handle:
    SIGTERM, then SIGKILL if it has not ended within timeout seconds."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)
