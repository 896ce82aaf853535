#!/usr/bin/env python3
"""Power cut: an insertion that ended with status 0 survives it, and one cut
off at any of its writes, flushes or renames leaves each container whole:
as it was where the run had not renamed it, new where the run had flushed
its folder after the rename (the trace of the run tells), either between.

    power_cut.py VOSTREL_BINARY

Each case runs the tool in a fresh ext4 file system on a loop device and, the
moment the run ends, copies the image's backing file while it is still
mounted: whatever the file system had not yet handed to the device is lost,
as in a power cut. The copy is then mounted on a loop device of its own (the
kernel replays its journal), checked, and checked again with `e2fsck -fn`.

The file system is mounted with commit=60: the journal is then committed only
when the tool itself flushes (or a minute later), so that what the copy holds
does not depend on when the kernel's 5-second commit timer happens to fire.

Needs root, loop devices, mkfs.ext4, e2fsck and strace; exits 77 (skipped)
with the reason where the machine lacks one.
"""
import collections
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

SKIPPED = 77


def pattern(size, step, modulus):
    return bytes(i * step % modulus for i in range(size))


def container(lip, xwm):
    return b"FUZE" + (1).to_bytes(4, "little") + len(lip).to_bytes(
        2, "little") + b"\0\0" + lip + xwm


# What a run starts from: its command, the files it reads, and its
# containers as (path, contents before or None where there is none yet,
# contents once replaced).
Layout = collections.namedtuple("Layout", "args inputs containers")

LIP = bytes(range(7, 107))
OLD_XWM = b"RIFF" + pattern(150_000, 7, 251)
NEW_XWM = b"RIFF" + pattern(200_000, 13, 241)
OLD = container(LIP[:40], OLD_XWM)
# -i keeps the old header and lip block; -i ... /l builds them from c.lip.
SINGLE = Layout(["-i", "c.fuz", "n.xwm"], {"n.xwm": NEW_XWM},
                [("c.fuz", OLD, container(LIP[:40], NEW_XWM))])
SINGLE_L = Layout(["-i", "c.fuz", "n.xwm", "/l"],
                  {"n.xwm": NEW_XWM, "c.lip": LIP},
                  [("c.fuz", OLD, container(LIP, NEW_XWM))])
SINGLE_MADE = Layout(SINGLE_L.args, SINGLE_L.inputs,
                     [("c.fuz", None, container(LIP, NEW_XWM))])


def tree(args):
    """A folder run over three containers in two folders, non-ASCII names
    and an upper-case extension among them, each with audio and lip data of
    its own. With a folder of new audio apart (-i TREE AUDIO /l) the lip
    files are the containers' and the first container is made by the run."""
    inputs, containers = {}, []
    audio = args[2]
    for k, path in enumerate(["голос.fuz", "папка/Two.FUZ", "папка/big.fuz"]):
        lip = pattern(60 + 10 * k, 3 + k, 199)
        old = container(lip[:30], b"RIFF" + pattern(120_000 + k, 5 + k, 233))
        new_xwm = b"RIFF" + pattern(160_000 + k, 11 + k, 227)
        inputs[audio + "/" + path[:-4] + ".xwm"] = new_xwm
        if "/l" in args:
            inputs[args[1] + "/" + path[:-4] + ".lip"] = lip
            new = container(lip, new_xwm)
        else:
            new = container(lip[:30], new_xwm)
        made = "/l" in args and k == 0
        containers.append((args[1] + "/" + path, None if made else old, new))
    return Layout(args, inputs, containers)


TREE_I = tree(["-i", "звуки", "звуки"])
TREE_L = tree(["-i", "звуки", "правка", "/l"])

# The system calls a run is killed at (SIGKILL, which no program can catch,
# delivered as the call is entered, so the call never runs), at each of
# their occurrences in a good run: strace counts them in each thread apart,
# and the run is killed at the first thread to reach that count.
FIRST_WRITE = "write,pwrite64,copy_file_range,sendfile"
FLUSH = "fsync,fdatasync"
RENAME = "rename,renameat,renameat2"
LAYOUTS = [SINGLE, SINGLE_L, SINGLE_MADE, TREE_I, TREE_L]

CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(\w+)")
RENAMED = re.compile(r'^\d+\s+renameat2?\(\d+<(.*?)>, "(?:[^"\\]|\\.)*", '
                     r'\d+<(.*?)>, "((?:[^"\\]|\\.)*)".*\)\s+=\s+0$')
FLUSHED = re.compile(r"^\d+\s+(?:f(?:data)?sync\(\d+<(.*?)>\)|"
                     r"<\.\.\. f(?:data)?sync resumed>\))\s+=\s+0$")
STARTED = re.compile(r"^(\d+)\s+f(?:data)?sync\(\d+<(.*?)> <unfinished")


def traced_text(text):
    """A name as strace shows it, with its bytes past ASCII escaped."""
    return text.encode("latin-1").decode("unicode_escape").encode(
        "latin-1").decode("utf-8", "replace")


def cut_points(tool, scratch, layout):
    """Where to cut a run of the layout: its first write, and each count of
    flushes and renames that a thread of a good run reached."""
    folder = os.path.join(scratch, "good")
    shutil.rmtree(folder, ignore_errors=True)
    lay_out(folder, layout)
    trace = os.path.join(scratch, "good.trace")
    subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e",
                    f"trace={FLUSH},{RENAME}", tool] + layout.args,
                   cwd=folder, capture_output=True, check=True)
    counts = collections.Counter()
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            call = CALL.match(line)
            if call and "resumed>" not in line:
                counts[call.group(1), FLUSH if "sync" in call.group(2) else
                       RENAME] += 1
    most = {cut: max([n for (_, c), n in counts.items() if c == cut] or [0])
            for cut in (FLUSH, RENAME)}
    return [(FIRST_WRITE, 1)] + [(cut, k) for cut in (FLUSH, RENAME)
                                 for k in range(1, most[cut] + 1)]


def what_ran(trace, folder):
    """The containers whose rename a cut-off run finished, as paths under
    folder, and those of them whose folder it flushed after."""
    renamed, durable, running = [], set(), {}
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            started = STARTED.match(line)
            if started:
                running[started.group(1)] = started.group(2)
            rename = RENAMED.match(line)
            if rename:
                renamed.append(os.path.join(traced_text(rename.group(2)),
                                            traced_text(rename.group(3))))
            flush = FLUSHED.match(line)
            if flush:
                flushed = flush.group(1) or running.get(
                    CALL.match(line).group(1), "")
                durable.update(path for path in renamed if
                               os.path.dirname(path) == traced_text(flushed))
    return ({os.path.relpath(p, folder) for p in renamed},
            {os.path.relpath(p, folder) for p in durable})


def run(*command):
    return subprocess.run(command, check=True, capture_output=True,
                          text=True).stdout.strip()


@contextlib.contextmanager
def mounted(image, options):
    device = run("losetup", "-f", "--show", image)
    try:
        folder = tempfile.mkdtemp(dir=os.path.dirname(image))
        run("mount", "-t", "ext4", "-o", options, device, folder)
        try:
            yield folder
        finally:
            run("umount", folder)
    finally:
        run("losetup", "-d", device)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def temporary_files(folder):
    return sorted(os.path.relpath(os.path.join(at, name), folder)
                  for at, _, names in os.walk(folder) for name in names
                  if name.startswith("vostrel-") and name.endswith(".tmp"))


def state(contents, old, new):
    if contents == old:
        return "old" if old is not None else "absent"
    if contents == new:
        return "new"
    if contents is None:
        return "absent"
    return f"{len(contents)} bytes, neither old nor new"


def holds(contents, old, new, wanted):
    return contents in {"old": [old], "new": [new],
                        "either": [old, new]}[wanted]


def lay_out(folder, layout):
    files = dict(layout.inputs)
    files.update((path, old) for path, old, _ in layout.containers
                 if old is not None)
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def check_case(tool, scratch, layout, cut, occurrence):
    """Runs one case; answers a list of failures (empty when it held), what
    each container had to be after the power cut and a note."""
    image = os.path.join(scratch, "fs.img")
    snapshot = os.path.join(scratch, "snapshot.img")
    trace = os.path.join(scratch, "cut.trace")
    for path in (image, snapshot):
        if os.path.exists(path):
            os.remove(path)
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    run("mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0",
        image)
    failures = []
    with mounted(image, "commit=60") as folder:
        lay_out(folder, layout)
        run("sync", "-f", folder)
        if cut is None:
            result = subprocess.run([tool] + layout.args, cwd=folder,
                                    capture_output=True)
        else:
            # strace only stops the tool at the chosen call, and writes down
            # the renames and flushes it finished before; every signal keeps
            # its default action.
            result = subprocess.run(
                ["strace", "-f", "-qq", "-y", "-o", trace,
                 "-e", f"trace={FIRST_WRITE},{FLUSH},{RENAME}",
                 "-e", f"inject={cut}:signal=SIGKILL:when={occurrence}",
                 tool] + layout.args,
                cwd=folder, capture_output=True)
        # The power cut: a copy of what reached the device, taken at once.
        shutil.copyfile(image, snapshot)
        # strace ends itself by the signal that ended the tool; a run that
        # no thread took that far ends as a good one.
        killed = result.returncode == -signal.SIGKILL and cut is not None
        if not killed and result.returncode != 0:
            failures.append(f"the run ended with {result.returncode}: "
                            f"{result.stderr.decode(errors='replace')}")
        renamed, durable = what_ran(trace, folder) if killed else (set(),
                                                                   set())
        # After status 0 every container is new; after a cut, one whose
        # folder was flushed after its rename, and one renamed may be.
        wanted = ["new" if not killed or path in durable else
                  "either" if path in renamed else "old"
                  for path, _, _ in layout.containers]
        # Before the power cut, a cut-off run renamed what it reached and
        # nothing else.
        for (path, old, new), must in zip(layout.containers, wanted):
            live = read(os.path.join(folder, path))
            if not holds(live, old, new, "new" if must == "either" else must):
                failures.append(f"before the power cut {path} is "
                                f"{state(live, old, new)}")
    with mounted(snapshot, "rw") as folder:
        after = [read(os.path.join(folder, path))
                 for path, _, _ in layout.containers]
        left = temporary_files(folder)
        left_contents = [
            " or ".join(state(read(os.path.join(folder, n)), old, new)
                        for _, old, new in layout.containers)
            if len(layout.containers) == 1 else
            f"{os.path.getsize(os.path.join(folder, n))} bytes" for n in left]
    fsck = subprocess.run(["e2fsck", "-fn", snapshot], capture_output=True,
                          text=True)
    for (path, old, new), must, contents in zip(layout.containers, wanted,
                                                after):
        if not holds(contents, old, new, must):
            failures.append(f"after the power cut {path} is "
                            f"{state(contents, old, new)}, expected {must}"
                            + (f", beside {left}" if left else ""))
    if left and not killed:
        failures.append(f"temporary file left after status 0: {left}")
    if fsck.returncode != 0:
        failures.append(f"e2fsck -fn: {fsck.returncode}\n{fsck.stdout}")
    note = "" if killed or cut is None else " (not reached: status 0)"
    note += "".join(f"; {path} was {state(contents, old, new)}"
                    for (path, old, new), must, contents in
                    zip(layout.containers, wanted, after) if must == "either")
    note += "".join(f"; left {n}: {c}" for n, c in zip(left, left_contents))
    return failures, wanted, note


def main():
    tool = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: loop devices and mounts need root")
        return SKIPPED
    missing = [p for p in ("losetup", "mount", "mkfs.ext4", "e2fsck", "strace")
               if shutil.which(p) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed")
        return SKIPPED
    scratch = tempfile.mkdtemp(prefix="vostrel-power-cut-")
    try:
        probe = subprocess.run(["losetup", "-f"], capture_output=True,
                               text=True)
        if probe.returncode != 0:
            print(f"skipped: no free loop device ({probe.stderr.strip()})")
            return SKIPPED
        cases = failed = 0
        for layout in LAYOUTS:
            made = [path for path, old, _ in layout.containers
                    if old is None]
            name = " ".join(layout.args) + (f" ({', '.join(made)} new)"
                                            if made else "")
            for cut, occurrence in ([(None, 0)] +
                                    cut_points(tool, scratch, layout)):
                failures, wanted, note = check_case(tool, scratch, layout,
                                                    cut, occurrence)
                where = (f"{cut.split(',')[0]} #{occurrence}" if cut else
                         "status 0")
                print(("FAIL " if failures else "ok   ") +
                      f"{name}, cut at {where}: {' '.join(wanted)}{note}")
                for failure in failures:
                    print("     " + failure)
                cases += 1
                failed += bool(failures)
        print(f"snapshots: {cases - failed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
