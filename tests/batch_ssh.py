#!/usr/bin/env python3
"""The README's several-machines commands, run as written against a private sshd.

A private sshd on 127.0.0.1 (its own port, host key, configuration, PID file
and authorized key) stands for the other machines, which mount the shared
storage at the same path and have korvandel-batch installed: its sessions start
in a folder of their own, with the built programs on PATH. Two ssh aliases of
it and this machine (`:`) make the README's three hosts, listed in an sshlogin
file. The README's GNU parallel command then converts a tree in 3 parts, one of
its files faulty, with /shared/in and /shared/out replaced by scratch folders.
Checked: the count of failed parts it prints, the joblog (each part once, each
on a machine of its own, the faulty file's part with status 1), every output
and log, that the reports together list each input once, and that the README's
awk line lists the faulty file alone; then, the file mended, the README's
--resume-failed command: 0 failed parts, only the failed part run again (the
joblog), no other output written again. Also: each part's status when ssh
cannot connect (255) and when the other machines have no korvandel-batch
(127), with nothing made on the shared storage by those parts.

Exit status 77: a tool is missing and the test is skipped (a failure with
--require-all).
"""
import argparse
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
from testlib import end_with_parent, processes, stop_child, write_tree

PARTS = 3
# path below SRC: input and output; the faulty file gives -4 at offset 8.
FILES = {"f%02d.rec" % n: (b"\x00\x02%02d" % n, b"%02d" % n) for n in range(10)}
FILES.update({"sub/g %d.rec" % n: (b"\x00\x01Z\x00\x00\x00\x02%02d" % n, b"Z%02d" % n) for n in range(8)})
FAULTY = ("sub/bad.rec", b"\x00\x02ok\x00\x05ab", b"ok", truncated(8), -4)
MENDED = b"\x00\x02ok"
SSH_FAILED_STATUS = 255
NO_TOOL_STATUS = 127
# The folders of this machine's commands, which the remote side's sessions
# run too.
SYSTEM_BIN = ("/usr/local/bin", "/usr/bin", "/bin")

STEP_TIMEOUT = 60


def fail(message):
    print("batch_ssh: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def run(argv, **kwargs):
    kwargs.setdefault("timeout", STEP_TIMEOUT)
    return process_group.run(argv, **kwargs)


def readme_blocks(readme):
    """The README's code blocks."""
    with open(readme, encoding="utf-8") as f:
        return re.findall(r"^```\n(.*?)^```", f.read(), re.S | re.M)


def one_block(blocks, marker, without=None):
    found = [b for b in blocks if marker in b and not (without and without in b)]
    if len(found) != 1:
        fail("expected one README block with %r, found %r" % (marker, found))
    return found[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="korvandel")
    parser.add_argument("--batch", required=True, help="korvandel-batch")
    parser.add_argument("--readme", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--require-all", action="store_true", help="a missing tool fails the test")
    args = parser.parse_args()

    sshd = shutil.which("sshd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    missing = [name for name, path in (("sshd", sshd),) + tuple(
        (tool, shutil.which(tool)) for tool in ("ssh", "ssh-keygen", "parallel", "perl")) if not path]
    if missing:
        note = "batch_ssh: missing %s (Debian packages openssh-server, parallel)" % ", ".join(missing)
        if args.require_all:
            fail(note)
        print(note + ": skipped")
        return 77

    blocks = readme_blocks(args.readme)
    tool = os.path.abspath(args.tool)
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    sshdir, remote, remote_bin, home = (os.path.join(scratch, d) for d in ("ssh", "remote", "remote-bin", "home"))
    for d in (sshdir, remote, remote_bin, os.path.join(home, ".parallel")):
        os.makedirs(d)
    os.symlink(tool, os.path.join(remote_bin, "korvandel"))
    os.symlink(os.path.abspath(args.batch), os.path.join(remote_bin, "korvandel-batch"))
    # GNU parallel's citation notice, answered as a regular user has.
    open(os.path.join(home, ".parallel", "will-cite"), "w").close()

    for key in ("host_key", "client_key"):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(sshdir, key)], check=True)
    shutil.copy(os.path.join(sshdir, "client_key.pub"), os.path.join(sshdir, "authorized_keys"))

    # The remote machine's sessions: their own home folder, korvandel and
    # korvandel-batch on PATH, then every other command of this machine but
    # those two installed here, which would stand in for the remote side's
    # where it has none.
    system_bin = os.path.join(sshdir, "system-bin")
    os.makedirs(system_bin)
    for folder in SYSTEM_BIN:
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else ():
            link = os.path.join(system_bin, name)
            if name not in ("korvandel", "korvandel-batch") and not os.path.lexists(link):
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
        for alias, alias_port in (("korvandel-remote", port), ("korvandel-other", port),
                                  ("korvandel-down", free_port())):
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
        stop_child(server, 10)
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
        return per_host(blocks, scratch, home, remote, remote_bin, ssh_config, server, log)
    finally:
        stop()
        print("sshd stopped (exit status %s)" % server.returncode)


def per_host(blocks, scratch, home, remote, remote_bin, ssh_config, server, log):
    first = one_block(blocks, "parallel --sshloginfile", without="--resume-failed")
    resume = one_block(blocks, "parallel --resume-failed --sshloginfile")
    awk = one_block(blocks, "korvandel-batch.*-of-%d.tsv" % PARTS)
    hosts = one_block(blocks, "1/host1\n")
    # This machine (`:`) has the built programs on its PATH too. GNU parallel
    # reaches the hosts through the test's ssh configuration, so that the
    # sshlogin file names them as a user's does, by name alone (its joblog
    # cannot be read back with --resume-failed when a host holds a blank).
    env = dict(os.environ, HOME=home, PATH=remote_bin + ":/usr/local/bin:/usr/bin:/bin",
               PARALLEL_SSH="ssh -F " + ssh_config)
    env.pop("PARALLEL", None)
    sshlogin_file = os.path.join(home, ".parallel", "korvandel-hosts")
    joblog = os.path.join(home, "korvandel.joblog")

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
    src = os.path.join(scratch, "shared", "in")
    files = dict(FILES, **{FAULTY[0]: (FAULTY[1], FAULTY[2])})
    write_tree(src, {name: data for name, (data, _) in files.items()})

    def hosts_file(*logins):
        with open(sshlogin_file, "w") as f:
            f.write("".join("1/%s\n" % login for login in logins))

    def convert(block, dst):
        """The block as written, with the scratch folders for /shared: the
        count of failed parts it prints, and the joblog's rows (part: host,
        status), one list per part."""
        text = block.replace("/shared/in", src).replace("/shared/out", dst)
        print("$ " + text.strip())
        done = run(["bash", "-c", text], cwd=scratch, env=env, capture_output=True, timeout=180)
        print(done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace"))
        said = re.findall(rb"^parts failed: (\d+)$", done.stdout, re.M)
        rows = {}
        with open(joblog) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split("\t")
                part = re.search(r"--part (\d+)/%d " % PARTS, fields[8]).group(1)
                rows.setdefault(int(part), []).append((fields[1], int(fields[6])))
        return int(said[-1]) if said else None, rows

    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def reports(dst):
        listed, twice = {}, []
        for name in sorted(os.listdir(dst)):
            m = re.fullmatch(r"korvandel-batch\.(\d+)-of-%d\.tsv" % PARTS, name)
            for line in read(os.path.join(dst, name)).decode("utf-8", "surrogateescape").splitlines() if m else ():
                path, state = line.split("\t")[:2]
                if path in listed:
                    twice.append(path)
                listed[path] = (int(m.group(1)), state)
        return listed, twice

    # The README's hosts file, its two machines through ssh.
    if hosts.split() != ["1/host1", "1/host2", "1/:"]:
        errors.append("the README's hosts file is %r, expected two machines and this one, one part each" % hosts)
    with open(sshlogin_file, "w") as f:
        f.write(hosts.replace("host1", "korvandel-remote").replace("host2", "korvandel-other"))
    dst = os.path.join(scratch, "shared", "out")
    failed, rows = convert(first, dst)
    listed, twice = reports(dst)
    bad_part = listed.get(FAULTY[0], (None,))[0]
    want_rows = {part: [1 if part == bad_part else 0] for part in range(1, PARTS + 1)}
    if failed != 1 or {part: [status for _, status in r] for part, r in rows.items()} != want_rows:
        errors.append("parts failed: %s and the joblog %r, expected 1 and statuses %r" % (failed, rows, want_rows))
    if len({r[0][0] for r in rows.values()}) != PARTS:
        errors.append("the parts did not run on three machines: %r" % rows)
    if twice or sorted(listed) != sorted(files):
        errors.append("the reports list %s (twice: %s), expected each input once: %s" % (sorted(listed), twice,
                                                                                         sorted(files)))
    for name, (data, output) in files.items():
        fault, status = (FAULTY[3], FAULTY[4]) if name == FAULTY[0] else ("", 0)
        stem = name[:-len(".rec")]
        want = [output, console_text(os.path.join(src, name), os.path.join(dst, stem + ".dat"), status,
                                     fault).encode("latin-1")]
        got = [read(os.path.join(dst, stem + suffix)) for suffix in (".dat", ".log")]
        if got != want:
            errors.append("%s gives %r, expected %r" % (name, got, want))
    text = awk.replace("/shared/out", dst)
    listing = run(["bash", "-c", text], cwd=scratch, env=env, capture_output=True).stdout
    if [line.split(b"\t")[:2] for line in listing.splitlines()] != [[FAULTY[0].encode(), b"failed"]]:
        errors.append("%r lists %r, expected the faulty file only" % (text, listing))

    # Mended: --resume-failed runs the failed part alone, and it the mended
    # file alone.
    with open(os.path.join(src, FAULTY[0]), "wb") as f:
        f.write(MENDED)
    kept = [os.path.join(dst, name[:-len(".rec")] + ".dat") for name in FILES]
    for path in kept:
        os.utime(path, (1, 1))
    failed, again = convert(resume, dst)
    want_again = {part: r + [(None, 0)] if part == bad_part else r for part, r in rows.items()}
    if failed != 0 or {p: [s for _, s in r] for p, r in again.items()} != \
            {p: [s for _, s in r] for p, r in want_again.items()}:
        errors.append("--resume-failed: parts failed: %s and the joblog %r, expected 0 and %r" % (
            failed, again, want_again))
    if read(os.path.join(dst, FAULTY[0][:-len(".rec")] + ".dat")) != b"ok":
        errors.append("--resume-failed: the mended file was not converted")
    rewritten = [path for path in kept if os.stat(path).st_mtime != 1]
    if rewritten:
        errors.append("--resume-failed: converted again: %s" % rewritten)
    listed, twice = reports(dst)
    if twice or {path: state for path, (_, state) in listed.items()} != {name: "converted" for name in files}:
        errors.append("after --resume-failed the reports give %r (twice: %s)" % (listed, twice))

    # No ssh connection: 255 for each part; no korvandel-batch on the other
    # machines: 127. Nothing made on the shared storage.
    for case, login, want in (("down", "korvandel-down", SSH_FAILED_STATUS),
                              ("no-tool", "korvandel-remote", NO_TOOL_STATUS)):
        link = os.path.join(remote_bin, "korvandel-batch")
        hosts_file(login)
        os.remove(joblog)
        dst = os.path.join(scratch, "shared", "out-" + case)
        if want == NO_TOOL_STATUS:
            tool = os.readlink(link)
            os.remove(link)
        try:
            failed, rows = convert(first, dst)
        finally:
            if want == NO_TOOL_STATUS:
                os.symlink(tool, link)
        statuses = {part: [status for _, status in r] for part, r in rows.items()}
        if failed != PARTS or statuses != {part: [want] for part in range(1, PARTS + 1)}:
            errors.append("%s: parts failed: %s, joblog %r, expected %d parts with %d" % (
                case, failed, rows, PARTS, want))
        if os.path.exists(dst):
            errors.append("%s: %s was made" % (case, dst))

    if errors:
        fail("\n  ".join(errors))
    print("batch_ssh: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
