#!/usr/bin/env python3
"""The README's several-machines recipe, run as written against a private sshd.

A private sshd on 127.0.0.1 (its own port, host key, configuration, PID file
and authorized key) stands for a remote machine that has korvandel installed:
its sessions start in a folder of their own, with the built binary on PATH.
The README's GNU parallel block then runs, unchanged but for its folder, on record
files with one faulty file, a folder named b.rec and a FIFO named like an input
(both passed over: a run on the FIFO would fail or wait), and reaches that
machine through an sshlogin file.
Checked: the batch status, each output and each log brought back, the files
left on the remote side; and the status, with no file made, when ssh cannot
connect, when the remote side has no korvandel, and for a folder without input.

Exit status 77: a tool is missing and the test is skipped (a failure with
--require-all).
"""
import argparse
import ctypes
import getpass
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
import process_group
from record_model import console_text, truncated
import testlib
from testlib import DIR, processes, write_tree

# name: (input, output, console error line or "", status); the files
# convert one at a time in this (name) order and the batch halts after the
# faulty one, so the last file is never started.
FILES = {
    "a.rec": (b"\x00\x03ABC\x00\x00\x00\x01D", b"ABCD", "", 0),
    "b file.rec": (b"\x00\x02hi\x00\x00\x00\x03 yo", b"hi yo", "", 0),
    "c.rec": (b"\x00\x02ok\x00\x05ab", b"ok", truncated(8), -4),
    "d.rec": (b"\x00\x01Z", None, "", None),
}
FIFO = "a pipe.rec"
BATCH_STATUS = 252  # the faulty file's status, -4, as an exit code
SSH_FAILED_STATUS = 255
NO_TOOL_STATUS = 127
# The folders of this machine's commands, which the remote side's sessions
# run too.
SYSTEM_BIN = ("/usr/local/bin", "/usr/bin", "/bin")

STEP_TIMEOUT = 60
PR_SET_PDEATHSIG = 1  # <linux/prctl.h>


def fail(message):
    print("batch_ssh: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def run(argv, **kwargs):
    kwargs.setdefault("timeout", STEP_TIMEOUT)
    return process_group.run(argv, **kwargs)


def readme_command(readme):
    """The one code block of the README that runs parallel with an sshlogin file."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    blocks = [b for b in re.findall(r"^```\n(.*?)^```", text, re.S | re.M) if "--sshloginfile" in b]
    if len(blocks) != 1:
        fail("expected one README block with 'parallel --sshloginfile', found %r" % blocks)
    return blocks[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_with_parent():
    """In the child before exec: SIGTERM once the process that started it
    ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--require-all", action="store_true", help="a missing tool fails the test")
    args = parser.parse_args()

    sshd = shutil.which("sshd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    missing = [name for name, path in (("sshd", sshd),) + tuple(
        (tool, shutil.which(tool)) for tool in ("ssh", "ssh-keygen", "rsync", "parallel", "perl")) if not path]
    if missing:
        note = "batch_ssh: missing %s (Debian packages openssh-server, rsync, parallel)" % ", ".join(missing)
        if args.require_all:
            fail(note)
        print(note + ": skipped")
        return 77

    command = readme_command(args.readme)
    print("README command: " + command)
    tool = os.path.abspath(args.tool)
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    sshdir, remote, remote_bin, home = (os.path.join(scratch, d) for d in ("ssh", "remote", "remote-bin", "home"))
    for d in (sshdir, remote, remote_bin, os.path.join(home, ".parallel")):
        os.makedirs(d)
    os.symlink(tool, os.path.join(remote_bin, "korvandel"))
    # GNU parallel's citation notice, answered as a regular user has.
    open(os.path.join(home, ".parallel", "will-cite"), "w").close()

    for key in ("host_key", "client_key"):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(sshdir, key)], check=True)
    shutil.copy(os.path.join(sshdir, "client_key.pub"), os.path.join(sshdir, "authorized_keys"))

    # The remote machine's sessions: their own home folder, korvandel on PATH,
    # then every other command of this machine but a korvandel installed here,
    # which would stand in for the remote side's where it has none.
    system_bin = os.path.join(sshdir, "system-bin")
    os.makedirs(system_bin)
    for folder in SYSTEM_BIN:
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else ():
            link = os.path.join(system_bin, name)
            if name != "korvandel" and not os.path.lexists(link):
                os.symlink(os.path.join(folder, name), link)
    remote_shell = os.path.join(sshdir, "remote-shell")
    with open(remote_shell, "w") as f:
        f.write('#!/bin/sh\ncd "%s" || exit 1\nPATH="%s:%s"\nexport PATH\n'
                'exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n' % (remote, remote_bin, system_bin))
    os.chmod(remote_shell, 0o755)

    user = getpass.getuser()
    pidfile = os.path.join(sshdir, "sshd.pid")
    port = free_port()
    with open(os.path.join(sshdir, "sshd_config"), "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1",
            "HostKey " + os.path.join(sshdir, "host_key"), "PidFile " + pidfile,
            "AuthorizedKeysFile " + os.path.join(sshdir, "authorized_keys"), "StrictModes no",
            "PubkeyAuthentication yes", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PermitRootLogin prohibit-password", "AllowUsers " + user, "UsePAM no",
            "ForceCommand " + remote_shell, "LogLevel VERBOSE", ""]))
    ssh_config = os.path.join(sshdir, "ssh_config")
    with open(ssh_config, "w") as f:
        for alias, alias_port in (("korvandel-remote", port), ("korvandel-down", free_port())):
            f.write("\n    ".join([
                "Host " + alias, "HostName 127.0.0.1", "Port %d" % alias_port, "User " + user,
                "IdentityFile " + os.path.join(sshdir, "client_key"), "IdentitiesOnly yes",
                "UserKnownHostsFile " + os.path.join(sshdir, "known_hosts"),
                "GlobalKnownHostsFile /dev/null", "StrictHostKeyChecking no", "BatchMode yes",
                "ConnectTimeout 10", "LogLevel ERROR"]) + "\n")

    # sshd's privilege separation folder, which its service makes at boot.
    if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
        os.makedirs("/run/sshd", mode=0o755)

    # sshd in the foreground, this test's own child, stopped through that
    # handle only; should this test be killed before it can stop it, the
    # kernel ends it with its parent (PR_SET_PDEATHSIG).
    log = os.path.join(sshdir, "sshd.log")
    server = subprocess.Popen([sshd, "-D", "-f", os.path.join(sshdir, "sshd_config"), "-E", log],
                              preexec_fn=end_with_parent)

    def stop(*_):
        if server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=10)
        # What a session of this sshd left running (a run that overran its
        # time): the processes whose folder is this test's remote side.
        for pid, _ in processes(under=remote):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                continue

    def on_signal(signum, _frame):
        stop()
        sys.exit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    try:
        return batch(command, scratch, home, remote, remote_bin, ssh_config, server, log)
    finally:
        stop()
        print("sshd stopped (exit status %s)" % server.returncode)


def batch(command, scratch, home, remote, remote_bin, ssh_config, server, log):
    env = dict(os.environ, HOME=home, PATH="/usr/local/bin:/usr/bin:/bin")
    env.pop("PARALLEL", None)
    sshlogin_file = os.path.join(home, ".parallel", "korvandel-hosts")

    deadline = time.monotonic() + 30
    while True:
        probe = run(["ssh", "-F", ssh_config, "korvandel-remote", "true"], capture_output=True)
        if probe.returncode == 0:
            break
        if server.poll() is not None or time.monotonic() > deadline:
            with open(log, errors="replace") as f:
                fail("sshd does not accept the test key: %s\n%s" % (probe.stderr.decode(errors="replace"), f.read()))
        time.sleep(0.2)
    print("sshd PID %d" % server.pid)

    errors = []

    def convert(folder, host, files=FILES):
        write_tree(folder, {name: data for name, (data, _, _, _) in files.items()})
        with open(sshlogin_file, "w") as f:
            f.write("1/ssh -F %s %s\n" % (ssh_config, host))
        if files is FILES:
            # A folder whose name ends in .rec, sorted before the faulty
            # file, and a FIFO sorted first: no inputs, passed over.
            write_tree(folder, {"b.rec": DIR, FIFO: testlib.FIFO})
        # The block as written, in the folder given for /data/in; its last
        # line prints the batch status, and it ends with that status.
        done = run(["bash", "-c", command.replace("/data/in", folder)], cwd=scratch, env=env,
                   capture_output=True, timeout=180)
        said = re.findall(rb"^batch status: (\d+)$", done.stdout, re.M)
        status = int(said[-1]) if said else None
        print("%s: batch status %s, exit status %d\n%s" % (host, status, done.returncode,
                                                          done.stderr.decode(errors="replace")))
        if done.returncode != status:
            errors.append("%s: exit status %d, the batch status printed %s" % (host, done.returncode, status))
        return status

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    folder = os.path.join(scratch, "in")
    status = convert(folder, "korvandel-remote")
    if status != BATCH_STATUS:
        errors.append("batch status %s, expected %d" % (status, BATCH_STATUS))
    for name, (data, output, message, file_status) in FILES.items():
        stem = os.path.join(folder, name[:-len(".rec")])
        if read(os.path.join(folder, name)) != data:
            errors.append("%s was changed" % name)
        if file_status is None:
            for left in (stem + ".dat", stem + ".log"):
                if os.path.exists(left):
                    errors.append("%s exists: the batch went on after the failure" % left)
            print("%s: not started" % name)
            continue
        out = name[:-len(".rec")] + ".dat"
        log_text = console_text(name, out, file_status, message).encode("latin-1")
        for path, want in ((stem + ".dat", output), (stem + ".log", log_text)):
            got = read(path) if os.path.exists(path) else None
            if got != want:
                errors.append("%s: %r, expected %r" % (path, got, want))
        if os.path.exists(stem + ".log"):
            print("%s: status %d, log %r" % (name, file_status, read(stem + ".log").decode("latin-1")))
    for made in (FIFO[:-len(".rec")] + ".dat", FIFO[:-len(".rec")] + ".log"):
        if os.path.exists(os.path.join(folder, made)):
            errors.append("%s exists: the FIFO was taken for an input" % made)
    left = sorted(os.listdir(remote))
    if left:
        errors.append("left on the remote side: %s" % left)

    # No ssh connection: 255, nothing made; no korvandel on the remote side:
    # 127, and the first file's log comes back empty; no input file: 0.
    for case, host, files, want, left_made in (
            ("in-down", "korvandel-down", FILES, SSH_FAILED_STATUS, []),
            ("in-no-tool", "korvandel-remote", FILES, NO_TOOL_STATUS, ["a.log"]),
            ("in-empty", "korvandel-remote", {}, 0, [])):
        folder = os.path.join(scratch, case)
        link = os.path.join(remote_bin, "korvandel")
        if want == NO_TOOL_STATUS:
            tool = os.readlink(link)
            os.remove(link)
        try:
            status = convert(folder, host, files)
        finally:
            if want == NO_TOOL_STATUS:
                os.symlink(tool, link)
        if status != want:
            errors.append("%s: batch status %s, expected %d" % (case, status, want))
        made = sorted(n for n in os.listdir(folder) if not n.endswith(".rec"))
        if made != left_made or any(read(os.path.join(folder, n)) for n in made):
            errors.append("%s: files made: %s, expected %s, empty" % (case, made, left_made))

    if errors:
        fail("\n  ".join(errors))
    print("batch_ssh: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
