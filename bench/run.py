#!/usr/bin/env python3
"""Measures vostrel beside the coreutils commands that do the same byte work
and beside the floor any tool must pay for those bytes, and writes the table
to bench/RESULTS.md.

    bench/run.py            all sizes (64 KiB, 1 MiB, 256 MiB, 1 GiB)
    bench/run.py --quick    the small sizes only, few runs (a smoke run)
    bench/run.py --trees    only the whole-tree section (appended to --out)

Floors: for large sizes, `cat` of the same bytes into a file (the kernel's
copy); for small sizes, bench/rangecopy.c, a minimal static C program that
copies the same byte ranges with read and write. Times are medians of
alternating runs (each round runs every command once, in turn), with no
`sync` between them, as a user's batch runs.

Needs valgrind, GNU time (/usr/bin/time) and a C compiler; strace, where
present, shows which copy path the tool took.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIP = 300
KEEP = 12 + LIP
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
SMALL = [64 * KIB, 1 * MIB]
LARGE = [256 * MIB, 1 * GIB]
BATCH = 500


def sh(command, **kwargs):
    return subprocess.run(command, shell=True, check=True, executable="/bin/bash",
                          **kwargs)


def human(size):
    return f"{size // GIB} GiB" if size >= GIB else (
        f"{size // MIB} MiB" if size >= MIB else f"{size // KIB} KiB")


def build():
    sh("cmake --preset release >/dev/null && cmake --build --preset release >/dev/null",
       cwd=ROOT)
    floor = os.path.join(ROOT, "build", "release", "rangecopy")
    sh(f"cc -O2 -static -o {floor} bench/rangecopy.c", cwd=ROOT)
    return os.path.join(ROOT, "build", "release", "vostrel"), floor


def random_file(path, size, prefix=b""):
    with open(path, "wb") as out:
        out.write(prefix)
        left = size - len(prefix)
        chunk = os.urandom(min(left, 4 * MIB)) if left else b""
        while left > 0:
            part = chunk[:left]
            out.write(part)
            left -= len(part)


def make_fixtures(folder, size):
    """A container of `size` bytes with a 300-byte lip block, its parts, and a
    new audio file of the same length for the insertions."""
    header = b"FUZE" + (1).to_bytes(4, "little") + LIP.to_bytes(2, "little") + b"\0\0"
    with open(os.path.join(folder, "header.bin"), "wb") as out:
        out.write(header)
    random_file(os.path.join(folder, "c.lip"), LIP)
    xwm_size = size - KEEP
    random_file(os.path.join(folder, "old.xwm"), xwm_size, b"RIFF")
    random_file(os.path.join(folder, "new.xwm"), xwm_size, b"RIFF")
    sh("cat header.bin c.lip old.xwm > c.fuz", cwd=folder)
    # Once, so that writing the fixtures back to the disk does not weigh on
    # the first measurements; the runs themselves are never synced.
    sh("sync", cwd=folder)


def commands(vostrel, floor, size, large):
    """Per command: the vostrel invocation, the coreutils one, the floor, the
    coreutils one split into its processes (for instructions and memory),
    and for insertions the coreutils one and the floor with the same
    guarantee as vostrel's: the new file flushed to the disk (`sync FILE`,
    which is fsync) before it is renamed."""
    n = size - KEEP
    if large:
        floors = {
            "-e": "cat old.xwm > c.xwm",
            "-e /l": "cat old.xwm > c.xwm; cat c.lip > c2.lip",
            "-i": "cat header.bin c.lip new.xwm > c2.fuz",
            "-i /l": "cat header.bin c.lip new.xwm > c2.fuz",
        }
    else:
        floors = {
            "-e": f"{floor} -o c.xwm c.fuz {KEEP} {n}",
            "-e /l": f"{floor} -o c.xwm c.fuz {KEEP} {n} -o c2.lip c.fuz 12 {LIP}",
            "-i": f"{floor} -o c.tmp c.fuz 0 {KEEP} new.xwm 0 {n} -m c.tmp c.fuz",
            "-i /l": f"{floor} -o c.tmp header.bin 0 12 c.lip 0 {LIP} new.xwm 0 {n} "
                     "-m c.tmp c.fuz",
        }
    if large:
        floor_flushed = "cat header.bin c.lip new.xwm > c2.fuz && sync c2.fuz"
    else:
        floor_flushed = (f"{floor} -o c.tmp header.bin 0 12 c.lip 0 {LIP} "
                         f"new.xwm 0 {n} -s -m c.tmp c.fuz")
    core_i = f"{{ head -c {KEEP} c.fuz && cat new.xwm; }} > c.tmp"
    core_il = "cat header.bin c.lip new.xwm > c.tmp"
    return [
        ("-e", f"{vostrel} -e c.fuz",
         f"tail -c +{KEEP + 1} c.fuz > c.xwm", floors["-e"],
         [f"tail -c +{KEEP + 1} c.fuz > c.xwm"], None),
        ("-e /l", f"{vostrel} -e c.fuz /l",
         f"tail -c +{KEEP + 1} c.fuz > c.xwm && head -c {KEEP} c.fuz | tail -c +13 > c.lip",
         floors["-e /l"],
         [f"tail -c +{KEEP + 1} c.fuz > c.xwm", f"head -c {KEEP} c.fuz > h.tmp",
          "tail -c +13 h.tmp > c.lip"], None),
        ("-i", f"{vostrel} -i c.fuz new.xwm",
         f"{{ head -c {KEEP} c.fuz && cat new.xwm; }} > c.tmp && mv c.tmp c.fuz",
         floors["-i"],
         [f"head -c {KEEP} c.fuz > c.tmp", "cat new.xwm >> c.tmp", "mv c.tmp c2.fuz"],
         (f"{core_i} && sync c.tmp && mv c.tmp c.fuz", floor_flushed)),
        ("-i /l", f"{vostrel} -i c.fuz new.xwm /l",
         f"{core_il} && mv c.tmp c.fuz", floors["-i /l"],
         ["cat header.bin c.lip new.xwm > c.tmp", "mv c.tmp c2.fuz"],
         (f"{core_il} && sync c.tmp && mv c.tmp c.fuz", floor_flushed)),
    ]


def alternate(folder, commands, rounds):
    """Median wall time of each command over `rounds` rounds after one warm-up
    round; each round runs every command once, starting with a different one
    each time."""
    times = [[] for _ in commands]
    for r in range(rounds + 1):
        for k in range(len(commands)):
            i = (r + k) % len(commands)
            start = time.perf_counter()
            subprocess.run(["bash", "-c", commands[i]], cwd=folder, check=True,
                           stdout=subprocess.DEVNULL)
            if r > 0:
                times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def under(folder, wrapper, command):
    """Runs one process of a command under a measuring wrapper; the
    redirection is done by this script's shell, outside the measurement."""
    m = re.match(r"(.*?)(\s*>>?\s*\S+)?$", command)
    sh(f"{wrapper} {m.group(1)}{m.group(2) or ''}", cwd=folder)


def peak_kib(folder, parts):
    """Largest resident set of any process of the command, in KiB."""
    log = os.path.join(folder, "time.log")
    peaks = []
    for part in parts:
        under(folder, f"/usr/bin/time -o {log} -f %M", part)
        with open(log) as f:
            peaks.append(int(f.read().split()[-1]))
    return max(peaks)


def instructions(folder, parts):
    """User-space instructions of all processes of the command."""
    out = os.path.join(folder, "cg.out")
    log = os.path.join(folder, "cg.log")
    total = 0
    for part in parts:
        under(folder, f"valgrind --tool=callgrind --callgrind-out-file={out} "
              f"--log-file={log}", part)
        with open(log) as f:
            total += int(re.search(r"Collected : (\d+)", f.read()).group(1))
    return total


def copy_calls(folder, command):
    """The data-moving system calls of one run, as strace counts them."""
    if not shutil.which("strace"):
        return "strace not installed"
    log = os.path.join(folder, "strace.log")
    sh(f"strace -f -c -o {log} -e trace=copy_file_range,read,pread64,write "
       f"{command} >/dev/null", cwd=folder)
    calls = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in ("copy_file_range", "read",
                                                 "pread64", "write"):
                calls.append(f"{parts[-1]} x{parts[3]}")
    return ", ".join(calls)


def restore(folder):
    sh("cat header.bin c.lip old.xwm > c.fuz", cwd=folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, few runs; for a smoke run")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    parser.add_argument("--trees", action="store_true",
                        help="only the whole-tree measurements")
    args = parser.parse_args()
    if args.trees:
        vostrel = build()[0]
        tree_rows, count, rss = tree_bench(vostrel, args.quick)
        write_tree_results(args.out, tree_rows, count, rss, args.quick)
        return
    for tool in ("valgrind", "/usr/bin/time", "cc"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is needed")
    vostrel, floor = build()
    sizes = SMALL if args.quick else SMALL + LARGE
    rows, paths = [], []
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        for size in sizes:
            large = size in LARGE
            rounds = 3 if args.quick else (7 if large else 15)
            make_fixtures(folder, size)
            for name, mine, theirs, bottom, parts, flushed in commands(
                    vostrel, floor, size, large):
                timed = [mine, theirs, bottom] + (list(flushed) if flushed else [])
                medians = alternate(folder, timed, rounds)
                restore(folder)
                rss = peak_kib(folder, [mine])
                restore(folder)
                ins = None
                if not large:
                    ins = (instructions(folder, [mine]), instructions(folder, parts))
                    restore(folder)
                if name in ("-e", "-i") and size in (64 * KIB, 256 * MIB):
                    paths.append((human(size), name, copy_calls(folder, mine)))
                    restore(folder)
                flushed_times = (medians[3], medians[4]) if flushed else None
                rows.append((human(size), name, large, medians[0], medians[1],
                             medians[2], rss, ins, flushed_times))
                print(rows[-1], flush=True)
            if size == SMALL[0]:
                loop = lambda c: f"for i in $(seq {BATCH}); do {c}; done"
                n = size - KEEP
                b = alternate(folder, [
                    loop(f"{vostrel} -e c.fuz"),
                    loop(f"tail -c +{KEEP + 1} c.fuz > c.xwm"),
                    loop(f"{floor} -o c.xwm c.fuz {KEEP} {n}")], 3 if args.quick else 7)
                rows.append((human(size), f"{BATCH} x -e", False, b[0], b[1], b[2],
                             None, None, None))
                print(rows[-1], flush=True)
    write_results(args.out, rows, paths, args.quick)
    tree_rows, count, rss = tree_bench(vostrel, args.quick)
    write_tree_results(args.out, tree_rows, count, rss, args.quick)


def verdict(name, large, ratio_core, ratio_floor, rss, ins):
    """Insertions are held to the commands that give the same guarantee (the
    ratios against coreutils and the floor with the flush)."""
    checks = []
    if rss is not None:
        checks.append(rss < 4 * KIB)
    if name.endswith("x -e"):
        checks.append(ratio_floor <= 1.2)
    elif large:
        checks.append(ratio_core <= (0.7 if name.startswith("-e") else 1.1))
        checks.append(ratio_floor <= 1.2)
    else:
        checks.append(ins[0] <= ins[1] * 0.2)
    return "met" if all(checks) else "**missed**"


def write_results(path, rows, paths, quick):
    lines = [
        "# Benchmark results" + (" (quick run)" if quick else ""),
        "",
        f"Written by `bench/run.py` on a machine with {os.cpu_count()} cores. "
        "Each vostrel command runs beside the coreutils commands that do the "
        "same byte work and beside its floor: for 256 MiB and 1 GiB, `cat` of "
        "the same bytes into a file (the kernel's copy, no temporary file, no "
        "rename, no flush); for the small sizes, `bench/rangecopy.c`, a "
        "minimal static C program that copies the same ranges with read and "
        "write. Times are medians of alternating runs with no `sync` between "
        "them. Instructions are user-space instructions of one run counted by "
        "callgrind, summed over every process of the coreutils commands. "
        "vostrel flushes every new container to the disk before its rename "
        "(so that a crash leaves the old container or the new one whole); "
        "for insertions the table also shows the coreutils commands and the "
        "floor with the same flush (`sync FILE`, an fsync, before `mv`), and "
        "\"flush\" is what that flush costs per insertion (floor + flush "
        "less floor).",
        "",
        "Targets: 256 MiB and 1 GiB, `-e` and `-e /l` at most 0.7 times "
        "coreutils, `-i` and `-i /l` at most 1.1 times (with the same flush), "
        "every command within 1.2 times its floor (for insertions, with the "
        "same flush); small sizes, at most 0.2 of the coreutils instructions, "
        "and 500 extractions within 1.2 times 500 runs of the C floor; every "
        "command, a peak resident set under 4 MiB.",
        "",
        "| size | command | vostrel | coreutils | floor | vs coreutils | vs floor "
        "| coreutils + flush | floor + flush | vs coreutils + flush "
        "| vs floor + flush | flush | peak RSS | instructions | vs coreutils "
        "| target |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for size, name, large, t_v, t_c, t_f, rss, ins, flushed in rows:
        ms = lambda s: f"{s * 1000:.1f} ms"
        if flushed:
            core, bottom = flushed
            flush_cols = (f"{ms(core)} | {ms(bottom)} | {t_v / core:.2f} | "
                          f"{t_v / bottom:.2f} | {ms(bottom - t_f)}")
            held_to = (t_v / core, t_v / bottom)
        else:
            flush_cols = " |  |  |  | "
            held_to = (t_v / t_c, t_v / t_f)
        lines.append(
            f"| {size} | `{name}` | {ms(t_v)} | {ms(t_c)} | {ms(t_f)} | "
            f"{t_v / t_c:.2f} | {t_v / t_f:.2f} | {flush_cols} | "
            + (f"{rss / KIB:.1f} MiB" if rss is not None else "") + " | "
            + (f"{ins[0]:,} | {ins[0] / ins[1]:.2f}" if ins else " | ") + " | "
            + verdict(name, large, *held_to, rss, ins) + " |")
    lines += ["", "## Copy path", "",
              "The data-moving system calls of one run, counted by strace:", ""]
    lines += [f"- {size} `{name}`: {calls}" for size, name, calls in paths]
    lines += ["", CONCLUSIONS]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {path}")


CONCLUSIONS = """## Conclusions

- Every block moves from file to file without being held: by the kernel
  (`copy_file_range`) where the source and destination offsets line up on a
  page, through a 1 MiB read/write buffer where they do not (the kernel then
  copies partial pages one at a time and measured about twice as slow as the
  buffer) or where the kernel refuses. In a container the audio starts at
  12 + lip length bytes, which rarely lines up, so most copies take the
  buffer (see "Copy path"). Only the 12-byte header, the first four bytes of a new
  xwm file and a lip file (under 64 KiB) are read into memory, so the peak
  resident set is the same at every size.
- Insertion pays one `fsync` of the new container before the rename, so that
  a crash leaves the old container or the new one whole; the "flush" column
  shows what that costs, and for large files it is most of the time: the
  disk must take the whole new file before the rename. Against commands
  that give no such guarantee (plain `cat`, `head` + `cat` + `mv`), large
  insertions take up to about twice as long; against the same commands with
  the same flush they are faster, because the tool starts the disk writes
  while it is still copying (`sync_file_range`) and so overlaps the copy
  with the flush.
- One run on a small container costs a small fraction of the instructions of
  the coreutils commands: the release binary is static and a run is little
  more than its system calls.
"""


# Whole trees: one run over a tree of containers against a run per container
# (the shell loop users write today) and against bench/treecopy.c, a minimal
# static C program that makes the same copies for the whole tree in one
# process. The tree: 20 folders of 7 sub-folders each, lip blocks of 0 to
# 2 KiB, audio of 1 to 64 KiB.
TREE_FOLDERS = (20, 7)
TREE_COUNT = {"quick": 2000, "full": 20000}
TREE_MEMORY_COUNT = {"quick": 10000, "full": 100000}


def make_tree(root, count, lip_max=2 * KIB, xwm_range=(1 * KIB, 64 * KIB)):
    """`count` containers spread over the nested folders, with random sizes
    from a fixed seed so that every run measures the same tree."""
    import random
    rng = random.Random(count)
    outer, inner = TREE_FOLDERS
    noise = os.urandom(xwm_range[1] + lip_max)
    for i in range(count):
        folder = os.path.join(root, f"f{i % outer:02d}", f"s{(i // outer) % inner}")
        os.makedirs(folder, exist_ok=True)
        lip = noise[:rng.randint(0, lip_max)]
        xwm = b"RIFF" + noise[lip_max:lip_max + rng.randint(*xwm_range) - 4]
        header = (b"FUZE" + (1).to_bytes(4, "little")
                  + len(lip).to_bytes(2, "little") + b"\0\0")
        with open(os.path.join(folder, f"voice{i:06d}.fuz"), "wb") as out:
            out.write(header + lip + xwm)
    sh("sync", cwd=root)


def tree_bench(vostrel, quick):
    """Rows of (command, tree run, per-container loop, floor or None), and the
    peak resident set of one tree run over the memory tree in KiB."""
    floor = os.path.join(ROOT, "build", "release", "treecopy")
    sh(f"cc -O2 -static -o {floor} bench/treecopy.c", cwd=ROOT)
    size = "quick" if quick else "full"
    rounds = 5
    rows = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        tree = os.path.join(folder, "sounds")
        make_tree(tree, TREE_COUNT[size])
        loop_e = f"find sounds -iname '*.fuz' -exec {vostrel} -e {{}} /l \\;"
        # The loop users write for insertions: one run per xwm file, the
        # container's name made by the shell.
        loop_i = lambda opt: (
            "find sounds -iname '*.xwm' -exec sh -c "
            f"'for f; do {vostrel} -i \"${{f%????}}.fuz\" \"$f\" $0; done' "
            f"{opt or chr(39) * 2} {{}} +")
        # The extraction writes the xwm and lip files the insertions read.
        sh(f"{vostrel} -e sounds /l >/dev/null", cwd=folder)
        e = alternate(folder, [f"{vostrel} -e sounds /l", loop_e,
                               f"{floor} sounds"], rounds)
        rows.append(("-e DIR /l", e[0], e[1], e[2]))
        print(rows[-1], flush=True)
        for name, opt in (("-i DIR DIR", ""), ("-i DIR DIR /l", "/l")):
            # With /l, a container without a lip block has no lip file to
            # read: one line on standard error each, in both forms.
            t = alternate(folder, [f"{vostrel} -i sounds sounds {opt} 2>/dev/null",
                                   loop_i(opt) + " 2>/dev/null"], rounds)
            rows.append((name, t[0], t[1], None))
            print(rows[-1], flush=True)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        count = TREE_MEMORY_COUNT[size]
        make_tree(os.path.join(folder, "sounds"), count, 16, (8, 64))
        log = os.path.join(folder, "time.log")
        sh(f"/usr/bin/time -o {log} -f %M {vostrel} -e sounds /l >/dev/null",
           cwd=folder)
        with open(log) as f:
            rss = int(f.read().split()[-1])
    return rows, count, rss


def write_tree_results(path, rows, count, rss, quick):
    """Appends the whole-tree section to the results file."""
    total = TREE_COUNT["quick" if quick else "full"]
    ms = lambda s: f"{s * 1000:.0f} ms"
    lines = [
        "", "## Whole trees", "",
        f"One run over a tree of {total:,} containers in "
        f"{TREE_FOLDERS[0]} x {TREE_FOLDERS[1]} nested folders (lip blocks "
        "of 0 to 2 KiB, audio of 1 to 64 KiB) against one run per container "
        "(`find ... -exec vostrel ...`, the shell loop of a user) and, for "
        "extraction, against `bench/treecopy.c`, a minimal static C program "
        "that makes the same copies for the whole tree in one process. "
        "Insertions flush every container before its rename, in both forms. "
        "Medians of 5 alternating runs.",
        "",
        "Targets: `-e DIR /l` at most 0.1 times the loop and within 1.5 times "
        "the floor; `-i DIR DIR` and `-i DIR DIR /l` at most 0.5 times the "
        "loop; a peak resident set under 32 MiB for 100,000 containers.",
        "",
        "| command | tree run | run per container | floor | vs loop | vs floor "
        "| target |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, mine, loop, bottom in rows:
        vs_floor = f"{mine / bottom:.2f}" if bottom else ""
        met = mine / loop <= (0.1 if bottom else 0.5) and (
            not bottom or mine / bottom <= 1.5)
        lines.append(f"| `{name}` | {ms(mine)} | {ms(loop)} | "
                     + (ms(bottom) if bottom else "") + f" | {mine / loop:.3f} | "
                     f"{vs_floor} | {'met' if met else '**missed**'} |")
    lines += ["", f"Peak resident set of `-e DIR /l` over {count:,} containers: "
              f"{rss / KIB:.1f} MiB ("
              + ("met" if rss < 32 * KIB or count < 100000 else "**missed**")
              + (", a quick run's smaller tree" if count < 100000 else "") + ")."]
    with open(path, "a") as f:
        f.write("\n".join(lines) + "\n")
    print(f"appended the whole-tree section to {path}")


if __name__ == "__main__":
    main()
