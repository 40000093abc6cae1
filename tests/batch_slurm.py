#!/usr/bin/env python3
"""The README's cluster section, run as written on a one-node Slurm of the
test's own (tests/private_slurm.py).

Its batch script is saved as korvandel.sbatch; its sbatch and awk lines
convert a tree of record files in 8 parts, one of the files faulty, with
/shared/in and /shared/out replaced by scratch folders. Checked: the array's
status (1), each output and log, that the reports together list every input
exactly once, that the awk line lists the faulty file alone, that each task's
output ends with its summary, and what Slurm shows: the task of the faulty
file's part FAILED with ExitCode 1:0 and the others COMPLETED, through the
README's `scontrol show job` line and, with the job completion log, through
`sacct --completion`; the README's `sacct -X -j` line needs accounting
storage, which this Slurm has not: the test checks that it says so, as the
README tells. Then, the file mended, the README's resubmission of the
failed parts: status 0, that file converted, no other output written again.

Exit status 77: Slurm, munge or root is missing and the test is skipped (a
failure with --require-all).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
import private_slurm
import process_group
from record_model import console_text, truncated
from testlib import write_tree

PARTS = 8
# path below SRC: (input, output); the faulty one gives -4 at offset 8.
GOOD = {"a%02d.rec" % n: (b"\x00\x02%02d" % n, b"%02d" % n) for n in range(12)}
GOOD.update({"deep/er/b %d.REC" % n: (b"\x00\x01Z\x00\x00\x00\x02%02d" % n, b"Z%02d" % n) for n in range(12)})
FAULTY = ("deep/bad.rec", b"\x00\x02ok\x00\x05ab", b"ok", truncated(8), -4)
MENDED = b"\x00\x02ok"
OTHER = {"notes.txt": b"not an input"}
STEP_TIMEOUT = 180


def fail(message):
    print("batch_slurm: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def code_blocks(readme):
    with open(readme, encoding="utf-8") as f:
        return re.findall(r"^```\n(.*?)^```", f.read(), re.S | re.M)


def one_block(blocks, marker):
    found = [b for b in blocks if marker in b]
    if len(found) != 1:
        fail("expected one README block with %r, found %r" % (marker, found))
    return found[0]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def stem(name):
    return name[:-len(".rec")]


def reports(dst):
    """{path below SRC: (part, state)} over every part's report, and the
    paths listed more than once."""
    listed, twice = {}, []
    for name in sorted(os.listdir(dst)):
        m = re.fullmatch(r"korvandel-batch\.(\d+)-of-%d\.tsv" % PARTS, name)
        if not m:
            continue
        for line in read(os.path.join(dst, name)).decode("utf-8", "surrogateescape").splitlines():
            path, state = line.split("\t")[:2]
            if path in listed:
                twice.append(path)
            listed[path] = (int(m.group(1)), state)
    return listed, twice


def tasks(text):
    """{array index: (JobState, ExitCode)} from `scontrol show job`."""
    found = {}
    for record in text.split("\n\n"):
        fields = dict(re.findall(r"(\w+)=(\S*)", record))
        # Tasks that never started show as one record: 3-8, or 2,4-5.
        for piece in fields.get("ArrayTaskId", "").split(","):
            if piece:
                first, _, last = piece.partition("-")
                for index in range(int(first), int(last or first) + 1):
                    found[index] = (fields["JobState"], fields["ExitCode"])
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="korvandel")
    parser.add_argument("--batch", required=True, help="korvandel-batch")
    parser.add_argument("--readme", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--require-all", action="store_true", help="a missing tool fails the test")
    args = parser.parse_args()

    blocks = code_blocks(args.readme)
    script = one_block(blocks, "#SBATCH")
    submit = one_block(blocks, "sbatch --wait --array=1-%d" % PARTS)
    sacct = one_block(blocks, "sacct -X -j 123").strip()
    scontrol = re.search(r"`(scontrol show job 123)`", open(args.readme, encoding="utf-8").read())
    resubmit = one_block(blocks, "sbatch --wait --array=2,5")
    if not scontrol:
        fail("the README gives no `scontrol show job 123` line")
    scontrol = scontrol.group(1)

    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    cluster = private_slurm.Cluster(os.path.join(scratch, "slurm"), cpus=2 * 8)
    try:
        cluster.__enter__()
    except private_slurm.Unavailable as why:
        note = "batch_slurm: " + str(why)
        if args.require_all:
            fail(note)
        print(note + ": skipped")
        return 77
    try:
        problems = run_cluster_section(cluster, args, scratch, script, submit, sacct, scontrol, resubmit)
        problems += cancelled(cluster, scratch, script, submit, scontrol, resubmit)
    finally:
        cluster.stop()
        print("Slurm stopped")
    if problems:
        fail("\n  ".join(problems))
    print("batch_slurm: ok")
    return 0


def task_env(cluster, scratch):
    """The tasks inherit the submitting shell's environment, as on a cluster
    where korvandel-batch is installed on every node."""
    return cluster.env(dict(os.environ, PATH=os.path.join(scratch, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")))


def sparse(path):
    with open(path, "wb") as f:
        f.truncate(8 << 30)


def cancelled(cluster, scratch, script, submit, scontrol, resubmit):
    """An array cancelled while a part converts a large input: that task is
    CANCELLED (and so are the tasks not started), the part's report is true
    (the large input interrupted, every other one of its inputs converted),
    and the resubmission of the cancelled parts converts the rest: every
    input in one report, converted."""
    src, dst = os.path.join(scratch, "shared", "in-cancel"), os.path.join(scratch, "shared", "out-cancel")
    jobs = os.path.join(scratch, "jobs-cancel")
    os.makedirs(jobs)
    # 8 GiB of empty records, which take korvandel some seconds; the small
    # inputs spread over the other parts.
    write_tree(src, dict({"s%d.rec" % n: b"\x00\x01x" for n in range(16)},
                         **{"big.rec": sparse}))
    with open(os.path.join(jobs, "korvandel.sbatch"), "w") as f:
        f.write(script.replace("/shared/in", src).replace("/shared/out", dst))
    env = task_env(cluster, scratch)
    text = submit.replace("/shared/in", src).replace("/shared/out", dst)
    problems = []
    with subprocess.Popen(["bash", "-c", text], cwd=jobs, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          start_new_session=True) as proc:
        job = None
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            log = os.path.join(dst, "big.log")
            if os.path.exists(log) and os.path.getsize(log) > 0:
                found = [n for n in os.listdir(jobs) if re.fullmatch(r"korvandel-(\d+)_\d+\.out", n)]
                job = re.match(r"korvandel-(\d+)_", found[0]).group(1) if found else None
                break
            time.sleep(0.2)
        if job:
            print("$ scancel " + job)
            cluster.client(["scancel", job])
        try:
            out, err = proc.communicate(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process_group.kill_group(proc)
            raise
    print(out.decode(errors="replace") + err.decode(errors="replace"))
    if not job:
        return problems + ["big.rec never started"]
    # sbatch --wait may end while a cancelled task is still completing.
    deadline = time.monotonic() + STEP_TIMEOUT
    while cluster.jobs_left() and time.monotonic() < deadline:
        time.sleep(0.2)
    listed, twice = reports(dst)
    part = listed.get("big.rec", (None,))[0]
    shown = cluster.client(["scontrol", "show", "job", job]).stdout.decode()
    states = tasks(shown)
    if states.get(part, ("?",))[0] != "CANCELLED":
        problems.append("the cancelled part %s is %r in %r" % (part, states.get(part), shown))
    stopped = {path: state for path, (k, state) in listed.items() if k == part}
    again = ",".join(str(k) for k, (state, _) in sorted(states.items()) if state == "CANCELLED")
    print("$ " + resubmit.replace("2,5", again).strip())
    done = subprocess.run(["bash", "-c", resubmit.replace("2,5", again)], cwd=jobs, env=env, capture_output=True,
                          timeout=STEP_TIMEOUT)
    print(done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace"))
    listed, twice = reports(dst)
    states = {path: state for path, (_, state) in listed.items()}
    if re.findall(rb"^array status (\d+)$", done.stdout, re.M) != [b"0"] or twice or \
            states != {name: "converted" for name in ["big.rec"] + ["s%d.rec" % n for n in range(16)]}:
        problems.append("the cancelled parts resubmitted: %r, the reports %r (twice: %s)" % (done.stdout, listed, twice))
    # The part's inputs, as the reports now give them: when it was cancelled
    # its report listed each of them, the large one interrupted.
    want = {path: "interrupted" if path == "big.rec" else "converted" for path, (k, _) in listed.items() if k == part}
    if stopped != want:
        problems.append("the cancelled part's report: %r, expected %r" % (stopped, want))
    return problems


def run_cluster_section(cluster, args, scratch, script, submit, sacct, scontrol, resubmit):
    src, dst = os.path.join(scratch, "shared", "in"), os.path.join(scratch, "shared", "out")
    jobs = os.path.join(scratch, "jobs")
    bindir = os.path.join(scratch, "bin")
    for folder in (jobs, bindir):
        os.makedirs(folder)
    os.symlink(os.path.abspath(args.tool), os.path.join(bindir, "korvandel"))
    os.symlink(os.path.abspath(args.batch), os.path.join(bindir, "korvandel-batch"))
    files = dict(GOOD, **{FAULTY[0]: (FAULTY[1], FAULTY[2])})
    write_tree(src, dict({name: data for name, (data, _) in files.items()}, **OTHER))

    def shared(text):
        return text.replace("/shared/in", src).replace("/shared/out", dst)

    with open(os.path.join(jobs, "korvandel.sbatch"), "w") as f:
        f.write(shared(script))
    env = task_env(cluster, scratch)
    problems = []

    def run(block, job=None):
        text = shared(block)
        if job:
            text = text.replace("123", job)
        print("$ " + text.rstrip("\n").replace("\n", "\n$ "))
        try:
            done = subprocess.run(["bash", "-c", text], cwd=jobs, env=env, capture_output=True, timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("%r does not end within %d s; slurmctld's log:\n%s" % (text, STEP_TIMEOUT,
                                                                         cluster.daemon_log("slurmctld")))
        out = done.stdout.decode(errors="replace")
        print(out + done.stderr.decode(errors="replace"))
        return done, out

    def array_status(out, want, where):
        said = re.findall(r"^array status (\d+)$", out, re.M)
        if said != [str(want)]:
            problems.append("%s: %r, expected array status %d" % (where, said, want))

    done, out = run(submit)
    job = re.search(r"^Submitted batch job (\d+)$", out, re.M)
    if not job:
        fail("sbatch printed no job ID: %r" % out)
    job = job.group(1)
    array_status(out, 1, "first submission")
    not_converted = [line.split("\t")[:2] for line in out.splitlines() if "\t" in line]
    if not_converted != [[FAULTY[0], "failed"]]:
        problems.append("the awk line lists %r, expected the faulty file only" % not_converted)

    listed, twice = reports(dst)
    if twice or sorted(listed) != sorted(files):
        problems.append("the reports list %s (twice: %s), expected each input once: %s" % (
            sorted(listed), twice, sorted(files)))
    for name, (data, output) in files.items():
        fault, status = (FAULTY[3], FAULTY[4]) if name == FAULTY[0] else ("", 0)
        want = [output, console_text(os.path.join(src, name), os.path.join(dst, stem(name) + ".dat"), status,
                                     fault).encode("latin-1")]
        got = [read(os.path.join(dst, stem(name) + suffix)) for suffix in (".dat", ".log")]
        if got != want:
            problems.append("%s gives %r, expected %r" % (name, got, want))
    made = sorted(os.path.relpath(os.path.join(d, n), dst) for d, _, names in os.walk(dst) for n in names)
    want_made = sorted([stem(n) + s for n in files for s in (".dat", ".log")] +
                       ["korvandel-batch.%d-of-%d.tsv" % (k, PARTS) for k in range(1, PARTS + 1)])
    extra = [n for n in made if n not in want_made and not re.fullmatch(r"korvandel-batch\..*\.lock", n)]
    if extra or not set(want_made) <= set(made):
        problems.append("DST holds %s, expected %s" % (made, want_made))
    failed_part = listed.get(FAULTY[0], (None,))[0]
    for part in range(1, PARTS + 1):
        task_out = read(os.path.join(jobs, "korvandel-%s_%d.out" % (job, part))) or b""
        want = b"batch status: %d\n" % (1 if part == failed_part else 0)
        if not task_out.endswith(want):
            problems.append("korvandel-%s_%d.out ends %r, expected %r" % (job, part, task_out[-80:], want))

    # What Slurm tells of each task.
    want_tasks = {part: ("FAILED", "1:0") if part == failed_part else ("COMPLETED", "0:0")
                  for part in range(1, PARTS + 1)}
    _, shown = run(scontrol, job)
    if tasks(shown) != want_tasks:
        problems.append("%r gives %r, expected %r" % (scontrol, tasks(shown), want_tasks))
    done, _ = run(sacct, job)
    if b"Slurm accounting storage is disabled" not in done.stdout + done.stderr:
        problems.append("%r without accounting storage: %r" % (sacct, done.stdout + done.stderr))
    ids = {}
    for record in shown.split("\n\n"):
        fields = dict(re.findall(r"(\w+)=(\S*)", record))
        if "ArrayTaskId" in fields:
            ids[fields["JobId"]] = int(fields["ArrayTaskId"])
    completion = cluster.client(["sacct", "--completion", "--noheader", "--parsable2",
                                 "--format=JobID,State,ExitCode"]).stdout.decode()
    by_part = {ids[i]: (s, e) for i, s, e in (line.split("|") for line in completion.splitlines()) if i in ids}
    if by_part != want_tasks:
        problems.append("sacct --completion gives %r, expected %r" % (by_part, want_tasks))

    # Mended: the failed part submitted again runs that file only.
    with open(os.path.join(src, FAULTY[0]), "wb") as f:
        f.write(MENDED)
    kept = [os.path.join(dst, stem(name) + ".dat") for name in GOOD]
    for path in kept:
        os.utime(path, (1, 1))
    _, out = run(resubmit.replace("2,5", str(failed_part)), job)
    array_status(out, 0, "resubmission")
    if read(os.path.join(dst, stem(FAULTY[0]) + ".dat")) != b"ok":
        problems.append("resubmission: the mended file was not converted")
    again = [path for path in kept if os.stat(path).st_mtime != 1]
    if again:
        problems.append("resubmission: converted again: %s" % again)
    listed, twice = reports(dst)
    if twice or {path: state for path, (_, state) in listed.items()} != {name: "converted" for name in files}:
        problems.append("after the resubmission the reports give %r (twice: %s)" % (listed, twice))
    return problems


if __name__ == "__main__":
    sys.exit(main())
