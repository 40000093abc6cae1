"""What the end-to-end cases make before a run and undo after it: loop
devices, mounts, wine drives, the Windows pipe servers, and the helpers that
feed or read a FIFO or signal the tool while it runs.

A fixture of a case (its key "fixture") is made in the case's own folder and
undone there, so that cases run side by side, one table theme a process, do
not meet: every loop device and mount is the case's own, and the only drives
of the wine prefix that a case maps (K: for the full disks, M: and N: for the
volume serial numbers) belong to one case each."""

import functools
import os
import select
import shutil
import stat
import subprocess
import tempfile
import threading
import time

try:
    import resource
except ImportError:  # not on Windows hosts
    resource = None

import process_group
from testlib import map_drive, mount_tmpfs, unmap_drive, unmount_tmpfs, write_tree
from data import GEN_CYCLE, GEN_LENGTH, LOOP_IMAGE, PIPE_NAME, SPARSE_SIZE, THREE, generated_data
from record_model import rec

# Filled in by the runner: the platform the table runs for, the command that
# starts the tool, and the commands that start the named-pipe server, the
# sharing check and the test build of the tool whose closes fail (under wine,
# with wine's command), if given.
HOST = {"platform": "posix", "pipe_server": None, "share_check": None, "close_fails": None, "tool": []}


class Missing(str):
    """What needs() returns when a package that the tests install is missing,
    not the machine unable: with KORVANDEL_REQUIRE_ALL=1 the case then fails."""


class Fixture:
    """What a case needs made before its run: setup(folder) makes it in the
    case's folder once the case's files are written; needs() tells why it
    cannot be had here (the case is then skipped with a note), or None;
    teardown(folder), if given, undoes what is not a loop device or a mount.
    The runner detaches the loop devices that attach_loop attached in the
    folder and unmounts whatever is mounted there after every run, whatever
    its result, so a new fixture of loop devices or mounts needs no teardown.
    A needs() that makes a trial run of the set-up (tried) is asked once per
    run: wrap it in functools.cache."""

    def __init__(self, setup, needs, teardown=None):
        self.setup = setup
        self.needs = needs
        self.teardown = teardown


LOOPS = {}


@functools.cache
def loop_devices():
    """Why loop devices cannot be used here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("losetup") or not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    # A trial run of what the case does: attach an image, make a node of it.
    trial = tempfile.mkdtemp(prefix="korvandel-loop-")
    try:
        with open(os.path.join(trial, "disk.img"), "wb") as f:
            f.write(bytes(512))
        attach_loop(trial, ["node"])
    except (OSError, subprocess.SubprocessError) as e:
        return "loop devices cannot be attached here: %s" % e
    finally:
        detach_loop(trial)
        shutil.rmtree(trial, ignore_errors=True)
    return None


def attach_loop(folder, names, image="disk.img", options=()):
    """Attaches the image in the folder to a loop device (with losetup's
    options) and makes the names nodes of it."""
    dev = subprocess.run(["losetup", "-f", "--show", *options, os.path.join(folder, image)], check=True,
                         capture_output=True, text=True, timeout=30).stdout.strip()
    LOOPS.setdefault(folder, []).append(dev)
    rdev = os.stat(dev).st_rdev
    for name in names:
        os.mknod(os.path.join(folder, name), stat.S_IFBLK | 0o600, rdev)


def detach_loop(folder):
    for dev in reversed(LOOPS.pop(folder, [])):
        subprocess.run(["losetup", "-d", dev], timeout=30)


@functools.cache
def sanitized():
    """Why a run without /proc cannot be judged: the sanitizers of a sanitizer
    build read /proc themselves, and report on standard error that they cannot."""
    try:
        with open(HOST["tool"][-1], "rb") as f:
            return "a sanitizer build" if b"__asan_init" in f.read() else None
    except OSError:
        return None


def hard_nofile(count):
    """Why a process cannot hold count descriptors here, or None."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    ok = hard == resource.RLIM_INFINITY or hard >= count
    return None if ok else "the hard limit on open files is %d" % hard


@functools.cache
def unsharing():
    """Why the tool cannot be run in a mount namespace of its own, or None."""
    if not shutil.which("unshare"):
        return "no unshare command"
    proc = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    return "unshare -m refused: %r" % proc.stderr if proc.returncode else None


def stack_loops(folder, depth=2, image="in.img"):
    """A loop device a.blk over the image, a loop device b.blk over a.blk, and
    so on, depth of them."""
    below = image
    for level in range(depth):
        name = chr(ord("a") + level) + ".blk"
        attach_loop(folder, [name], image=below)
        below = name


@functools.cache
def mounting():
    """Why a tmpfs cannot be mounted here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("mount"):
        return "no mount command"
    trial = tempfile.mkdtemp(prefix="korvandel-mount-")
    try:
        mount_tmpfs(os.path.join(trial, "disk"), 64 << 10)
    except (OSError, subprocess.SubprocessError) as e:
        return "a tmpfs cannot be mounted here: %s" % str(getattr(e, "stderr", None) or e).strip()
    finally:
        unmount_tmpfs(os.path.join(trial, "disk"))
        os.rmdir(trial)
    return None


def loop_on_small_disk(folder):
    """A loop device out.blk whose 8 MiB backing file sits on a 1 MiB tmpfs:
    its write-back fails once the tmpfs is full."""
    mount_tmpfs(os.path.join(folder, "small"), 1 << 20)
    with open(os.path.join(folder, "small", "back.img"), "wb") as f:
        f.truncate(8 << 20)
    attach_loop(folder, ["out.blk"], image="small/back.img")


def feed_generated(folder, limit):
    """Writes the generated stream into the FIFO gen.fifo, until a record
    past the limit, or until its reader has gone."""
    try:
        with open(os.path.join(folder, "gen.fifo"), "wb", buffering=0) as f:
            for _ in range(limit // (256 * GEN_LENGTH) + 2):
                f.write(GEN_CYCLE)
    except BrokenPipeError:
        pass
    return []


def generated_output(limit):
    """A check of an output that took the generated stream up to the limit:
    its size, and the data of its last 256 records."""
    whole = limit // GEN_LENGTH

    def check(path):
        size = os.path.getsize(path)
        if size != whole * GEN_LENGTH:
            return ["%s: %d bytes, want %d" % (os.path.basename(path), size, whole * GEN_LENGTH)]
        with open(path, "rb") as f:
            f.seek((whole - 256) * GEN_LENGTH)
            if f.read() != generated_data(whole - 256, 256):
                return ["%s: the last records are not the generated ones" % os.path.basename(path)]
        return []
    return check


PAIR_FILES = {"a/in.dat": THREE, "b/out.dat": b"an older output, longer than the new one"}


def mount_tmpfs_pair(folder, files=None):
    """Mounts a fresh tmpfs on folder/a and another on folder/b, and makes the
    two files (by default the input a/in.dat and an existing output longer
    than the new one, b/out.dat; path -> bytes or FIFO) the first file of
    each. Returns why these are not two files with one inode number on two
    filesystems, or None."""
    files = files or PAIR_FILES
    for name in ("a", "b"):
        mount_tmpfs(os.path.join(folder, name), 1 << 20)
    write_tree(folder, files)
    a, b = (os.stat(os.path.join(folder, rel)) for rel in files)
    if a.st_ino != b.st_ino or a.st_dev == b.st_dev:
        return "the first files of two fresh tmpfs mounts have inode numbers %d and %d here" % (a.st_ino, b.st_ino)
    return None


def unmount_two_tmpfs(folder):
    """Unmounts what mount_tmpfs_pair mounted, then removes the empty folder."""
    for name in ("a", "b"):
        unmount_tmpfs(os.path.join(folder, name))
    try:
        os.rmdir(folder)
    except OSError:
        pass


@functools.cache
def two_tmpfs():
    """Why the case of one inode number on two filesystems cannot run here, or None."""
    why = mounting()
    if why:
        return why
    # A trial run of what the case does.
    trial = tempfile.mkdtemp(prefix="korvandel-tmpfs-")
    try:
        return mount_tmpfs_pair(trial)
    except (OSError, subprocess.SubprocessError) as e:
        return "tmpfs cannot be mounted here: %s" % str(getattr(e, "stderr", None) or e).strip()
    finally:
        unmount_two_tmpfs(trial)


def mount_two_tmpfs(folder, files=None):
    """The case's setup: mount_tmpfs_pair, leaving nothing mounted if it fails."""
    try:
        why = mount_tmpfs_pair(folder, files)
        if why:
            raise RuntimeError(why)
    except BaseException:
        unmount_two_tmpfs(folder)
        raise


def unmount_left_behind(folder):
    """Lazily unmounts whatever is mounted in the folder, deepest first: what
    a case's fixture mounted, or what an earlier run that was killed mid-case
    left there, so that the folder can be removed."""
    try:
        with open("/proc/self/mounts") as f:
            points = [line.split()[1].replace("\\040", " ") for line in f]
    except OSError:
        return
    for point in sorted((p for p in points if p.startswith(folder + os.sep)), reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True, timeout=30)


def unmount_under(folder):
    """Unmounts whatever is mounted in the folder, deepest first, then removes
    the folders left empty, the folder itself too if it is."""
    unmount_left_behind(folder)
    for root, dirs, names in os.walk(folder, topdown=False):
        try:
            os.rmdir(root)
        except OSError:
            pass


def unmounting_on_failure(setup):
    """setup(folder, ...), leaving nothing mounted in the folder if it fails."""
    def guarded(folder, *args):
        try:
            setup(folder, *args)
        except BaseException:
            unmount_under(folder)
            raise
    return guarded


def tried(setup, what):
    """Why setup(folder) fails in a fresh folder, or None: a trial run of a
    case's mounts."""
    trial = tempfile.mkdtemp(prefix="korvandel-trial-")
    try:
        setup(trial)
    except (OSError, subprocess.SubprocessError, RuntimeError) as e:
        return "%s: %s" % (what, str(getattr(e, "stderr", None) or e).strip())
    finally:
        unmount_left_behind(trial)
        detach_loop(trial)
        unmount_under(trial)
        shutil.rmtree(trial, ignore_errors=True)
    return None


def make_layers(folder, name, files):
    """A tmpfs on the folder's subfolder name holding the folders lower, upper
    and work of an overlay, then the files (path under name -> bytes)."""
    mount_tmpfs(os.path.join(folder, name), 1 << 20)
    for sub in ("lower", "upper", "work"):
        os.mkdir(os.path.join(folder, name, sub))
    write_tree(os.path.join(folder, name), files)


@unmounting_on_failure
def mount_overlay(folder, files):
    """An overlay on the folder merged whose layers are in the tmpfs layers,
    with the files (path under layers -> bytes)."""
    make_layers(folder, "layers", files)
    os.mkdir(os.path.join(folder, "merged"))
    # Paths relative to the folder, whose name may hold a comma.
    subprocess.run(["mount", "-t", "overlay", "-o", "lowerdir=layers/lower,upperdir=layers/upper,workdir=layers/work",
                    "korvandel-test", "merged"], cwd=folder, check=True, capture_output=True, timeout=30)


@functools.cache
def overlay_missing():
    """Why an overlay cannot be mounted here, or None."""
    return mounting() or tried(lambda d: mount_overlay(d, {}), "an overlay cannot be mounted here")


@unmounting_on_failure
def mount_twin(folder, mine, theirs):
    """An overlay whose upper folder holds the file mine, and a tmpfs other
    laid out alike whose upper folder holds the file theirs, which has mine's
    inode number. Each is a (name, bytes or FIFO) pair."""
    mount_overlay(folder, {"upper/" + mine[0]: mine[1]})
    make_layers(folder, "other", {"upper/" + theirs[0]: theirs[1]})
    a, b = (os.stat(os.path.join(folder, rel)) for rel in ("merged/" + mine[0], "other/upper/" + theirs[0]))
    if a.st_ino != b.st_ino:
        raise RuntimeError("the first files of two tmpfs laid out alike have inode numbers %d and %d here"
                           % (a.st_ino, b.st_ino))


@functools.cache
def twin_missing():
    return tried(lambda d: mount_twin(d, ("a", b""), ("b", b"")), "no two files with one inode number")


@unmounting_on_failure
def mount_bindfs(folder):
    """A bindfs mirror on the folder mirror of the folder src, which keeps the
    inode numbers of src's files."""
    src = os.path.join(folder, "src")
    mirror = os.path.join(folder, "mirror")
    os.makedirs(src, exist_ok=True)
    os.mkdir(mirror)
    subprocess.run(["bindfs", src, mirror], check=True, capture_output=True, timeout=30)
    write_tree(src, {"probe": b"x"})
    a, b = (os.stat(os.path.join(d, "probe")) for d in (src, mirror))
    os.remove(os.path.join(src, "probe"))
    if a.st_ino != b.st_ino:
        raise RuntimeError("bindfs gives its mirror's files inode numbers of their own here")


def mount_bindfs_then_append(folder):
    """mount_bindfs, then the mirror of src/in.dat looked at (which caches its
    status) and a record added to src/in.dat."""
    mount_bindfs(folder)
    os.stat(os.path.join(folder, "mirror", "in.dat"))
    with open(os.path.join(folder, "src", "in.dat"), "ab") as f:
        f.write(rec(b"E"))


@functools.cache
def bindfs_missing():
    """Why a bindfs mirror cannot be mounted here, or None; a Missing when
    only the bindfs package is missing."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not shutil.which("bindfs"):
        return Missing("no bindfs command (the Debian package bindfs)")
    return tried(mount_bindfs, "a bindfs mirror cannot be mounted here")


PIPE_SERVERS = {}


def pipe_server_missing():
    return None if HOST["pipe_server"] else "no pipe server given (--pipe-server)"


def start_server(folder, command, what):
    """Starts a program of the tests' own that serves a named pipe, and waits
    until it says its pipe exists ("ready")."""
    proc = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout=60)
    ready = line and line[0].rstrip() == b"ready"
    PIPE_SERVERS[folder] = (proc, None if ready else "the %s never got ready" % what)


def start_pipe_server(folder, name, mode, data="pipe.dat", *count):
    """Starts the pipe server on the data file and waits until its pipe exists."""
    start_server(folder, HOST["pipe_server"] + [name, mode, data, *count], "pipe server")


def pipe_server_ended(folder):
    """Waits for the pipe server to end, and gives its problems."""
    proc, problem = PIPE_SERVERS[folder]
    if problem:
        return [problem]
    try:
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        return ["the pipe server did not end"]
    if proc.returncode != 0:
        return ["the pipe server ended with %d: %r" % (proc.returncode, err)]
    return []


def stop_pipe_server(folder):
    proc, _ = PIPE_SERVERS.pop(folder)
    if proc.poll() is None:
        proc.kill()
    try:
        proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pass


@functools.cache
def small_disk_missing():
    """Why a small filesystem cannot be mounted (and, under wine, mapped as a
    drive) here, or None."""
    if HOST["platform"] == "windows" and not os.path.isdir(os.path.join(os.environ.get("WINEPREFIX", ""),
                                                                         "dosdevices")):
        return "no wine prefix (WINEPREFIX) to map a drive in"
    return mounting()


def mount_small_disk(folder, size):
    """Mounts a tmpfs of size bytes on the folder k: and, under wine, maps the
    drive K: to it."""
    mount_tmpfs(os.path.join(folder, "k:"), size)
    if HOST["platform"] == "windows":
        map_drive("k", os.path.join(folder, "k:"))


def unmap_small_disk(folder):
    """Unmaps the drive K: that mount_small_disk mapped under wine (the runner
    unmounts the tmpfs)."""
    if HOST["platform"] == "windows":
        unmap_drive("k", os.path.join(folder, "k:"))


@functools.cache
def serial_drives_missing():
    """Why the drives M: and N: cannot be mapped to filesystems of the case's
    own, or None."""
    dosdevices = os.path.join(os.environ.get("WINEPREFIX", ""), "dosdevices")
    if not all(os.path.islink(os.path.join(dosdevices, name)) for name in SERIAL_DRIVES):
        return "no drives M: and N: in the wine prefix (scripts/test-all.sh maps them before wine's services start)"
    return mounting()


# The drives whose volume serial numbers wine knows, and where each pointed
# before a case mapped it.
SERIAL_DRIVES = ("m:", "n:")
SERIAL_DRIVE_TARGETS = {}


def mount_serial_drives(folder):
    """Mounts a fresh tmpfs on each of the folders m: and n:, maps the drive of
    that name to it, and makes the input (m:/in.dat) and an existing output
    longer than the new one (n:/out.dat) the first file of each. Raises when
    the two do not share one inode number, leaving nothing mounted."""
    try:
        for name in SERIAL_DRIVES:
            mount_tmpfs(os.path.join(folder, name), 1 << 20)
            before = map_drive(name[0], os.path.join(folder, name))
            SERIAL_DRIVE_TARGETS.setdefault(name, before)
        for rel, data in (("m:/in.dat", THREE), ("n:/out.dat", b"an older output, longer than the new one")):
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(data)
        a, b = (os.stat(os.path.join(folder, rel)) for rel in ("m:/in.dat", "n:/out.dat"))
        if a.st_ino != b.st_ino or a.st_dev == b.st_dev:
            raise RuntimeError("the first files of two fresh tmpfs mounts have inode numbers %d and %d here"
                               % (a.st_ino, b.st_ino))
    except BaseException:
        unmount_serial_drives(folder)
        raise


def unmount_serial_drives(folder):
    """Maps the drives back and unmounts what mount_serial_drives mounted."""
    for name in SERIAL_DRIVES:
        unmap_drive(name[0], os.path.join(folder, name), SERIAL_DRIVE_TARGETS.get(name))
        unmount_tmpfs(os.path.join(folder, name))
    try:
        os.rmdir(folder)
    except OSError:
        pass


def share_check_missing():
    return None if HOST["share_check"] else "no sharing check given (--share-check)"


def start_share_check(folder, mode, path, data):
    """Starts the sharing check on the pipe PIPE_NAME + "share-" + mode, the
    file path that the run holds and the data file, and waits until its pipe
    exists. It ends like the pipe server (pipe_server_ended, stop_pipe_server)."""
    start_server(folder, HOST["share_check"] + [mode, PIPE_NAME + "share-" + mode, path, data], "sharing check")


def run_tool_once(folder, inp, out):
    """Runs the tool once in the folder, with umask 022, before the case's run."""
    done = process_group.run(HOST["tool"] + [inp, out], timeout=60, cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022))
    if done.returncode != 0 or done.stderr:
        raise RuntimeError("the first run ended with %d: %r" % (done.returncode, done.stderr))


def make_sparse(path, size=SPARSE_SIZE + 1):
    """A file of size zero bytes, all but the last one a hole."""
    with open(path, "wb") as f:
        f.truncate(size - 1)
        f.seek(size - 1)
        f.write(b"\x00")


def feed_slowly(path, data):
    """Writes data into a FIFO in small uneven pieces, pausing between them, so
    that the tool's reads come back short, inside length fields and data."""
    sizes = [1, 1, 3, 7, 2, 100, 1, 500, 4096]
    with open(path, "wb", buffering=0) as f:
        pos = 0
        i = 0
        while pos < len(data):
            n = sizes[i % len(sizes)]
            f.write(data[pos:pos + n])
            pos += n
            i += 1
            time.sleep(0.01)


def feed_watching_descriptors(folder, tool, closed, data):
    """Feeds a FIFO input once the tool holds both data files, after checking
    that each standard descriptor that was closed at start now points to
    /dev/null, not to a data file."""
    problems = []
    with open(os.path.join(folder, "in.fifo"), "wb", buffering=0) as f:
        out = os.path.join(folder, "out.dat")
        deadline = time.monotonic() + 20
        links = {}
        while time.monotonic() < deadline:
            links = {}
            for name in os.listdir("/proc/%d/fd" % tool.pid):
                try:
                    links[int(name)] = os.readlink("/proc/%d/fd/%s" % (tool.pid, name))
                except OSError:
                    pass
            if out in links.values():
                break
            time.sleep(0.01)
        else:
            problems.append("the output was never opened: %r" % links)
        for fd in closed:
            if links.get(fd) != "/dev/null":
                problems.append("descriptor %d points to %r, want /dev/null" % (fd, links.get(fd)))
        f.write(data)
    return problems


def read_then_leave(path, count, data):
    """Reads count bytes of a FIFO output, then goes away."""
    with open(path, "rb", buffering=0) as f:
        got = b""
        while len(got) < count:
            chunk = f.read(count - len(got))
            if not chunk:
                break
            got += chunk
    if got != data[:len(got)]:
        return ["the reader got %d bytes that are not the start of the data" % len(got)]
    return []


def feed_then_leave(folder, first, first_data, then):
    """Feeds the FIFO input in.fifo with first, reads exactly first_data from
    the FIFO output out.fifo and leaves it; then feeds the rest."""
    with open(os.path.join(folder, "in.fifo"), "wb", buffering=0) as w:
        with open(os.path.join(folder, "out.fifo"), "rb", buffering=0) as r:
            w.write(first)
            got = b""
            while len(got) < len(first_data):
                chunk = r.read(len(first_data) - len(got))
                if not chunk:
                    break
                got += chunk
        w.write(then)
    return [] if got == first_data else ["the reader got %r, want %r" % (got, first_data)]


def read_late(path, delay, data):
    """Opens a FIFO output for reading only after a while, then reads until
    the writer that came has left. A reader that came before any writer waits
    for one: a tool slow to start (under qemu, on a busy machine) does not
    find its reader gone already."""
    time.sleep(delay)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    waiting = select.poll()
    waiting.register(fd, select.POLLIN)
    got = b""
    deadline = time.monotonic() + 25
    while time.monotonic() < deadline:
        events = waiting.poll(100)
        if not events:
            continue
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        got += chunk
        # Linux reports a hang-up only once a writer has come after the
        # open and left again.
        if not chunk and events[0][1] & select.POLLHUP:
            break
    os.close(fd)
    if got != data:
        return ["the late reader got %r, want %r" % (got[:40], data[:40])]
    return []


def orphan_fifo_writer(path):
    """The writing end of a FIFO whose reader has gone."""
    r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    w = os.open(path, os.O_WRONLY)
    os.close(r)
    return w


def open_in(pid, path):
    """Whether the process holds the file open."""
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)) == path:
                return True
        except OSError:
            pass
    return False


def kill_once_open(folder, tool, name, sig):
    """Sends the signal once the tool holds the file open, and has had a
    moment to go on to its next step."""
    path = os.path.join(folder, name)
    deadline = time.monotonic() + 20
    while not open_in(tool.pid, path):
        if time.monotonic() > deadline:
            return ["%s was never opened" % name]
        time.sleep(0.01)
    time.sleep(0.3)
    tool.signal(sig)
    return []


def feed_then_kill(folder, tool, data, output, sig):
    """Feeds a FIFO input, waits until the tool has written its output, and
    sends the signal while the input is still open."""
    with open(os.path.join(folder, "in.fifo"), "wb", buffering=0) as f:
        f.write(data)
        out = os.path.join(folder, "out.dat")
        deadline = time.monotonic() + 20
        while not (os.path.exists(out) and os.path.getsize(out) == len(output)):
            if time.monotonic() > deadline:
                return ["the output never held %d bytes" % len(output)]
            time.sleep(0.01)
        tool.signal(sig)
        time.sleep(0.3)
    return []


def name_moved_to_another_loop(folder):
    """a.blk over f.img and c.blk over c.img; then g.img made a hard link to
    f.img, f.img's name removed, and "f.img (deleted)" made a node of c.blk."""
    attach_loop(folder, ["a.blk"], image="f.img")
    attach_loop(folder, ["c.blk"], image="c.img")
    os.link(os.path.join(folder, "f.img"), os.path.join(folder, "g.img"))
    os.remove(os.path.join(folder, "f.img"))
    os.mknod(os.path.join(folder, "f.img (deleted)"), stat.S_IFBLK | 0o600,
             os.stat(os.path.join(folder, "c.blk")).st_rdev)


def name_moved_to_null(folder):
    """a.blk over f.img; then g.img made a hard link to f.img, f.img's name
    removed, and "f.img (deleted)" made a symbolic link to /dev/null."""
    attach_loop(folder, ["a.blk"], image="f.img")
    os.link(os.path.join(folder, "f.img"), os.path.join(folder, "g.img"))
    os.remove(os.path.join(folder, "f.img"))
    os.symlink("/dev/null", os.path.join(folder, "f.img (deleted)"))


def stack_over_removed_name(folder):
    """a.blk over f.img and b.blk over a.blk; then g.img made a hard link to
    f.img, and f.img's name removed."""
    stack_loops(folder, 2, image="f.img")
    os.link(os.path.join(folder, "f.img"), os.path.join(folder, "g.img"))
    os.remove(os.path.join(folder, "f.img"))


@unmounting_on_failure
def mount_xino(folder):
    """A tmpfs lower whose first file is in.dat, a tmpfs upper whose first file
    is out.dat (moved into its folder u), and an overlay merged of them with
    inode numbers mapped (xino=on). Raises unless the merged views' inode
    numbers differ only in their high 32 bits."""
    mount_tmpfs(os.path.join(folder, "lower"), 1 << 20)
    mount_tmpfs(os.path.join(folder, "upper"), 1 << 20)
    write_tree(folder, {"lower/in.dat": THREE, "upper/out.dat": b"an older output, longer than the new one"})
    for sub in ("u", "w"):
        os.mkdir(os.path.join(folder, "upper", sub))
    os.rename(os.path.join(folder, "upper/out.dat"), os.path.join(folder, "upper/u/out.dat"))
    os.mkdir(os.path.join(folder, "merged"))
    subprocess.run(["mount", "-t", "overlay", "-o", "lowerdir=lower,upperdir=upper/u,workdir=upper/w,xino=on",
                    "korvandel-test", "merged"], cwd=folder, check=True, capture_output=True, timeout=30)
    a, b = (os.stat(os.path.join(folder, "merged", name)).st_ino for name in ("in.dat", "out.dat"))
    if a == b or (a ^ b) & 0xFFFFFFFF:
        raise RuntimeError("the merged views have inode numbers %#x and %#x here" % (a, b))


@functools.cache
def xino_missing():
    return mounting() or tried(mount_xino, "no overlay with mapped inode numbers")


IMAGE_SIZE = 4 << 20


def image_of(want):
    """A check of a file system image of want bytes: its size, and its first
    1024 bytes, which ext4 leaves zero."""
    def check(path):
        with open(path, "rb") as f:
            head = f.read(1024)
        size = os.path.getsize(path)
        if size != want or head != bytes(1024):
            return ["%s: %d bytes, starting %r: not the image" % (os.path.basename(path), size, head[:16])]
        return []
    return check


image_intact = image_of(IMAGE_SIZE)


def unmount_and_detach(folder):
    """Unmounts what is mounted in the folder, then detaches the loop devices
    the case attached (what a set-up that fails half-way undoes)."""
    try:
        unmount_left_behind(folder)
    finally:
        detach_loop(folder)


def mount_image_fs(folder, other_loop):
    """An ext4 file system in disk.img, on the loop device fs.blk, mounted on
    the folder e, holding in.dat and an existing output out.dat; with
    other_loop, another loop device x.blk over disk.img."""
    try:
        with open(os.path.join(folder, "disk.img"), "wb") as f:
            f.truncate(IMAGE_SIZE)
        make_ext4(os.path.join(folder, "disk.img"))
        attach_loop(folder, ["fs.blk"], image="disk.img")
        os.mkdir(os.path.join(folder, "e"))
        subprocess.run(["mount", "-o", "noatime", "fs.blk", "e"], cwd=folder, check=True, capture_output=True,
                       timeout=30)
        write_tree(os.path.join(folder, "e"), {"in.dat": THREE, "out.dat": b"old"})
        if other_loop:
            attach_loop(folder, ["x.blk"], image="disk.img")
    except BaseException:
        unmount_and_detach(folder)
        raise


OUTER_IMAGE_SIZE = 2 * IMAGE_SIZE
outer_intact = image_of(OUTER_IMAGE_SIZE)


def mount_stacked_fs(folder):
    """Two file systems, one in an image on the other: an ext4 file system in
    outer.img, on the loop device a.blk, mounted on o; an ext4 file system in
    o/inner.img, on the loop device b.blk, mounted on i, holding in.dat and an
    existing output out.dat."""
    try:
        with open(os.path.join(folder, "outer.img"), "wb") as f:
            f.truncate(OUTER_IMAGE_SIZE)
        make_ext4(os.path.join(folder, "outer.img"))
        attach_loop(folder, ["a.blk"], image="outer.img")
        os.mkdir(os.path.join(folder, "o"))
        subprocess.run(["mount", "-o", "noatime", "a.blk", "o"], cwd=folder, check=True, capture_output=True,
                       timeout=30)
        with open(os.path.join(folder, "o", "inner.img"), "wb") as f:
            f.truncate(IMAGE_SIZE)
        make_ext4(os.path.join(folder, "o", "inner.img"))
        attach_loop(folder, ["b.blk"], image="o/inner.img")
        os.mkdir(os.path.join(folder, "i"))
        subprocess.run(["mount", "-o", "noatime", "b.blk", "i"], cwd=folder, check=True, capture_output=True,
                       timeout=30)
        write_tree(os.path.join(folder, "i"), {"in.dat": THREE, "out.dat": b"old"})
    except BaseException:
        unmount_and_detach(folder)
        raise


def stacked_fs_over_removed_name(folder):
    """mount_stacked_fs, then kept.img made a hard link to outer.img, and
    outer.img's name removed: the name the system gives a.blk's file leads
    nowhere."""
    mount_stacked_fs(folder)
    os.link(os.path.join(folder, "outer.img"), os.path.join(folder, "kept.img"))
    os.remove(os.path.join(folder, "outer.img"))


def make_ext4(image):
    subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image], check=True,
                   capture_output=True, timeout=60)


def mount_partition_fs(folder):
    """disk.img, the loop device disk.blk over it, and two loop devices over
    parts of it, p1.blk (1 MiB from 1 MiB) and p2.blk (1 MiB from 3 MiB); an
    ext4 file system on p1.blk, mounted on e, holding in.dat and out.dat.
    disk.blk's minor number is not 0, so that a disk number read without its
    minor is not disk.blk's: where the first free loop device is loop0, the
    one attached first is kept as hold.blk, and another is disk.blk."""
    try:
        with open(os.path.join(folder, "disk.img"), "wb") as f:
            f.truncate(IMAGE_SIZE)
        attach_loop(folder, ["disk.blk"], image="disk.img")
        disk = os.path.join(folder, "disk.blk")
        if os.minor(os.stat(disk).st_rdev) == 0:
            os.rename(disk, os.path.join(folder, "hold.blk"))
            attach_loop(folder, ["disk.blk"], image="disk.img")
            if os.minor(os.stat(disk).st_rdev) == 0:
                raise RuntimeError("no loop device of minor number other than 0 for the disk")
        for name, start in (("p1.blk", 1), ("p2.blk", 3)):
            attach_loop(folder, [name], image="disk.img", options=["-o", str(start << 20), "--sizelimit", str(1 << 20)])
        subprocess.run(["mkfs.ext4", "-q", "-F", os.path.join(folder, "p1.blk")], check=True, capture_output=True,
                       timeout=60)
        os.mkdir(os.path.join(folder, "e"))
        subprocess.run(["mount", "-o", "noatime", "p1.blk", "e"], cwd=folder, check=True, capture_output=True,
                       timeout=30)
        write_tree(os.path.join(folder, "e"), {"in.dat": THREE, "out.dat": b"old"})
    except BaseException:
        unmount_and_detach(folder)
        raise


@functools.cache
def image_fs_missing():
    """Why a file system on a loop device cannot be mounted here, or None."""
    if not shutil.which("mkfs.ext4"):
        return Missing("no mkfs.ext4 (the Debian package e2fsprogs)")
    return (loop_devices() or mounting()
            or tried(lambda d: mount_image_fs(d, False), "ext4 on a loop device cannot be mounted"))


def loop_under_mirror(folder, kind):
    """in.img in the bindfs source src or in an overlay's lower folder, and a
    loop device x.blk over it."""
    if kind == "bindfs":
        os.makedirs(os.path.join(folder, "src"), exist_ok=True)
        write_tree(folder, {"src/in.img": LOOP_IMAGE})
        mount_bindfs(folder)
        image = "src/in.img"
    else:
        mount_overlay(folder, {"lower/in.img": LOOP_IMAGE})
        image = "layers/lower/in.img"
    try:
        attach_loop(folder, ["x.blk"], image=image)
    except BaseException:
        unmount_and_detach(folder)
        raise


def close_fails_missing():
    return None if HOST["close_fails"] else "no test build whose closes fail given (--close-fails)"


# The fixtures of the table. Each is made in the case's folder; the paths are
# the folder's.
def loops(*devices):
    """Loop devices, each given as (image, node, ...): the image attached to a
    loop device of its own, and the nodes made of that device."""
    def setup(folder):
        for image, *names in devices:
            attach_loop(folder, names, image=image)
    return Fixture(setup, loop_devices)


def loop_stack(depth, image="in.img"):
    """A stack of depth loop devices over the image: a.blk over it, b.blk over
    a.blk, and so on."""
    return Fixture(lambda d: stack_loops(d, depth, image), loop_devices)


SMALL_DISK_LOOP = Fixture(loop_on_small_disk, lambda: loop_devices() or mounting())


def tmpfs_pair(files=None):
    """Two fresh tmpfs mounts a and b whose first files, the files (by default
    PAIR_FILES), have one inode number."""
    return Fixture(lambda d: mount_two_tmpfs(d, files), two_tmpfs)


TMPFS_PAIR = tmpfs_pair()
NAME_MOVED_TO_ANOTHER_LOOP = Fixture(name_moved_to_another_loop, loop_devices)
NAME_MOVED_TO_NULL = Fixture(name_moved_to_null, loop_devices)
STACK_OVER_REMOVED_NAME = Fixture(stack_over_removed_name, loop_devices)
XINO = Fixture(mount_xino, xino_missing)


def image_fs(other_loop=False):
    """An ext4 file system on the loop device fs.blk over disk.img, mounted on
    e (mount_image_fs)."""
    return Fixture(lambda d: mount_image_fs(d, other_loop), image_fs_missing)


PARTITION_FS = Fixture(mount_partition_fs, image_fs_missing)
STACKED_FS = Fixture(mount_stacked_fs, image_fs_missing)
STACKED_FS_OVER_REMOVED_NAME = Fixture(stacked_fs_over_removed_name, image_fs_missing)


def loop_under(kind):
    """A loop device x.blk over a file seen through a mirror, "bindfs" or
    "overlay" (loop_under_mirror)."""
    return Fixture(lambda d: loop_under_mirror(d, kind),
                   lambda: loop_devices() or (bindfs_missing() if kind == "bindfs" else overlay_missing()))


# A bindfs mirror of src, and a loop device x.blk over src/other.img.
BINDFS_AND_LOOP = Fixture(lambda d: (mount_bindfs(d), attach_loop(d, ["x.blk"], image="src/other.img")),
                          lambda: loop_devices() or bindfs_missing())


def overlay(files):
    """An overlay (merged, its layers in the tmpfs layers) with the files."""
    return Fixture(lambda d: mount_overlay(d, files), overlay_missing)


def overlay_twin(mine, theirs):
    """An overlay with the file mine, and a tmpfs other with theirs of mine's
    inode number (mount_twin)."""
    return Fixture(lambda d: mount_twin(d, mine, theirs), lambda: overlay_missing() or twin_missing())


BINDFS = Fixture(mount_bindfs, bindfs_missing)
BINDFS_APPENDED = Fixture(mount_bindfs_then_append, bindfs_missing)


def small_disk(size):
    """A tmpfs of size bytes on the folder k: (under wine, the drive K:)."""
    return Fixture(lambda d: mount_small_disk(d, size), small_disk_missing, unmap_small_disk)


SERIAL_DRIVES_PAIR = Fixture(mount_serial_drives, serial_drives_missing, unmount_serial_drives)


def pipe_server(name, mode, data="pipe.dat", *count):
    """The named-pipe server (mode, data, count) on the pipe PIPE_NAME + name (the case's feed
    waits for it to end: pipe_server_ended)."""
    return Fixture(lambda d: start_pipe_server(d, PIPE_NAME + name, mode, data, *count), pipe_server_missing,
                   stop_pipe_server)


def share_check(mode, path, data):
    """The sharing check (start_share_check); it ends like the pipe server."""
    return Fixture(lambda d: start_share_check(d, mode, path, data), share_check_missing, stop_pipe_server)


def holding(path):
    """The sharing check holding the file, sharing only writing, until it is
    stopped."""
    return Fixture(lambda d: start_server(d, HOST["share_check"] + ["hold", path], "sharing check"), share_check_missing,
                   stop_pipe_server)
