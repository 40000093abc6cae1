#!/usr/bin/env python3
"""Throughput of the tool against plain copies of the same bytes.

Two references, measured in the same run on the same inputs, already in the page
cache:
- copy: `dd if=in of=out bs=128K`, a copy through user space in blocks of cat's
  size: read, then write, what any converter must do at the least;
- cat: `cat in > out`; GNU cat 9 copies a file to a file with copy_file_range,
  inside the kernel, which no converter that drops bytes can do.
For each mix of records the tool and the references are run in turn (A B C A B
C ...); the script prints the median ratios tool/reference of CPU time (user +
system) and of wall time, the tool's throughput, and the peak resident memory
for a small and a large input. Nothing here asserts a time.

With --floor, it compares instead one or more builds of the tool (--tool, and
--against for the others) with the floor: bench/floor_copy, which reads 512 KiB
at a time, copies it with one memcpy and writes it with one write, the least a
converter must do. Into each output given (--outputs: folders, on the file
systems to compare, "pipe", a FIFO that dd reads to /dev/null, or "null",
/dev/null itself), every round
runs the floor and the builds, in an order that turns from round to round; the
script prints, per mix and output, the median over the rounds of each build's
CPU (user + system) over the floor's in the same round, the spread of those
ratios (quartiles, and lowest to highest), and the median ratio of each other
build to the first. With --callgrind, it also counts the instructions that each
command executes in user space (valgrind's callgrind: the same count on every
run, whatever the machine's load) on an input of --callgrind-size bytes."""

import argparse
import filecmp
import os
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from record_model import convert

MIXES = ["80", "uniform", "4096", "short"]
FLOOR_MIXES = "80,uniform,4096,short"


MEASURE = None  # the run_measured helper


def run(cmd, stdout_path=None):
    """Runs cmd through the helper: (wall seconds, CPU seconds, peak RSS KiB, status)."""
    words = [MEASURE] + (["-o", stdout_path] if stdout_path else []) + cmd
    line = subprocess.run(words, check=True, capture_output=True, text=True).stdout.split()
    return float(line[0]), float(line[1]), int(line[2]), int(line[3])


def generate(gen, mix, size, path):
    if not os.path.exists(path) or os.path.getsize(path) < size:
        subprocess.run([gen, mix, str(size), path], check=True)


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass


# Each run writes a new output file: the old one is removed first, outside the
# measurement, so that neither command pays for truncating the last one.
def tool_run(tool, inp, out):
    if os.path.exists(out):
        os.remove(out)
    r = run([tool, inp, out])
    if r[3] != 0:
        sys.exit("the tool failed on %s with status %d" % (inp, r[3]))
    return r


def cat_run(inp, out):
    if os.path.exists(out):
        os.remove(out)
    return run(["cat", inp], out)


def copy_run(inp, out):
    if os.path.exists(out):
        os.remove(out)
    return run(["dd", "if=" + inp, "of=" + out, "bs=128K", "status=none"])


def check_output(inp, out):
    """The tool's output is the records' data of the input, which holds complete records only."""
    with open(inp, "rb") as f:
        want = convert(f.read())
    if want.fault is not None:
        sys.exit("the generated input %s does not hold complete records only" % inp)
    with open(out, "rb") as f:
        if f.read() != want.data:
            sys.exit("the tool's output of %s is not the records' data" % inp)


def median_ratio(a, b):
    return statistics.median(x / max(y, 1e-6) for x, y in zip(a, b))


def output_run(cmd_out, target, work):
    """Runs cmd_out(output path) into target: a folder, "pipe" (a FIFO that dd drains) or "null"."""
    if target == "null":
        return run(cmd_out(os.devnull))
    if target != "pipe":
        out = os.path.join(target, "out.dat")
        if os.path.exists(out):
            os.remove(out)
        return run(cmd_out(out))
    fifo = os.path.join(work, "out.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    reader = subprocess.Popen(["dd", "if=" + fifo, "of=/dev/null", "bs=1M", "status=none"])
    try:
        return run(cmd_out(fifo))
    finally:
        # A command that never opened the FIFO leaves its reader waiting: the
        # reader, this script's own child, is then ended.
        try:
            reader.wait(timeout=60)
        except subprocess.TimeoutExpired:
            reader.kill()
            reader.wait()


def quartiles(values):
    v = sorted(values)
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0]] * 3
    return q[0], statistics.median(v), q[2], v[0], v[-1]


def callgrind_count(cmd):
    """Instructions executed in user space (Ir), as callgrind counts them."""
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace", check=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    sys.exit("no count from callgrind: " + r.stderr[-500:])


def floor_main(args):
    others = args.against.split(",") if args.against else []
    builds = [("A", args.tool)] + [(chr(ord("B") + i), tool) for i, tool in enumerate(others)]
    commands = [("floor", lambda out, inp: [args.floor, inp, out])]
    for name, tool in builds:
        commands.append((name, lambda out, inp, tool=tool: [tool, inp, out]))
    for name, tool in builds:
        print("%s: %s" % (name, tool))
    print("floor: %s; %d rounds of %d commands a mix and output, inputs of %d bytes in the page cache"
          % (args.floor, args.runs, len(commands), args.size))
    print()
    head = "| output | mix | " + " | ".join("%s/floor median (quartiles; lowest-highest)" % n for n, _ in builds)
    head += "".join(" | %s/A median" % n for n, _ in builds[1:]) + " | floor CPU s"
    print(head + " |")
    print("|---|---|" + "---:|" * (2 * len(builds)))
    outputs = args.outputs.split(",")
    for mix in args.mixes.split(","):
        inp = os.path.join(args.dir, "%s-%d.dat" % (mix, args.size))
        generate(args.gen, mix, args.size, inp)
        for target in outputs:
            warm(inp)
            for _, cmd in commands:  # one run of each, unmeasured, to warm up
                output_run(lambda out: cmd(out, inp), target, args.dir)
            if args.check and target not in ("pipe", "null"):
                # The floor copies the input as it is; each build gives the records' data.
                output_run(lambda out: [args.floor, inp, out], target, args.dir)
                if not filecmp.cmp(inp, os.path.join(target, "out.dat"), shallow=False):
                    sys.exit("the floor's output of %s is not its input" % inp)
                for _, tool in builds:
                    output_run(lambda out, tool=tool: [tool, inp, out], target, args.dir)
                    check_output(inp, os.path.join(target, "out.dat"))
            cpu = {name: [] for name, _ in commands}
            for r in range(args.runs):
                k = r % len(commands)
                for name, cmd in commands[k:] + commands[:k]:
                    result = output_run(lambda out: cmd(out, inp), target, args.dir)
                    if result[3] != 0:
                        sys.exit("%s failed on %s with status %d" % (name, inp, result[3]))
                    cpu[name].append(result[1])
            cells = []
            for name, _ in builds:
                q1, med, q3, lo, hi = quartiles([x / max(f, 1e-6) for x, f in zip(cpu[name], cpu["floor"])])
                cells.append("%.3f (%.2f-%.2f; %.2f-%.2f)" % (med, q1, q3, lo, hi))
            for name, _ in builds[1:]:
                cells.append("%.3f" % median_ratio(cpu[name], cpu["A"]))
            cells.append("%.3f" % statistics.median(cpu["floor"]))
            label = target if target in ("pipe", "null") else os.path.basename(os.path.normpath(target))
            print("| %s | %s | %s |" % (label, mix, " | ".join(cells)))
            sys.stdout.flush()
    for target in outputs:
        if target not in ("pipe", "null") and os.path.exists(os.path.join(target, "out.dat")):
            os.remove(os.path.join(target, "out.dat"))

    if args.callgrind:
        print()
        print("Instructions in user space (callgrind), inputs of %d bytes:" % args.callgrind_size)
        print()
        print("(a record: the count less that of a run on an empty input, over the records)")
        print()
        print("| mix | records | floor | " + " | ".join("%s | %s a record" % (n, n) for n, _ in builds) + " |")
        print("|---|---:|---:|" + "---:|---:|" * len(builds))
        out = os.path.join(args.dir, "callgrind-out.dat")
        empty = os.path.join(args.dir, "empty.dat")
        open(empty, "wb").close()
        start = [callgrind_count(cmd(out, empty)) for _, cmd in commands]
        for mix in args.mixes.split(","):
            inp = os.path.join(args.dir, "%s-%d.dat" % (mix, args.callgrind_size))
            generate(args.gen, mix, args.callgrind_size, inp)
            records = count_records(inp)
            counts = [callgrind_count(cmd(out, inp)) for _, cmd in commands]
            cells = ["%d" % counts[0]]
            for n, n0 in zip(counts[1:], start[1:]):
                cells += ["%d" % n, "%.1f" % ((n - n0) / max(records, 1))]
            print("| %s | %d | %s |" % (mix, records, " | ".join(cells)))
            sys.stdout.flush()
        os.remove(out)
        os.remove(empty)


def count_records(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = records = 0
    while pos + 2 <= len(data):
        pos += 2 + (data[pos] << 8 | data[pos + 1])
        records += 1
    return records


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--gen", required=True, help="the record file generator")
    parser.add_argument("--measure", required=True, help="the run_measured helper")
    parser.add_argument("--dir", required=True, help="folder for the inputs and outputs")
    parser.add_argument("--size", type=int, default=256 << 20, help="input size per mix, bytes")
    parser.add_argument("--runs", type=int, default=9, help="runs of each command per mix")
    parser.add_argument("--memory-sizes", default="8M,1G", help="input sizes for the memory figures")
    parser.add_argument("--sparse", action="store_true", help="also time 3 GiB of empty records")
    parser.add_argument("--check", action="store_true",
                        help="check the tool's output of each input against the records' data")
    parser.add_argument("--floor", help="the floor converter (bench/floor_copy): compare with it instead")
    parser.add_argument("--against", help="with --floor: other builds of the tool, separated by commas, "
                        "paired with the first (B, C, ...)")
    parser.add_argument("--outputs", help="with --floor: output folders, pipe or null, separated by commas "
                        "(default: --dir)")
    parser.add_argument("--mixes", default=FLOOR_MIXES, help="with --floor: the mixes, separated by commas")
    parser.add_argument("--callgrind", action="store_true", help="with --floor: also count instructions")
    parser.add_argument("--callgrind-size", type=int, default=16 << 20, help="input size for --callgrind")
    args = parser.parse_args()
    global MEASURE
    MEASURE = args.measure
    os.makedirs(args.dir, exist_ok=True)
    if args.floor:
        args.outputs = args.outputs or args.dir
        floor_main(args)
        return
    out = os.path.join(args.dir, "out.dat")

    print("| mix | input MiB | CPU tool/copy | wall tool/copy | CPU tool/cat | wall tool/cat "
          "| tool MiB/s | tool CPU s | copy CPU s | cat CPU s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for mix in MIXES:
        inp = os.path.join(args.dir, "%s-%d.dat" % (mix, args.size))
        generate(args.gen, mix, args.size, inp)
        warm(inp)
        tool_run(args.tool, inp, out)
        if args.check:
            check_output(inp, out)
        copy_run(inp, out)
        cat_run(inp, out)
        tool, copy, cat = [], [], []
        for _ in range(args.runs):
            tool.append(tool_run(args.tool, inp, out))
            copy.append(copy_run(inp, out))
            cat.append(cat_run(inp, out))
        mib = os.path.getsize(inp) / (1 << 20)
        print("| %s | %.0f | %.2f | %.2f | %.2f | %.2f | %.0f | %.3f | %.3f | %.3f |" % (
            mix, mib,
            median_ratio([t[1] for t in tool], [c[1] for c in copy]),
            median_ratio([t[0] for t in tool], [c[0] for c in copy]),
            median_ratio([t[1] for t in tool], [c[1] for c in cat]),
            median_ratio([t[0] for t in tool], [c[0] for c in cat]),
            mib / statistics.median(t[0] for t in tool),
            statistics.median(t[1] for t in tool), statistics.median(c[1] for c in copy),
            statistics.median(c[1] for c in cat)))
        sys.stdout.flush()

    print()
    print("| input (uniform mix) | tool peak RSS KiB | copy peak RSS KiB | cat peak RSS KiB |")
    print("|---|---:|---:|---:|")
    for text in args.memory_sizes.split(","):
        size = int(text[:-1]) << {"K": 10, "M": 20, "G": 30}[text[-1]] if text[-1] in "KMG" else int(text)
        inp = os.path.join(args.dir, "uniform-%d.dat" % size)
        generate(args.gen, "uniform", size, inp)
        warm(inp)
        t = tool_run(args.tool, inp, out)
        if args.check:
            check_output(inp, out)
        d = copy_run(inp, out)
        c = cat_run(inp, out)
        print("| %s | %d | %d | %d |" % (text, t[2], d[2], c[2]))
        sys.stdout.flush()

    if args.sparse:
        inp = os.path.join(args.dir, "sparse-3G.dat")
        if not os.path.exists(inp):
            with open(inp, "wb") as f:
                f.truncate(3 << 30)
        wall, cpu, rss, status = run([args.tool, inp, out])
        print()
        print("3 GiB of empty records (a sparse file): %.1f s wall, %.1f s CPU, status %d" % (wall, cpu, status))
    os.remove(out)


if __name__ == "__main__":
    main()
