#!/usr/bin/env python3
"""korvandel-batch against the ways of converting a tree without it.

On two trees made in a folder (a tmpfs, so that the disk does not set the
pace): many files of about 200 bytes, and fewer of 50 bytes to 64 KiB. Each
is converted, in turn and in one run of this script (A B C A B C ...), by:
- batch: `korvandel-batch -j 4 SRC DST`;
- xargs: the xargs recipe the README gave before korvandel-batch, at -P 4
  (bench/xargs_recipe.sh), with its summary and, apart, without it;
- loop: bench/spawn_loop, which starts korvandel directly, 4 at a time, with
  the same outputs and logs and nothing else (no walk: it is given the list of
  inputs, made before it is timed; no report, no summary).
Printed: the medians of wall and CPU time (user + system, the children's
too) and the ratios xargs/batch and batch/loop; the batch's own CPU time (its
process alone: walk, spawning, report, summary) as a share of the batch's CPU,
and the share of it that the loop's own process does not spend (spawning and
waiting being common to both: the walk, the report, the summary, the
bookkeeping); and the same batch and loop with a stand-in korvandel that
opens no file. --xargs-runs 0 leaves the xargs recipe out.
Then the batch's peak resident memory on a tree of many empty inputs, run
with the stand-in; with --parts N, on the same tree, each part K of N
(`--part K/N`, one after the other, as N machines would run them at once;
--part-runs for some of them only) against that whole batch: wall time, the
batch's own CPU time, peak memory and the inputs run; and the walk alone, a
part of 999999 that runs next to no input. Each conversion's outputs and logs are checked once against
the record model (--check: every run's). Nothing here asserts a time."""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from record_model import console_text, convert, rec

HERE = os.path.dirname(os.path.abspath(__file__))
PER_FOLDER = 1000  # inputs per folder of a tree


def measure(helper, cmd, env=None, stdout=None):
    """(wall s, CPU s, peak RSS KiB, exit status, own CPU s) of cmd."""
    words = [helper] + (["-o", stdout] if stdout else []) + cmd
    line = subprocess.run(words, check=True, capture_output=True, text=True, env=env).stdout.split()
    return float(line[0]), float(line[1]), int(line[2]), int(line[3]), float(line[4])


def make_tree(folder, count, sizes, seed):
    """count inputs in folders of PER_FOLDER, each of about a size drawn from
    sizes (min, max) in bytes, records of random lengths; gives {path: input}
    for the first few and the total of bytes."""
    rng = random.Random(seed)
    total = 0
    kept = {}
    filler = bytes(range(256)) * 17
    for i in range(count):
        rel = "d%04d/f%06d.rec" % (i // PER_FOLDER, i)
        want = rng.randint(*sizes)
        data = bytearray()
        while len(data) < want:
            n = min(rng.randint(0, 4096), max(0, want - len(data) - 2))
            data += rec(filler[:n] if n <= len(filler) else (filler * 2)[:n])
        path = os.path.join(folder, rel)
        if i % PER_FOLDER == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        total += len(data)
        if i % max(1, count // 16) == 0:
            kept[rel] = bytes(data)
    return kept, total


def empty_tree(folder, count):
    for i in range(count):
        path = os.path.join(folder, "d%04d/f%07d.rec" % (i // PER_FOLDER, i))
        if i % PER_FOLDER == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").close()


def listing(src):
    """The inputs below src, NUL-terminated, in the order of the walk."""
    found = []
    for d, folders, names in os.walk(src):
        folders.sort()
        found += [os.path.relpath(os.path.join(d, n), src) for n in sorted(names)]
    return "".join(p + "\0" for p in found).encode()


def check(src, dst, kept, count, stand_in=False):
    """The outputs and logs of the inputs kept, against the record model, and
    one log per input."""
    logs = sum(1 for d, _, names in os.walk(dst) for n in names if n.endswith(".log"))
    if logs != count:
        sys.exit("%s: %d logs for %d inputs" % (dst, logs, count))
    for rel, data in kept.items():
        stem = os.path.join(dst, rel[:-4])
        with open(stem + ".log", "rb") as f:
            log = f.read()
        want = console_text(os.path.join(src, rel), stem + ".dat", 0).encode("latin-1")
        if log != want:
            sys.exit("%s.log: %r, expected %r" % (stem, log, want))
        if not stand_in:
            with open(stem + ".dat", "rb") as f:
                if f.read() != convert(data).data:
                    sys.exit("%s.dat is not the records' data" % stem)


def report_paths(path):
    with open(path, "rb") as f:
        return [line.split(b"\t", 1)[0] for line in f.read().splitlines()]


def parts(args, commands, src, dst, whole):
    """The parts of the memory tree, one after the other, against the whole
    batch (whole, already run into dst); and the walk alone: a part of so
    many that it holds next to no input."""
    argv, env, _ = commands["batch"]
    batch = argv[:-2]

    def run(extra, into):
        shutil.rmtree(into, ignore_errors=True)
        r = measure(args.measure, batch + extra + [src, into], env)
        if r[3] != 0:
            sys.exit("%s ended with %d" % (" ".join(extra), r[3]))
        return r

    walk_n = 999999
    walk = run(["--part", "1/%d" % walk_n], dst)
    walk_inputs = len(report_paths(os.path.join(dst, "korvandel-batch.1-of-%d.tsv" % walk_n)))
    chosen = [int(k) for k in args.part_runs.split(",")] if args.part_runs else range(1, args.parts + 1)
    rows = []
    listed = []
    shutil.rmtree(dst, ignore_errors=True)
    for k in chosen:
        r = measure(args.measure, batch + ["--part", "%d/%d" % (k, args.parts), src, dst], env)
        if r[3] != 0:
            sys.exit("part %d ended with %d" % (k, r[3]))
        paths = report_paths(os.path.join(dst, "korvandel-batch.%d-of-%d.tsv" % (k, args.parts)))
        listed += paths
        rows.append((k, len(paths), r))
    if len(set(listed)) != len(listed):
        sys.exit("the parts' reports list %d paths, %d of them apart" % (len(listed), len(set(listed))))
    if not args.part_runs:
        check(src, dst, {}, args.memory_inputs, True)
        if len(listed) != args.memory_inputs:
            sys.exit("the parts' reports list %d paths for %d inputs" % (len(listed), args.memory_inputs))
    print()
    print("The same tree in %d parts, one after the other (stand-in korvandel), against the whole batch; "
          "the walk alone is part 1/%d (%d inputs run):" % (args.parts, walk_n, walk_inputs))
    print()
    print("| run | inputs run | wall s | own CPU s | peak RSS MiB | wall / whole | own CPU / whole | RSS / whole |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, count, r in [("whole", args.memory_inputs, whole), ("walk alone", walk_inputs, walk)] + [
            ("part %d/%d" % (k, args.parts), count, r) for k, count, r in rows]:
        print("| %s | %d | %.2f | %.2f | %.1f | %.4f | %.4f | %.3f |" % (
            name, count, r[0], r[4], r[2] / 1024, r[0] / max(whole[0], 1e-6), r[4] / max(whole[4], 1e-6),
            r[2] / max(whole[2], 1)))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True, help="korvandel")
    parser.add_argument("--batch", required=True, help="korvandel-batch")
    parser.add_argument("--loop", required=True, help="bench/spawn_loop")
    parser.add_argument("--stand-in", required=True, help="bench/stand_in")
    parser.add_argument("--measure", required=True, help="bench/run_measured")
    parser.add_argument("--dir", required=True, help="folder for the trees, on a tmpfs")
    parser.add_argument("--small", type=int, default=100000, help="inputs of about 200 bytes")
    parser.add_argument("--mixed", type=int, default=20000, help="inputs of 50 B to 64 KiB")
    parser.add_argument("--memory-inputs", type=int, default=1000000, help="inputs of the memory run")
    parser.add_argument("--runs", type=int, default=3, help="runs of the batch and the loop per tree")
    parser.add_argument("--xargs-runs", type=int, default=1, help="runs of the xargs recipe per tree")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--check", action="store_true", help="check every run's outputs, not only the first")
    parser.add_argument("--parts", type=int, default=0, help="split the memory tree in this many parts (0: no)")
    parser.add_argument("--part-runs", help="the parts to run, as 1,8 (default: all, and check them)")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    fs = subprocess.run(["stat", "-f", "-c", "%T", args.dir], capture_output=True, text=True).stdout.strip()
    print("folder %s (%s); %d at a time" % (args.dir, fs, args.jobs))
    # Each program is copied into a folder of its own beside the korvandel it
    # is to run (korvandel-batch takes the korvandel beside it first).
    bins = {}
    for name, tool in (("real", args.tool), ("stand-in", args.stand_in)):
        folder = os.path.join(args.dir, "bin-" + name)
        os.makedirs(folder, exist_ok=True)
        shutil.copy(tool, os.path.join(folder, "korvandel"))
        shutil.copy(args.batch, os.path.join(folder, "korvandel-batch"))
        bins[name] = folder
    recipe = os.path.join(HERE, "xargs_recipe.sh")

    def commands(which, src, dst):
        b = bins[which]
        env = dict(os.environ, PATH=b + ":/usr/local/bin:/usr/bin:/bin", LC_ALL="C")
        paths = os.path.join(args.dir, "paths-%s" % os.path.basename(src))
        return {
            "batch": ([os.path.join(b, "korvandel-batch"), "-j", str(args.jobs), src, dst], env, None),
            "loop": (["sh", "-c", 'exec "$0" -j "$1" "$2" "$3" "$4" < "$5"', args.loop, str(args.jobs),
                      os.path.join(b, "korvandel"), src, dst, paths], env, None),
            "xargs": (["bash", recipe, src, dst], env, None),
            "xargs, no summary": (["bash", recipe, src, dst], dict(env, KORVANDEL_BENCH_NO_SUMMARY="1"), None),
        }

    def run(name, cmd, src, dst, kept, count, stand_in, checked):
        shutil.rmtree(dst, ignore_errors=True)
        argv, env, _ = cmd
        r = measure(args.measure, argv, env)
        if r[3] != 0:
            sys.exit("%s on %s ended with %d" % (name, src, r[3]))
        if args.check or not checked:
            check(src, dst, kept, count, stand_in)
        return r

    trees = (("small", args.small, (150, 250)), ("mixed", args.mixed, (50, 65536)))
    print()
    print("| tree | inputs | MiB | batch wall s | xargs wall s | xargs (no summary) wall s | loop wall s "
          "| xargs/batch wall | xargs (no summary)/batch wall | batch/loop wall | batch/loop CPU "
          "| batch own CPU share | batch own - loop own, share |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    stand_in_rows = []
    for name, count, sizes in trees:
        src = os.path.join(args.dir, "in-" + name)
        dst = os.path.join(args.dir, "out")
        shutil.rmtree(src, ignore_errors=True)
        kept, total = make_tree(src, count, sizes, seed=count)
        with open(os.path.join(args.dir, "paths-in-" + name), "wb") as f:
            f.write(listing(src))
        results = {k: [] for k in ("batch", "loop", "xargs", "xargs, no summary", "stand-in batch",
                                   "stand-in loop")}
        real = commands("real", src, dst)
        fake = commands("stand-in", src, dst)
        for i in range(max(args.runs, args.xargs_runs)):
            order = []
            if i < args.runs:
                order += [("batch", real["batch"], False), ("loop", real["loop"], False),
                          ("stand-in batch", fake["batch"], True), ("stand-in loop", fake["loop"], True)]
            if i < args.xargs_runs:
                order += [("xargs", real["xargs"], False), ("xargs, no summary", real["xargs, no summary"], False)]
            for key, cmd, stand_in in order:
                results[key].append(run(key, cmd, src, dst, kept, count, stand_in, bool(results[key])))
        shutil.rmtree(dst, ignore_errors=True)
        shutil.rmtree(src, ignore_errors=True)

        def med(key, field):
            if not results[key]:
                return float("nan")
            return statistics.median(r[field] for r in results[key])

        def pair_ratio(a, b, field):
            return statistics.median(x[field] / max(y[field], 1e-6) for x, y in zip(results[a], results[b]))

        own = statistics.median(r[4] / max(r[1], 1e-6) for r in results["batch"])
        extra = statistics.median((b[4] - l[4]) / max(b[1], 1e-6) for b, l in zip(results["batch"], results["loop"]))
        print("| %s | %d | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.3f | %.3f | %.1f %% | %.1f %% |" % (
            name, count, total / (1 << 20), med("batch", 0), med("xargs", 0), med("xargs, no summary", 0),
            med("loop", 0), med("xargs", 0) / med("batch", 0), med("xargs, no summary", 0) / med("batch", 0),
            pair_ratio("batch", "loop", 0), pair_ratio("batch", "loop", 1), 100 * own, 100 * extra))
        stand_in_rows.append("| %s | %d | %.2f | %.2f | %.3f | %.2f | %.2f | %.2f | %.1f %% |" % (
            name, count, med("stand-in batch", 0), med("stand-in loop", 0),
            pair_ratio("stand-in batch", "stand-in loop", 0), med("stand-in batch", 4), med("stand-in loop", 4),
            med("stand-in batch", 1), 100 * statistics.median(r[4] / max(r[1], 1e-6)
                                                               for r in results["stand-in batch"])))
        sys.stdout.flush()

    print()
    print("With the stand-in korvandel (opens no file):")
    print()
    print("| tree | inputs | batch wall s | loop wall s | batch/loop wall | batch own CPU s | loop own CPU s "
          "| batch CPU s | own share |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in stand_in_rows:
        print(row)

    src = os.path.join(args.dir, "in-memory")
    dst = os.path.join(args.dir, "out")
    shutil.rmtree(src, ignore_errors=True)
    empty_tree(src, args.memory_inputs)
    shutil.rmtree(dst, ignore_errors=True)
    r = measure(args.measure, commands("stand-in", src, dst)["batch"][0],
                commands("stand-in", src, dst)["batch"][1])
    if r[3] != 0:
        sys.exit("the memory run ended with %d" % r[3])
    check(src, dst, {}, args.memory_inputs, True)
    print()
    print("Peak resident memory of korvandel-batch -j %d on %d empty inputs (stand-in korvandel): %d KiB "
          "(%.1f MiB), %.1f s wall, own CPU %.1f s" % (args.jobs, args.memory_inputs, r[2], r[2] / 1024, r[0], r[4]))
    if args.parts:
        parts(args, commands("stand-in", src, dst), src, dst, r)
    shutil.rmtree(dst, ignore_errors=True)
    shutil.rmtree(src, ignore_errors=True)


if __name__ == "__main__":
    main()
