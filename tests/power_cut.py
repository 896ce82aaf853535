#!/usr/bin/env python3
"""Power cut: an insertion that ended with status 0 survives it, and one cut
off before its rename leaves the old container whole.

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
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SKIPPED = 77
LIP = bytes(range(7, 107))
OLD_XWM = b"RIFF" + bytes(i * 7 % 251 for i in range(150_000))
NEW_XWM = b"RIFF" + bytes(i * 13 % 241 for i in range(200_000))


def container(lip, xwm):
    return b"FUZE" + (1).to_bytes(4, "little") + len(lip).to_bytes(
        2, "little") + b"\0\0" + lip + xwm


OLD = container(LIP[:40], OLD_XWM)
# -i keeps the old header and lip block; -i ... /l builds them from c.lip.
REPLACED = container(LIP[:40], NEW_XWM)
REBUILT = container(LIP, NEW_XWM)

# The system calls a run is killed at (SIGKILL, which no program can catch,
# delivered as the call is entered, so the call never runs).
FIRST_WRITE = "write,pwrite64,copy_file_range,sendfile"
FLUSH = "fsync,fdatasync"
RENAME = "rename,renameat,renameat2"

# (arguments, whether c.fuz exists beforehand, cut point, what c.fuz must
# hold after the power cut: None for no file at all)
CASES = [
    (["-i", "c.fuz", "n.xwm"], True, None, REPLACED),
    (["-i", "c.fuz", "n.xwm", "/l"], True, None, REBUILT),
    (["-i", "c.fuz", "n.xwm", "/l"], False, None, REBUILT),
    (["-i", "c.fuz", "n.xwm"], True, FIRST_WRITE, OLD),
    (["-i", "c.fuz", "n.xwm"], True, FLUSH, OLD),
    (["-i", "c.fuz", "n.xwm"], True, RENAME, OLD),
    (["-i", "c.fuz", "n.xwm", "/l"], True, FIRST_WRITE, OLD),
    (["-i", "c.fuz", "n.xwm", "/l"], True, FLUSH, OLD),
    (["-i", "c.fuz", "n.xwm", "/l"], True, RENAME, OLD),
    (["-i", "c.fuz", "n.xwm", "/l"], False, FIRST_WRITE, None),
    (["-i", "c.fuz", "n.xwm", "/l"], False, FLUSH, None),
    (["-i", "c.fuz", "n.xwm", "/l"], False, RENAME, None),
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
    return [n for n in os.listdir(folder)
            if n.startswith("vostrel-") and n.endswith(".tmp")]


def describe(contents):
    for name, value in [("absent", None), ("old", OLD), ("new (-i)", REPLACED),
                        ("new (-i /l)", REBUILT)]:
        if contents == value:
            return name
    return f"{len(contents)} bytes, no expected container"


def check_case(tool, scratch, args, exists, cut, expected):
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
    with mounted(image, "commit=60") as folder:
        if exists:
            with open(os.path.join(folder, "c.fuz"), "wb") as f:
                f.write(OLD)
        for name, data in [("c.lip", LIP), ("n.xwm", NEW_XWM)]:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        run("sync", "-f", folder)
        if cut is None:
            result = subprocess.run([tool] + args, cwd=folder,
                                    capture_output=True)
            ran_as_expected = result.returncode == 0
        else:
            # strace only stops the tool at the chosen call; every signal
            # keeps its default action.
            result = subprocess.run(
                ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=" + cut,
                 "-e", "inject=" + cut + ":signal=SIGKILL", tool] + args,
                cwd=folder, capture_output=True)
            # strace ends itself by the signal that ended the tool.
            ran_as_expected = result.returncode == -signal.SIGKILL
        # The power cut: a copy of what reached the device, taken at once.
        shutil.copyfile(image, snapshot)
        live = read(os.path.join(folder, "c.fuz"))
        if not ran_as_expected:
            failures.append(f"the run ended with {result.returncode}: "
                            f"{result.stderr.decode(errors='replace')}")
        # Before the power cut, a cut-off run must not have renamed.
        if live != expected:
            failures.append(f"before the power cut c.fuz is {describe(live)}")
    with mounted(snapshot, "rw") as folder:
        after = read(os.path.join(folder, "c.fuz"))
        left = temporary_files(folder)
        left_contents = [describe(read(os.path.join(folder, n))) for n in left]
    fsck = subprocess.run(["e2fsck", "-fn", snapshot], capture_output=True,
                          text=True)
    if after != expected:
        failures.append(f"after the power cut c.fuz is {describe(after)}, "
                        f"expected {describe(expected)}"
                        + (f", beside {left}" if left else ""))
    if left and cut is None:
        failures.append(f"temporary file left after status 0: {left}")
    if fsck.returncode != 0:
        failures.append(f"e2fsck -fn: {fsck.returncode}\n{fsck.stdout}")
    note = "".join(f"; left {n}: {c}" for n, c in zip(left, left_contents))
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
        for args, exists, cut, expected in CASES:
            label = (" ".join(args) + (" (new)" if not exists else "")
                     + f", cut at {cut.split(',')[0] if cut else 'status 0'}")
            failures, note = check_case(tool, scratch, args, exists, cut,
                                        expected)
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
