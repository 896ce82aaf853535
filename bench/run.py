#!/usr/bin/env python3
"""Measures vostrel beside the coreutils commands that do the same byte work
and beside the floor any tool must pay for those bytes, prints each figure
as it is measured in a table on standard output, and writes its sections of
bench/RESULTS.md: each between its pair of marker comments, with everything
outside them (what is kept by hand) left as it is.

    bench/run.py            all sizes (64 KiB, 1 MiB, 256 MiB, 1 GiB)
    bench/run.py --quick    the small sizes only, few runs (a smoke run)
    bench/run.py --trees    only the whole-tree section of --out
    bench/run.py --trees --ext4
                            the whole trees on a new ext4 file system with a
                            journal, made for the run (root, loop devices)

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


class TextTable:
    """A table printed a row at a time, as the figures come in: the titles
    and a rule before the first row, every cell lined up under its title
    (text to the left, figures to the right). A cell wider than its column
    widens that line only."""

    def __init__(self, *columns):
        self.columns = [(title, max(width, len(title)), align)
                        for title, width, align in columns]
        self.started = False

    def _line(self, cells):
        return "  ".join(f"{cell:{align}{width}}" for cell, (_, width, align)
                         in zip(cells, self.columns)).rstrip()

    def row(self, *cells):
        if not self.started:
            print(self._line([title for title, _, _ in self.columns]))
            print("  ".join("-" * width for _, width, _ in self.columns))
            self.started = True
        print(self._line(["" if cell is None else str(cell) for cell in cells]),
              flush=True)


def in_ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def measurements_table():
    return TextTable(("size", 7, ">"), ("command", 8, "<"), ("vostrel", 10, ">"),
                     ("coreutils", 10, ">"), ("floor", 10, ">"),
                     ("coreutils + flush", 10, ">"), ("floor + flush", 10, ">"),
                     ("peak RSS", 9, ">"), ("instructions", 10, ">"),
                     ("vs coreutils", 5, ">"))


def show(table, row):
    """One measured row, with the figures the results table is made of."""
    size, name, _, t_v, t_c, t_f, rss, ins, flushed = row
    table.row(size, name, in_ms(t_v), in_ms(t_c), in_ms(t_f),
              in_ms(flushed[0]) if flushed else None,
              in_ms(flushed[1]) if flushed else None,
              f"{rss / KIB:.1f} MiB" if rss is not None else None,
              f"{ins[0]:,}" if ins else None,
              f"{ins[0] / ins[1]:.2f}" if ins else None)


def time_copy_paths(folder, floor, size):
    """The kernel's copy against the buffer on the same range of the same
    file, between offsets that line up on a page and between ones that do
    not (a range starting 313 bytes in, copied to the start of a file)."""
    n = size - KEEP - 4096
    runs = {
        ("aligned", "buffer"): f"{floor} -o k.out old.xwm 4096 {n}",
        ("aligned", "kernel"): f"{floor} -k -o k.out old.xwm 4096 {n}",
        ("misaligned", "buffer"): f"{floor} -o k.out old.xwm 313 {n}",
        ("misaligned", "kernel"): f"{floor} -k -o k.out old.xwm 313 {n}",
    }
    medians = alternate(folder, list(runs.values()), 7 if size >= MIB * 64 else 15)
    return human(size), dict(zip(runs.keys(), medians))


def show_copy_paths(kernel):
    """The kernel's copy against the buffer, every size measured."""
    print("\nThe kernel's copy against the buffer on the same range:")
    table = TextTable(("size", 7, ">"), ("offsets", 10, "<"), ("buffer", 10, ">"),
                      ("kernel", 10, ">"), ("kernel / buffer", 5, ">"))
    for size, t in kernel:
        for offsets in ("aligned", "misaligned"):
            b, k = t[(offsets, "buffer")], t[(offsets, "kernel")]
            table.row(size, offsets, in_ms(b), in_ms(k), f"{k / b:.2f}")


def command_output(command, cwd=None):
    try:
        return subprocess.run(command, shell=True, cwd=cwd, check=True,
                              capture_output=True, text=True).stdout.strip()
    except subprocess.CalledProcessError:
        return ""


def describe_machine(folder):
    """What the figures were measured on, as the system reports it."""
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    fs_type = (command_output(f"findmnt -no FSTYPE -T {folder}")
               or command_output(f"stat -f -c %T {folder}"))
    source = command_output(f"df --output=source {folder} | tail -1")
    disk = "a disk the system does not describe"
    device = os.path.basename(os.path.realpath(source)) if source.startswith("/dev/") else ""
    # A partition's queue is its whole disk's.
    for name in (device, re.sub(r"p?\d+$", "", device)):
        path = f"/sys/block/{name}/queue/rotational"
        if name and os.path.exists(path):
            with open(path) as f:
                rotating = f.read().strip() == "1"
            disk = (f"disk {name}, which the system reports as "
                    + ("rotating" if rotating else "not rotating"))
            if name.startswith(("vd", "xvd")):
                disk += " (a virtual disk: what stores it is not visible here)"
            break
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    return {"cores": os.cpu_count(), "cpu": model or "unknown", "load": load,
            "disk": disk, "fs": fs_type or "unknown"}


def init_array_entries(binary):
    """Entries of the binary's .init_array: functions run before main()."""
    out = command_output(f"readelf -W -S {binary}")
    for line in out.splitlines():
        if ".init_array" in line:
            fields = line.split("]", 1)[1].split()
            return int(fields[4], 16) // 8
    return None


def restore(folder):
    sh("cat header.bin c.lip old.xwm > c.fuz", cwd=folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, few runs; for a smoke run")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    parser.add_argument("--trees", action="store_true",
                        help="only the whole-tree measurements")
    parser.add_argument("--ext4", action="store_true",
                        help="the whole trees also (with --trees: only) on a "
                             "new ext4 file system with a journal")
    args = parser.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    lacking = args.ext4 and ext4_unavailable()
    if lacking:
        sys.exit(f"bench: --ext4 needs {lacking}")
    if args.trees:
        measure_trees(build()[0], args, on_ext4=args.ext4)
        return
    for tool in ("valgrind", "/usr/bin/time", "cc"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is needed")
    vostrel, floor = build()
    sizes = SMALL if args.quick else SMALL + LARGE
    rows, paths, kernel = [], [], []
    table = measurements_table()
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
                show(table, rows[-1])
            if size == SMALL[0]:
                loop = lambda c: f"for i in $(seq {BATCH}); do {c}; done"
                n = size - KEEP
                b = alternate(folder, [
                    loop(f"{vostrel} -e c.fuz"),
                    loop(f"tail -c +{KEEP + 1} c.fuz > c.xwm"),
                    loop(f"{floor} -o c.xwm c.fuz {KEEP} {n}")], 3 if args.quick else 7)
                rows.append((human(size), f"{BATCH} x -e", False, b[0], b[1], b[2],
                             None, None, None))
                show(table, rows[-1])
            if size in (SMALL[-1], LARGE[0]):
                # Printed after the table above, which they would break.
                kernel.append(time_copy_paths(folder, floor, size))
        machine = describe_machine(folder)
    show_copy_paths(kernel)
    machine["init_array"] = init_array_entries(vostrel)
    write_results(args.out, rows, paths, kernel, machine, args.quick)
    measure_trees(vostrel, args)
    if args.ext4:
        measure_trees(vostrel, args, on_ext4=True)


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


METHOD = """# Benchmark results

`python3 bench/run.py` writes what lies in this file between its own
marker comments: the method below, fixed, and what follows it up to the
whole trees, generated from the run's own measurements. What lies outside
them is kept by hand and left as it is by every run.

## Method

`bench/run.py` builds the release binary, makes its own containers (64 KiB,
1 MiB, 256 MiB and 1 GiB, each with a 300-byte lip block) and measures every
command beside the coreutils commands that do the same byte work (`tail -c`,
`head -c`, `cat` and `mv`) and beside a floor: for the large sizes `cat` of
the same bytes into a file (the kernel's copy, no temporary file, no rename,
no flush), for the small ones `bench/rangecopy.c`, a minimal static C
program that copies the same byte ranges with read and write (what any
per-file tool costs at least). Times are medians of alternating runs (every
command once per round, 7 to 15 rounds) with no `sync` between them, as a
batch runs; peak resident memory comes from GNU time and, for the small
sizes, the user-space instructions of one run from valgrind's callgrind
(which counts the same on a busy machine), summed over every process of the
coreutils commands. `--quick` measures only the small sizes (CI runs it as a
smoke test, into the build folder). It needs `valgrind`, `time` and a C
compiler, and shows the copy path with `strace` where installed.

Every insertion flushes the new container to the disk before the rename
(that is what makes a crash leave the old or the new container whole), which
neither `cat` nor `head` + `cat` + `mv` do. For insertions the benchmark
therefore also runs those commands with the same flush (`sync FILE`, an
fsync, before `mv`) and holds the tool to them; "flush" is what that flush
costs per insertion (floor + flush less floor).

The kernel's copy (`copy_file_range`) and the buffer are also timed against
each other on the same range of the same file (`rangecopy -k` against plain
`rangecopy`), once between offsets that line up on a page and once between
offsets that do not: the tool picks its copy path by that.

Targets: 256 MiB and 1 GiB, `-e` and `-e /l` at most 0.7 times coreutils,
`-i` and `-i /l` at most 1.1 times (with the same flush), every command
within 1.2 times its floor (for insertions, with the same flush); small
sizes, at most 0.2 of the coreutils instructions, and 500 extractions within
1.2 times 500 runs of the C floor; every command, a peak resident set under
4 MiB. A floor that differs by more than a quarter from the floor of the
command beside it doing the same bulk work (`-e` and `-e /l`, `-i` and
`-i /l`, whose extra work is a few hundred bytes) is flagged: its ratios
then say more about the machine's noise than about the tool.
"""


def doubtful_floors(rows):
    """Rows whose floor disagrees with the neighbour's that does the same
    bulk work, with that neighbour's floor."""
    by_key = {(r[0], r[1]): r for r in rows}
    pairs = {"-e": "-e /l", "-e /l": "-e", "-i": "-i /l", "-i /l": "-i"}
    flagged = {}
    for (size, name), row in by_key.items():
        other = by_key.get((size, pairs.get(name)))
        if not other:
            continue
        mine, theirs = row[5], other[5]
        if max(mine, theirs) > 1.25 * min(mine, theirs) and mine > theirs:
            flagged[(size, name)] = (other[1], theirs)
    return flagged


def span(values, fmt="{:.2f}"):
    values = sorted(values)
    if not values:
        return "none"
    lo, hi = fmt.format(values[0]), fmt.format(values[-1])
    return lo if lo == hi else f"{lo}\u2013{hi}"


def findings(rows, kernel, machine, flagged, verdicts):
    """What the measurements say, worded from them alone."""
    out = ["## What the figures say", ""]
    missed = [f"{r[0]} `{r[1]}`" for r, v in zip(rows, verdicts) if v != "met"]
    out.append(f"- Targets: {len(rows) - len(missed)} of {len(rows)} rows met"
               + (f"; missed: {', '.join(missed)}." if missed else "."))
    peaks = [r[6] / KIB for r in rows if r[6] is not None]
    if peaks:
        out.append(f"- Peak resident memory: {span(peaks, '{:.1f}')} MiB "
                   f"across {len(peaks)} rows, "
                   + ("the same at every size measured." if max(peaks) - min(peaks) < 1.5
                      else "growing with size."))
    small = [r for r in rows if r[7]]
    if small:
        out.append("- Instructions of one run on a small container: "
                   f"{span([r[7][0] / r[7][1] for r in small])} of the coreutils "
                   "commands'.")
    large = [r for r in rows if r[2]]
    ext = [r[3] / r[4] for r in large if r[1].startswith("-e")]
    if ext:
        out.append(f"- Large extractions: {span(ext)} of the coreutils time, "
                   f"{span([r[3] / r[5] for r in large if r[1].startswith('-e')])} "
                   "of the floor's.")
    ins = [r for r in large if r[8]]
    if ins:
        out.append("- Large insertions: "
                   f"{span([r[3] / r[8][0] for r in ins])} of the coreutils time "
                   f"with the same flush, {span([r[3] / r[8][1] for r in ins])} "
                   "of the floor's with the flush; against commands that do not "
                   f"flush, {span([r[3] / r[4] for r in ins])} of coreutils. The "
                   f"flush alone costs {span([(r[8][1] - r[5]) * 1000 for r in ins], '{:.0f}')} ms.")
    for size, t in kernel:
        mis = t[("misaligned", "kernel")] / t[("misaligned", "buffer")]
        ali = t[("aligned", "kernel")] / t[("aligned", "buffer")]
        out.append(f"- Copy paths, {size}: between misaligned offsets the "
                   f"kernel's copy took {mis:.2f} times the buffer's time, "
                   f"between offsets on a page {ali:.2f} times.")
    for (size, name), (other, theirs) in sorted(flagged.items()):
        row = next(r for r in rows if (r[0], r[1]) == (size, name))
        out.append(f"- Doubtful floor: {size} `{name}` measured "
                   f"{row[5] * 1000:.0f} ms against {theirs * 1000:.0f} ms for "
                   f"`{other}`, which copies the same bulk; its ratios to the "
                   "floor are not to be trusted from this run.")
    if machine.get("init_array") is not None:
        out.append(f"- The release binary's `.init_array` holds "
                   f"{machine['init_array']} entries (readelf): functions of "
                   "the C and C++ runtimes linked into it run before `main`.")
    return out


def write_results(path, rows, paths, kernel, machine, quick):
    flagged = doubtful_floors(rows)
    lines = [METHOD.rstrip(), "",
             "## This run" + (" (quick: small sizes only)" if quick else ""),
             "",
             f"Measured on {machine['cores']} cores ({machine['cpu']}), on "
             f"{machine['disk']}, with a {machine['fs']} file system; the "
             f"load average was {machine['load']} when the run ended (other "
             "work on the machine shows in the times, not in the instruction "
             "counts).",
             "",
             "| size | command | vostrel | coreutils | floor | vs coreutils | vs floor "
             "| coreutils + flush | floor + flush | vs coreutils + flush "
             "| vs floor + flush | flush | peak RSS | instructions | vs coreutils "
             "| target |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    verdicts = []
    ms = in_ms
    for size, name, large, t_v, t_c, t_f, rss, ins, flushed in rows:
        if flushed:
            core, bottom = flushed
            flush_cols = (f"{ms(core)} | {ms(bottom)} | {t_v / core:.2f} | "
                          f"{t_v / bottom:.2f} | {ms(bottom - t_f)}")
            held_to = (t_v / core, t_v / bottom)
        else:
            flush_cols = " |  |  |  | "
            held_to = (t_v / t_c, t_v / t_f)
        verdicts.append(verdict(name, large, *held_to, rss, ins))
        floor_cell = ms(t_f) + (" (doubtful)" if (size, name) in flagged else "")
        lines.append(
            f"| {size} | `{name}` | {ms(t_v)} | {ms(t_c)} | {floor_cell} | "
            f"{t_v / t_c:.2f} | {t_v / t_f:.2f} | {flush_cols} | "
            + (f"{rss / KIB:.1f} MiB" if rss is not None else "") + " | "
            + (f"{ins[0]:,} | {ins[0] / ins[1]:.2f}" if ins else " | ") + " | "
            + verdicts[-1] + " |")
    lines += ["", "## Copy path", "",
              "The data-moving system calls of one run, counted by strace:", ""]
    lines += [f"- {size} `{name}`: {calls}" for size, name, calls in paths]
    lines += ["", "The kernel's copy against the buffer on the same range:", "",
              "| size | offsets | buffer | kernel | kernel / buffer |",
              "|---|---|---|---|---|"]
    for size, t in kernel:
        for offsets in ("aligned", "misaligned"):
            b, k = t[(offsets, "buffer")], t[(offsets, "kernel")]
            lines.append(f"| {size} | {offsets} | {b * 1000:.1f} ms | "
                         f"{k * 1000:.1f} ms | {k / b:.2f} |")
    lines += [""] + findings(rows, kernel, machine, flagged, verdicts)
    write_section(path, "results", lines)
    print(f"wrote the measurements to {path}")


# The sections bench/run.py writes, in the order they take in a new file.
SECTIONS = ("results", "trees", "trees-ext4")


def markers(section):
    return (f"<!-- bench/run.py writes from here: {section} -->",
            f"<!-- bench/run.py writes up to here: {section} -->")


def write_section(path, section, lines):
    """Puts `lines` between the file's two marker lines of `section` and
    leaves every other line of the file as it is, so that what is kept by
    hand outside the markers survives every run. A section the file does
    not hold yet goes next to the section before or after it, or at the
    end. The file is replaced whole, never left half written."""
    begin, end = markers(section)
    block = [begin, ""] + lines + ["", end]
    old = []
    if os.path.exists(path):
        with open(path) as f:
            old = f.read().splitlines()
    if begin in old or end in old:
        if old.count(begin) != 1 or old.count(end) != 1 \
                or old.index(begin) > old.index(end):
            sys.exit(f"bench: {path} does not hold one \"{begin}\" line and, "
                     f"after it, one \"{end}\" line: put them right and run again")
        new = old[:old.index(begin)] + block + old[old.index(end) + 1:]
    else:
        at = len(old)
        i = SECTIONS.index(section)
        before = [markers(s)[1] for s in SECTIONS[:i] if markers(s)[1] in old]
        after = [markers(s)[0] for s in SECTIONS[i + 1:] if markers(s)[0] in old]
        if before:
            at = old.index(before[-1]) + 1
        elif after:
            at = old.index(after[0])
        gap_before = [""] if at > 0 and old[at - 1] != "" else []
        gap_after = [""] if at < len(old) and old[at] != "" else []
        new = old[:at] + gap_before + block + gap_after + old[at:]
    temporary = path + ".new"
    with open(temporary, "w") as f:
        f.write("\n".join(new) + "\n")
    os.replace(temporary, path)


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
        # A whole RIFF file, as a test of the tree expects.
        size = rng.randint(*xwm_range)
        xwm = (b"RIFF" + (size - 8).to_bytes(4, "little")
               + noise[lip_max:lip_max + size - 8])
        header = (b"FUZE" + (1).to_bytes(4, "little")
                  + len(lip).to_bytes(2, "little") + b"\0\0")
        with open(os.path.join(folder, f"voice{i:06d}.fuz"), "wb") as out:
            out.write(header + lip + xwm)
    sh("sync", cwd=root)


def measure_trees(vostrel, args, on_ext4=False):
    """The whole-tree measurements, written to their section of the results:
    in the benchmark's folder (BENCH_DIR, else the system's temporary
    folder), or on a journaled ext4 made for them."""
    if on_ext4:
        with journaled_ext4() as mounted:
            found = tree_bench(vostrel, args.quick, mounted)
        section = "trees-ext4"
    else:
        found = tree_bench(vostrel, args.quick, os.environ.get("BENCH_DIR"))
        section = "trees"
    tree_rows, count, rss, calls, fs, test = found
    write_tree_results(args.out, section, tree_rows, count, rss, args.quick,
                       calls, fs, test)


def ext4_unavailable():
    """What a journaled ext4 made for the run lacks here, or ""."""
    if os.geteuid() != 0:
        return "root (it mounts a file system)"
    for tool in ("mkfs.ext4", "losetup", "mount", "umount"):
        if not shutil.which(tool):
            return tool
    if not os.path.exists("/dev/loop-control"):
        return "loop devices (/dev/loop-control)"
    return ""


class journaled_ext4:
    """A new ext4 file system with mkfs.ext4's defaults (a journal among
    them), in a sparse image file in the benchmark's folder, mounted through
    a loop device with direct I/O, so that its writes and flushes reach the
    disk under it without passing through the image file's page cache.
    Unmounted and deleted at the end."""

    SIZE = 8 * GIB

    def __enter__(self):
        self.folder = tempfile.mkdtemp(dir=os.environ.get("BENCH_DIR"))
        self.image = os.path.join(self.folder, "ext4.img")
        self.mounted = os.path.join(self.folder, "mounted")
        os.mkdir(self.mounted)
        try:
            with open(self.image, "wb") as f:
                f.truncate(self.SIZE)
            sh(f"mkfs.ext4 -q -F {self.image}")
            device = command_output(
                f"losetup --find --show --direct-io=on {self.image}")
            if not device:
                raise RuntimeError("bench: no loop device took the image")
            sh(f"mount {device} {self.mounted}")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self.mounted

    def __exit__(self, *_):
        if os.path.ismount(self.mounted) and subprocess.run(
                ["umount", self.mounted]).returncode != 0:
            # Detached and removed, a file system still in use would lose
            # what a program there is writing: it is left for the user.
            print(f"bench: {self.mounted} stays mounted (in use); unmount it, "
                  f"detach the loop device of {self.image} "
                  f"(losetup -j) and remove {self.folder}", file=sys.stderr)
            return False
        # Found by its image: a losetup that was interrupted may have attached
        # a device without naming it.
        for device in command_output(
                f"losetup -nO NAME -j {self.image}").split():
            subprocess.run(["losetup", "-d", device])
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


def describe_fs(folder):
    """The file system `folder` is on, in the words that decide what a
    durable replacement costs: its type, whether an ext4 keeps a journal,
    whether freed blocks are discarded as they are freed, and the device."""
    fields = command_output(f"findmnt -no FSTYPE,SOURCE,OPTIONS -T {folder}").split()
    if len(fields) < 3:
        return "a file system findmnt does not describe"
    fs_type, source, options = fields[0], fields[1], fields[2].split(",")
    words = []
    device = os.path.basename(os.path.realpath(source))
    journal = f"/sys/fs/ext4/{device}/journal_task"
    if fs_type == "ext4" and os.path.exists(journal):
        with open(journal) as f:
            fs_type += (" without a journal" if f.read().strip() == "<none>"
                        else " with a journal")
    words.append(fs_type)
    words.append("mounted with `discard` (blocks discarded as they are freed)"
                 if "discard" in options else "mounted without `discard`")
    loop = command_output(f"losetup -nO BACK-FILE,DIO {source}").split() \
        if device.startswith("loop") else []
    if len(loop) == 2:
        under = command_output(f"findmnt -no SOURCE -T {loop[0]}")
        words.append(f"on {source}, an image file on {under or 'another file system'}"
                     + (" read and written with direct I/O" if loop[1] == "1"
                        else " read and written through its page cache"))
    else:
        words.append(f"on {source}")
    return ", ".join(words)


def tree_bench(vostrel, quick, base=None):
    """Rows of (command, tree run, per-container loop, floor or None), the
    peak resident set of one tree run over the memory tree in KiB, the
    system calls of an extraction per container, and the file system the
    trees were on."""
    floor = os.path.join(ROOT, "build", "release", "treecopy")
    sh(f"cc -O2 -static -o {floor} bench/treecopy.c", cwd=ROOT)
    replace_floor = os.path.join(ROOT, "build", "release", "treereplace")
    sh(f"cc -O2 -static -o {replace_floor} bench/treereplace.c", cwd=ROOT)
    size = "quick" if quick else "full"
    rounds = 3 if quick else 5
    rows = []
    table = TextTable(("command", 14, "<"), ("tree run", 10, ">"),
                      ("run per container", 10, ">"), ("floor", 10, ">"),
                      ("second floor", 10, ">"))
    print(f"\nWhole trees ({TREE_COUNT[size]:,} containers):")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        fs = describe_fs(folder)
        print(f"on {fs}")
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
                               f"{floor} sounds", f"{floor} --in-place sounds"],
                      rounds)
        rows.append(("-e DIR /l", e[0], e[1], e[2], e[3]))
        table.row("-e DIR /l", *(in_ms(t) for t in e))
        calls = calls_per_container(folder, f"{vostrel} -e sounds /l",
                                    TREE_COUNT[size])
        for name, opt in (("-i DIR DIR", ""), ("-i DIR DIR /l", "/l")):
            # With /l, a container without a lip block has no lip file to
            # read: one line on standard error each, in both forms. The
            # floors replace every container durably, one at a time and in
            # batches.
            t = alternate(folder, [f"{vostrel} -i sounds sounds {opt} 2>/dev/null",
                                   loop_i(opt) + " 2>/dev/null",
                                   f"{replace_floor} sounds",
                                   f"{replace_floor} --batched sounds"], rounds)
            rows.append((name, t[0], t[1], t[2], t[3]))
            table.row(name, *(in_ms(x) for x in t))
        # A test of the tree reads headers only: against the extraction it
        # would make, without /l.
        tested = alternate(folder, [f"{vostrel} -t sounds",
                                    f"{vostrel} -e sounds"], rounds)
        test_calls = calls_per_container(folder, f"{vostrel} -t sounds",
                                         TREE_COUNT[size])
    # After the table, whose rows it would split.
    print(f"System calls of -e DIR /l per container: {calls:.1f}")
    print(f"-t DIR: {in_ms(tested[0])} against -e DIR: {in_ms(tested[1])}; "
          f"{test_calls:.1f} system calls per container")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        count = TREE_MEMORY_COUNT[size]
        make_tree(os.path.join(folder, "sounds"), count, 16, (8, 64))
        log = os.path.join(folder, "time.log")
        sh(f"/usr/bin/time -o {log} -f %M {vostrel} -e sounds /l >/dev/null",
           cwd=folder)
        with open(log) as f:
            rss = int(f.read().split()[-1])
        sh(f"/usr/bin/time -o {log} -f %M {vostrel} -t sounds >/dev/null",
           cwd=folder)
        with open(log) as f:
            test_rss = int(f.read().split()[-1])
    print(f"Peak resident set of -e DIR /l over {count:,} containers: "
          f"{rss / KIB:.1f} MiB; of -t DIR: {test_rss / KIB:.1f} MiB", flush=True)
    test = {"mine": tested[0], "extract": tested[1], "calls": test_calls,
            "rss": test_rss}
    return rows, count, rss, calls, fs, test


def calls_per_container(folder, command, count):
    """The system calls of one run of the command, counted by strace over
    every process, per container."""
    log = os.path.join(folder, "calls.log")
    sh(f"strace -f -c -o {log} {command} >/dev/null", cwd=folder)
    with open(log) as f:
        total = [line for line in f if line.rstrip().endswith("total")][-1]
    return int(total.split()[3]) / count


def write_tree_results(path, section, rows, count, rss, quick, calls, fs,
                       test):
    """Writes a whole-tree section of the results file."""
    total = TREE_COUNT["quick" if quick else "full"]
    ms = lambda s: f"{s * 1000:.0f} ms"
    title = ("Whole trees" if section == "trees"
             else "Whole trees on a new ext4 with a journal")
    lines = [
        f"## {title}", "",
        f"The trees were on {fs}.", "",
        f"One run over a tree of {total:,} containers in "
        f"{TREE_FOLDERS[0]} x {TREE_FOLDERS[1]} nested folders (lip blocks "
        "of 0 to 2 KiB, audio of 1 to 64 KiB) against one run per container "
        "(`find ... -exec vostrel ...`, the shell loop of a user) and, for "
        "extraction, against `bench/treecopy.c`, a minimal static C program "
        "that makes the same copies for the whole tree in one process: the "
        "floor empties existing outputs when it opens them, as most programs "
        "do; the in-place floor writes over them and cuts them to length, as "
        "the tool does on Linux (on ext4 an emptied file written again is "
        "written out at its close). "
        "Insertions flush every container before its rename, in both forms; "
        "their floors are `bench/treereplace.c`, which replaces every "
        "container durably in one process: one at a time (write, flush, "
        "rename, flush the folder), and in batches of 64 (written with their "
        "write-back begun, flushed, renamed, each folder flushed once). "
        "Medians of 5 alternating runs.",
        "",
        "Targets: `-e DIR /l` at most 0.1 times the loop, within 1.5 times "
        "the floor and 1.15 times the in-place floor, at most 17 system calls "
        "per container; `-i DIR DIR` and `-i DIR DIR /l` at most 0.5 times "
        "the loop and 0.4 times the one-at-a-time floor; a peak resident set "
        "under 32 MiB for 100,000 containers.",
        "",
        "| command | tree run | run per container | floor | second floor "
        "| vs loop | vs floor | vs second floor | target |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name, mine, loop, bottom, in_place in rows:
        vs_floor = f"{mine / bottom:.2f}" if bottom else ""
        vs_in_place = f"{mine / in_place:.2f}" if in_place else ""
        if name.startswith("-e"):
            met = (mine / loop <= 0.1 and mine / bottom <= 1.5
                   and mine / in_place <= 1.15 and calls <= 17)
        else:
            met = mine / loop <= 0.5 and mine / bottom <= 0.4
        lines.append(f"| `{name}` | {ms(mine)} | {ms(loop)} | "
                     + (ms(bottom) if bottom else "") + " | "
                     + (ms(in_place) if in_place else "")
                     + f" | {mine / loop:.3f} | {vs_floor} | {vs_in_place} | "
                     f"{'met' if met else '**missed**'} |")
    lines += ["", "Floors: for `-e`, emptying outputs and writing in place; "
              "for `-i`, one container at a time and in batches.", "",
              f"System calls of `-e DIR /l` per container (strace -f -c over "
              f"the whole run): {calls:.1f}.", "",
              f"Peak resident set of `-e DIR /l` over {count:,} containers: "
              f"{rss / KIB:.1f} MiB ("
              + ("met" if rss < 32 * KIB or count < 100000 else "**missed**")
              + (", a quick run's smaller tree" if count < 100000 else "") + ").",
              ""]
    ratio = test["mine"] / test["extract"]
    met = (ratio <= 0.5 and test["calls"] <= 7
           and (test["rss"] < 32 * KIB or count < 100000))
    lines += ["A test of the tree, `-t DIR`, reads each container's headers "
              "only. Targets: at most half the wall time of `-e DIR` on the "
              "same tree, at most 7 system calls per container, and the "
              "memory of `-e DIR /l`.", "",
              "| command | tree run | `-e DIR` | vs `-e DIR` | system calls per "
              "container | peak resident set | target |",
              "|---|---|---|---|---|---|---|",
              f"| `-t DIR` | {ms(test['mine'])} | {ms(test['extract'])} | "
              f"{ratio:.2f} | {test['calls']:.1f} | "
              f"{test['rss'] / KIB:.1f} MiB over {count:,} containers | "
              f"{'met' if met else '**missed**'} |"]
    write_section(path, section, lines)
    print(f"wrote the section \"{title}\" to {path}")


if __name__ == "__main__":
    main()
