#!/usr/bin/env python3
"""Power cut: an insertion that ended with status 0 survives it, and one cut
off leaves each container whole, old or new; in a folder run a container
whose replacement was flushed before the cut stays new.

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
# delivered as the call is entered, so the call never runs), with the
# occurrence: a folder run makes a flush of the new file, its rename and a
# flush of the folder for each container in turn.
FIRST_WRITE = "write,pwrite64,copy_file_range,sendfile"
FLUSH = "fsync,fdatasync"
RENAME = "rename,renameat,renameat2"

# (what the run starts from, cut point and its occurrence, what each
# container must be after the power cut: "old" (or still none), "new", or
# "either" for one renamed whose folder was not yet flushed). Before the
# power cut an "either" container is new. A flush of a file commits the
# whole journal, so only a cut before the next container's flush shows
# that a container's folder was flushed after its rename.
CASES = [
    (SINGLE, None, 0, ["new"]),
    (SINGLE_L, None, 0, ["new"]),
    (SINGLE_MADE, None, 0, ["new"]),
    (SINGLE, FIRST_WRITE, 1, ["old"]),
    (SINGLE, FLUSH, 1, ["old"]),
    (SINGLE, RENAME, 1, ["old"]),
    (SINGLE_L, FIRST_WRITE, 1, ["old"]),
    (SINGLE_L, FLUSH, 1, ["old"]),
    (SINGLE_L, RENAME, 1, ["old"]),
    (SINGLE_MADE, FIRST_WRITE, 1, ["old"]),
    (SINGLE_MADE, FLUSH, 1, ["old"]),
    (SINGLE_MADE, RENAME, 1, ["old"]),
    (TREE_I, None, 0, ["new", "new", "new"]),
    (TREE_I, FLUSH, 2, ["either", "old", "old"]),
    (TREE_I, FLUSH, 3, ["new", "old", "old"]),
    (TREE_I, FLUSH, 5, ["new", "new", "old"]),
    (TREE_L, None, 0, ["new", "new", "new"]),
    (TREE_L, FLUSH, 3, ["new", "old", "old"]),
]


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


def check_case(tool, scratch, layout, cut, occurrence, wanted):
    """Runs one case; answers a list of failures (empty when it held)."""
    image = os.path.join(scratch, "fs.img")
    snapshot = os.path.join(scratch, "snapshot.img")
    for path in (image, snapshot):
        if os.path.exists(path):
            os.remove(path)
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    run("mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0",
        image)
    failures = []
    files = dict(layout.inputs)
    files.update((path, old) for path, old, _ in layout.containers
                 if old is not None)
    with mounted(image, "commit=60") as folder:
        for name, data in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        run("sync", "-f", folder)
        if cut is None:
            result = subprocess.run([tool] + layout.args, cwd=folder,
                                    capture_output=True)
            ran_as_expected = result.returncode == 0
        else:
            # strace only stops the tool at the chosen call; every signal
            # keeps its default action.
            result = subprocess.run(
                ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=" + cut,
                 "-e", f"inject={cut}:signal=SIGKILL:when={occurrence}",
                 tool] + layout.args,
                cwd=folder, capture_output=True)
            # strace ends itself by the signal that ended the tool.
            ran_as_expected = result.returncode == -signal.SIGKILL
        # The power cut: a copy of what reached the device, taken at once.
        shutil.copyfile(image, snapshot)
        if not ran_as_expected:
            failures.append(f"the run ended with {result.returncode}: "
                            f"{result.stderr.decode(errors='replace')}")
        # Before the power cut, a cut-off run must not have renamed what it
        # had not reached.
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
    if left and cut is None:
        failures.append(f"temporary file left after status 0: {left}")
    if fsck.returncode != 0:
        failures.append(f"e2fsck -fn: {fsck.returncode}\n{fsck.stdout}")
    note = "".join(f"; {path} was {state(contents, old, new)}"
                   for (path, old, new), must, contents in
                   zip(layout.containers, wanted, after) if must == "either")
    note += "".join(f"; left {n}: {c}" for n, c in zip(left, left_contents))
    return failures, note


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
        failed = 0
        for layout, cut, occurrence, wanted in CASES:
            made = [path for path, old, _ in layout.containers
                    if old is None]
            label = (" ".join(layout.args) +
                     (f" ({', '.join(made)} new)" if made else "") +
                     ", cut at " +
                     (f"{cut.split(',')[0]} #{occurrence}" if cut else
                      "status 0") + ": " + " ".join(wanted))
            failures, note = check_case(tool, scratch, layout, cut,
                                        occurrence, wanted)
            print(("FAIL " if failures else "ok   ") + label + note)
            for failure in failures:
                print("     " + failure)
            failed += bool(failures)
        print(f"snapshots: {len(CASES) - failed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
