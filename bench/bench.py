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
for a small and a large input. Nothing here asserts a time."""

import argparse
import os
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from record_model import convert

MIXES = ["80", "uniform", "4096"]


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
    args = parser.parse_args()
    global MEASURE
    MEASURE = args.measure
    os.makedirs(args.dir, exist_ok=True)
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
