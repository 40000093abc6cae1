"""What batch rows make before a run and undo after it: a small tmpfs as DST,
a DST that folds case, an unprivileged user, a drive of the wine prefix. Built on the end-to-end
table's Fixture, whose needs() says why a row cannot run here."""

import functools
import os
import shutil
import subprocess
import sys

E2E = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e")
if E2E not in sys.path:
    sys.path.append(E2E)  # after tests/batch: both hold a cases_windows
from fixtures import LOOPS, Fixture, Missing, attach_loop, detach_loop, loop_devices, mounting  # noqa: E402
from testlib import map_drive, mount_tmpfs, unmap_drive, unmount_tmpfs  # noqa: E402


class UserFixture(Fixture):
    """A Fixture whose run is made as another user (setpriv)."""

    def __init__(self, setup, needs, teardown, user):
        super().__init__(setup, needs, teardown)
        self.user = user


def small_dst(size):
    """DST on a fresh tmpfs of size bytes (root)."""
    return Fixture(lambda d: mount_tmpfs(os.path.join(d, "dst"), size), mounting,
                   lambda d: unmount_tmpfs(os.path.join(d, "dst")))


@functools.cache
def folding_missing():
    """Why an exFAT file system (which folds case) cannot be DST here. This
    kernel may have no exFAT, FAT or case-folding ext4 of its own: the FUSE
    driver of exfat-fuse mounts it, from a loop device."""
    why = loop_devices()
    if why:
        return why
    for tool, package in (("mkfs.exfat", "exfatprogs"), ("mount.exfat-fuse", "exfat-fuse")):
        if not shutil.which(tool):
            return Missing("no %s (the Debian package %s)" % (tool, package))
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    return None


def folding_dst():
    """DST on a fresh 8 MiB exFAT on a loop device of the row's own (root)."""
    def setup(folder):
        image = os.path.join(folder, "dst.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.exfat", image], check=True, capture_output=True, timeout=60)
        attach_loop(folder, [], image="dst.img")
        os.makedirs(os.path.join(folder, "dst"), exist_ok=True)
        subprocess.run(["mount.exfat-fuse", LOOPS[folder][-1], os.path.join(folder, "dst")], check=True,
                       capture_output=True, timeout=60)

    def teardown(folder):
        subprocess.run(["umount", os.path.join(folder, "dst")], capture_output=True, timeout=60)
        detach_loop(folder)
    return Fixture(setup, folding_missing, teardown)


def setpriv_missing():
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("setpriv"):
        return Missing("no setpriv (the Debian package util-linux)")
    return None


def as_user(user, unreadable=()):
    """The row's folder given to the user, the folders unreadable (paths in
    the row's folder) made so, and the batch run as that user (root)."""
    def setup(folder):
        for here, dirs, names in os.walk(folder):
            for n in dirs + names:
                os.lchown(os.path.join(here, n), user, user)
        os.chown(folder, user, user)
        for rel in unreadable:
            os.chmod(os.path.join(folder, rel), 0)

    def teardown(folder):
        for rel in unreadable:
            os.chmod(os.path.join(folder, rel), 0o755)
    return UserFixture(setup, setpriv_missing, teardown, user)


def prefix_missing():
    if not os.path.isdir(os.path.join(os.environ.get("WINEPREFIX", ""), "dosdevices")):
        return "no wine prefix (WINEPREFIX) to map a drive in"
    return None


def drive(letter, rel):
    """The drive of the wine prefix mapped to the folder rel of the row's
    folder (made if need be), and mapped back after."""
    before = {}

    def setup(folder):
        target = os.path.join(folder, rel)
        os.makedirs(target, exist_ok=True)
        before[folder] = map_drive(letter, target)

    return Fixture(setup, prefix_missing, lambda d: unmap_drive(letter, os.path.join(d, rel), before.pop(d, None)))


def as_user_holding(user, count):
    """as_user, and count processes of that user held (sleep) from before the
    run until after it, so that the user's process limit bites before the
    batch's ceiling does. user should be a uid no one else runs as: the limit
    counts every process of the user on the machine."""
    held = {}
    given = as_user(user)

    def setup(folder):
        given.setup(folder)
        held[folder] = [subprocess.Popen(["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--",
                                          "sleep", "300"]) for _ in range(count)]

    def teardown(folder):
        for proc in held.pop(folder, []):
            proc.kill()
            proc.wait()
    return UserFixture(setup, setpriv_missing, teardown, user)
