#!/usr/bin/env python3
"""Throughput of the tool against a plain copy of the same bytes (`cat in > out`).

For each mix of records, in one run and on inputs already in the page cache, the
tool and cat are run alternately (A B A B ...); the script prints the median ratio
tool/cat of CPU time (user + system) and of wall time, the tool's throughput, and
the tool's peak resident memory for a small and a large input. Nothing here
asserts a time."""

import argparse
import os
import statistics
import subprocess
import sys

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
    args = parser.parse_args()
    global MEASURE
    MEASURE = args.measure
    os.makedirs(args.dir, exist_ok=True)
    out = os.path.join(args.dir, "out.dat")

    print("| mix | input MiB | CPU tool/cat | wall tool/cat | tool MiB/s | tool CPU s | cat CPU s |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for mix in MIXES:
        inp = os.path.join(args.dir, "%s-%d.dat" % (mix, args.size))
        generate(args.gen, mix, args.size, inp)
        warm(inp)
        tool_run(args.tool, inp, out)
        cat_run(inp, out)
        cpu_ratios, wall_ratios, tool_walls, tool_cpus, cat_cpus = [], [], [], [], []
        for _ in range(args.runs):
            t = tool_run(args.tool, inp, out)
            c = cat_run(inp, out)
            cpu_ratios.append(t[1] / max(c[1], 1e-6))
            wall_ratios.append(t[0] / max(c[0], 1e-6))
            tool_walls.append(t[0])
            tool_cpus.append(t[1])
            cat_cpus.append(c[1])
        mib = os.path.getsize(inp) / (1 << 20)
        print("| %s | %.0f | %.2f | %.2f | %.0f | %.3f | %.3f |" % (
            mix, mib, statistics.median(cpu_ratios), statistics.median(wall_ratios),
            mib / statistics.median(tool_walls), statistics.median(tool_cpus),
            statistics.median(cat_cpus)))
        sys.stdout.flush()

    print()
    print("| input (uniform mix) | tool peak RSS KiB | cat peak RSS KiB |")
    print("|---|---:|---:|")
    for text in args.memory_sizes.split(","):
        size = int(text[:-1]) << {"K": 10, "M": 20, "G": 30}[text[-1]] if text[-1] in "KMG" else int(text)
        inp = os.path.join(args.dir, "uniform-%d.dat" % size)
        generate(args.gen, "uniform", size, inp)
        warm(inp)
        t = tool_run(args.tool, inp, out)
        c = cat_run(inp, out)
        print("| %s | %d | %d |" % (text, t[2], c[2]))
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
