#!/usr/bin/env python3
"""Fails or interrupts each system call of the tool in turn and checks its
promises after every run.

For every row of COMMANDS a good run is recorded with strace; then the run is
repeated once per occurrence of each file-related call the tool makes itself
(from its opening of errors.log on), with that call failing with each fitting
error number, and once per occurrence with a signal arriving at it: SIGINT,
SIGTERM and SIGHUP in turn (one handler serves them all), and all three at the
first write of each kind, the flushes and the renames, around which what a
signal must leave changes; before the run has made any file, where a signal
finds nothing to clean up, every third call. Calls that repeat in a copy loop
are sampled, and in a folder run the calls of each container are sampled
apart. After each run one checker holds the status, errors.log, the standard
streams and every file to what the tool promises. A single container's run is
a run over one container without a summary line; each container of a folder
run keeps its own promises:

  done       its outputs byte for byte right (an insertion's new container
             whole), no entry of its own;
  failed     exactly one whole entry of its own (in errors.log, or on
             standard error where errors.log could not take it), the
             container byte for byte as it was (extraction outputs may be
             partial); but for a folder that could not be flushed after the
             rename ("unable to replace file"): the new container whole;
  left out   under a folder that could not be read (its one entry): nothing
             of it touched;

and the run as a whole:

  status 0   every container done, no entry, no temporary file;
  status 1   a container failed or a folder was not read, no temporary file;
  status 2   errors.log could not be opened: nothing else happened;
  a signal   each container as it was or (an insertion's) new and whole, no
             temporary file anywhere;
  a folder run ends with its summary line, whose counts are those above
  ("N containers done, M failed[, K folders not read] (see errors.log)", or
  "(see standard error)" when an entry went there); only a failed write of
  that line may lose it. A run ended by a signal shows it only when every
  container was seen to.

A failed run makes calls that a good one never does, so a run that ended with
status 1 is repeated with a second fault after the first: its entry's write
meets a full disk, and, where the run had made a file by then, a signal
arrives at the closes and the removal of its cleanup (in a folder run, whose
cleanup after a container is a single run's, at one of them in turn: beyond a
single run's, a signal there finds the batch's waiting files, the same at
each). The cleanup depends on what failed and on what the run had made by
then, so the first run of each kind of failure is repeated: per command
(whatever the size of its files) and container, its entries' first lines and
the outputs it had created and renamed before the failed call. Each command
also runs under a file-size limit that leaves errors.log room for only part of
an entry.

A good insertion must also flush the folder after each rename, or a power cut
can lose the rename after the run reported success.

Usage: fault_injection.py VOSTREL_BINARY [--jobs N] [--keep DIR]
Exits 0 when every promise held, 1 when one broke, 77 (a skip) where strace
or ptrace is not available.
"""
import argparse
import collections
import concurrent.futures
import os
import random
import resource
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading

SKIP = 77

# The error numbers a call can meet in the field (a full disk, a failing
# device, an interrupted call, a refusing file system or permission); the
# kernel copy also meets the refusals it falls back on, and a folder's
# listing can break off.
ERRNOS = {
    "openat": ("EACCES", "ENOSPC", "EINTR"),
    "read": ("EIO", "EINTR"),
    "pread64": ("EIO", "EINTR"),
    "write": ("ENOSPC", "EIO", "EINTR"),
    "pwrite64": ("ENOSPC", "EIO", "EINTR"),
    "writev": ("ENOSPC", "EIO", "EINTR"),
    "sendfile": ("EIO", "EINVAL"),
    "close": ("EIO", "EINTR"),
    "newfstatat": ("EIO", "EACCES"),
    "fstat": ("EIO",),
    "statx": ("EIO", "EACCES"),
    "lseek": ("EINVAL", "EIO"),
    "copy_file_range": ("EXDEV", "EINVAL", "EIO", "ENOSPC"),
    "fsync": ("EIO", "ENOSPC", "EINVAL"),
    "fdatasync": ("EIO", "ENOSPC", "EINVAL"),
    "sync_file_range": ("EIO",),
    "fchmod": ("EPERM", "EIO"),
    "fchown": ("EPERM",),
    "ftruncate": ("EIO", "EPERM"),
    "fallocate": ("ENOSPC",),
    "renameat": ("EXDEV", "EACCES", "ENOSPC"),
    "renameat2": ("EXDEV", "EACCES", "ENOSPC"),
    "linkat": ("EACCES", "ENOSPC"),
    "unlinkat": ("EACCES", "EIO"),
    "readlinkat": ("EIO",),
    "rt_sigaction": ("EINVAL",),
    "rt_sigprocmask": ("EINVAL",),
    "fcntl": ("EINVAL",),
    "ioctl": ("EINVAL",),
    "getdents64": ("EIO",),
}
SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")
# One handler serves the three signals, so each point meets one of them in
# turn; the calls around which a signal changes what the run must leave
# meet all three: the first write of each kind (an output starts to change),
# the flushes and the rename (after which the container is new).
WRITES = ("write", "pwrite64", "writev", "copy_file_range", "sendfile")
SIGNAL_EACH = ("fsync", "fdatasync", "renameat", "renameat2")
# The calls a single run makes in a loop: a copy's rounds, and the
# installation of its signal handler, once per signal.
LOOPS = ("read", "pread64", "write", "pwrite64", "copy_file_range",
         "sendfile", "rt_sigaction")
# The calls of a copy's rounds, and of the write-behind among them.
COPIES = ("read", "pread64", "write", "pwrite64", "copy_file_range",
          "sendfile", "sync_file_range")
# Calls that only a failed run makes, injected after a first fault.
FOLLOW_UPS = ("write", "close", "unlinkat")
# A file-size limit that stops every output early and leaves errors.log room
# for a few bytes of the entry: a disk that fills while the entry is
# appended, which can cut it.
SIZE_LIMIT = "RLIMIT_FSIZE"

FUZ = "голос.fuz"  # names as users have them, not only ASCII
XWM_OUT = "голос.xwm"
LIP = "голос.lip"
NEW_XWM = "new.xwm"
OLD_LOG = b"vostrel.exe - invalid command: -x\n"
REMOVE_NOTICE = b"vostrel.exe - unable to remove temporary file: "

SMALL = 1000
# Past the 8 MiB stretch after which an insertion starts the disk writes, so
# the write-behind runs too; the buffer path takes nine 1 MiB rounds.
LARGE = (8 << 20) + (64 << 10)
# 12 + 4084 is a page: the audio then starts on a page boundary in the
# container, and the kernel copy takes it; after 12 + 20 the buffer does.
ALIGNED_LIP, SHORT_LIP = 4084, 20

# A folder run's trees: the containers (with their new audio beside them for
# -i TREE TREE) and a folder of new audio that mirrors it.
TREE, AUDIO = "звуки", "правка"
# The containers of the tree: path in it, lip and audio sizes, and what sets
# one apart. The large one has its audio on a page boundary, so that the
# kernel copy takes it, and was extracted before: -e writes over longer
# earlier outputs. Before -i ... /l the first has only its .lip file there,
# and the run makes it.
TREE_CONTAINERS = (
    ("голос.fuz", SHORT_LIP, SMALL, "made by /l"),
    ("папка/Two.FUZ", SHORT_LIP, SMALL + 333, None),
    ("папка/big.fuz", ALIGNED_LIP, 64 << 10, "extracted before"),
)
# A folder run makes many calls, most of them once per container: each
# container's occurrences of a call are sampled apart, fewer of them.
TREE_SAMPLE = 3

Row = collections.namedtuple("Row", "name args lip_size xwm_size path")
# The big block's copy path ("kernel" or "buffer") is checked on the good run.
# A folder row takes its sizes from TREE_CONTAINERS, its big block being the
# large container's.
COMMANDS = (
    Row("-e", ["-e", FUZ], SHORT_LIP, SMALL, None),
    Row("-e /l", ["-e", FUZ, "/l"], SHORT_LIP, SMALL, None),
    Row("-i", ["-i", FUZ, NEW_XWM], SHORT_LIP, SMALL, None),
    Row("-i /l", ["-i", FUZ, NEW_XWM, "/l"], SHORT_LIP, SMALL, None),
    Row("-e large", ["-e", FUZ], SHORT_LIP, LARGE, "buffer"),
    Row("-e /l large", ["-e", FUZ, "/l"], ALIGNED_LIP, LARGE, "kernel"),
    Row("-i large", ["-i", FUZ, NEW_XWM], ALIGNED_LIP, LARGE, "kernel"),
    Row("-i /l large", ["-i", FUZ, NEW_XWM, "/l"], SHORT_LIP, LARGE, "buffer"),
    Row("-e tree /l", ["-e", TREE, "/l"], None, None, "kernel"),
    Row("-i tree tree", ["-i", TREE, TREE], None, None, "kernel"),
    Row("-i tree audio /l", ["-i", TREE, AUDIO, "/l"], None, None, "kernel"),
)

ENTRY = re.compile(rb"vostrel\.exe - [^\n]*: [^\n]*\n(?:error: [^\n]*\n\n)?")
FOLDER_ENTRY = b"vostrel.exe - unable to read folder: "
UNFLUSHED_ENTRY = b"vostrel.exe - unable to replace file: "
TEMPORARY = re.compile(r"vostrel-.*\.tmp$")
# A line of strace -f: a call entered, whole or to be resumed, and the rest
# of one resumed.
TRACE_LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
FINISHED = re.compile(r"^(.*)\)\s+=\s+(-?\d+|\?)")
UNFINISHED = " <unfinished ...>"
RESUMED_LINE = re.compile(
    r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+|\?)")
FD_PATH = re.compile(r"<(.*)>")
TRACED_NAME = re.compile(r'"((?:[^"\\]|\\.)*)"')
# The calls whose first string is a file's name.
NAMING_CALLS = ("openat", "newfstatat", "statx", "unlinkat", "renameat",
                "renameat2", "readlinkat", "linkat")

# One container of a run: its path; what its outputs hold once it is done
# (without_lip: an insertion built without its unreadable lip file, which is
# a success where the container records no lip block); its lip file, whose
# message may be a notice; the paths, less their last four characters, that
# its entries name (None: every entry of the run is its own); and the
# folders whose failure leaves it out.
Unit = collections.namedtuple(
    "Unit", "fuz expected without_lip lip stems left_out_by")
# A call of the good run from errors.log on: the syscall, its occurrence,
# the counts of FOLLOW_UPS before it, the container it works on (an index of
# fixture.units, None before the first), whether it failed, the run's stage
# (the outputs it had created and the renames it had made before it), and
# whether every signal is sent there.
Point = collections.namedtuple(
    "Point", "name occurrence before unit failed stage every_signal")


def container(lip, xwm):
    return b"FUZE" + struct.pack("<IHH", 1, len(lip), 0) + lip + xwm


def stem(path):
    return path[:-4]


def ancestors(path):
    """The folders that hold a relative path, outermost first."""
    parts = path.split("/")[:-1]
    return ["/".join(parts[:k]) for k in range(1, len(parts) + 1)]


class Fixture:
    """The files a row starts from, its containers and what a good run
    leaves."""

    def __init__(self, row, rng):
        self.row = row
        self.insertion = row.args[0] == "-i"
        self.rebuild = self.insertion and "/l" in row.args
        self.tree = row.args[1] == TREE
        self.files = {"errors.log": OLD_LOG}
        self.units = []
        # The good run's writes of the summary line, as (call, occurrence).
        self.summary_writes = set()
        if not self.tree:
            # The large extractions write over earlier outputs, longer than
            # the new ones and unlike them; the small ones make new files.
            special = ("extracted before" if row.xwm_size == LARGE and
                       not self.insertion else None)
            self.big = self.add(rng, FUZ, NEW_XWM if self.insertion else
                                XWM_OUT, LIP, row.lip_size, row.xwm_size,
                                special, None, ())
        else:
            audio = row.args[2] if self.insertion else TREE
            blocks = []
            for path, lip_size, xwm_size, special in TREE_CONTAINERS:
                fuz = TREE + "/" + path
                xwm = audio + "/" + stem(path) + ".xwm"
                walked = xwm if self.insertion else fuz
                left_out_by = ancestors(walked)
                if audio != TREE:
                    left_out_by.append(TREE)
                blocks.append(self.add(rng, fuz, xwm, stem(fuz) + ".lip",
                                       lip_size, xwm_size, special,
                                       {stem(fuz), stem(xwm)},
                                       tuple(left_out_by)))
                if self.rebuild and audio != TREE:
                    # A lip file beside the new audio is not the container's.
                    self.files[stem(xwm) + ".lip"] = rng.randbytes(lip_size)
            self.big = max(blocks, key=len)
        self.outputs = {name for unit in self.units
                        for name in list(unit.expected) +
                        list(unit.without_lip or ())}
        # The large single rows start at the output and end with the copy:
        # before and after it they do what their small rows do. Before its
        # output, -e makes the calls of -e /l, less those for the lip file:
        # it starts there too.
        self.ends_with_copy = bool(row.path) and not self.tree
        self.skips_to_output = self.ends_with_copy or row.name == "-e"

    def add(self, rng, fuz, xwm, lip_file, lip_size, xwm_size, special,
            stems, left_out_by):
        """One container with its files; answers its big block (the audio
        that is copied)."""
        lip = rng.randbytes(lip_size)
        old_xwm = b"RIFF" + rng.randbytes((SMALL if self.insertion else
                                           xwm_size) - 4)
        new_xwm = b"RIFF" + rng.randbytes(xwm_size - 4)
        without_lip = None
        if not self.insertion:
            self.files[fuz] = container(lip, old_xwm)
            expected = {xwm: old_xwm}
            if "/l" in self.row.args:
                expected[lip_file] = lip
            if special == "extracted before":
                for name, data in expected.items():
                    self.files[name] = rng.randbytes(len(data) + 777)
        else:
            self.files[xwm] = new_xwm
            expected = {fuz: container(lip, new_xwm)}
            old_lip = lip
            if self.rebuild:
                # A lip block unlike the lip file's: a rebuild takes the
                # file's.
                old_lip = rng.randbytes(lip_size)
                self.files[lip_file] = lip
                without_lip = {fuz: container(b"", new_xwm)}
            if not (self.rebuild and special == "made by /l"):
                self.files[fuz] = container(old_lip, old_xwm)
        self.units.append(Unit(fuz, expected, without_lip, lip_file, stems,
                               left_out_by))
        return new_xwm if self.insertion else old_xwm

    def lay_out(self, folder):
        os.makedirs(folder)
        for name, data in self.files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)


def entries(data):
    """The whole entries in data, or None when anything else is there."""
    found, at = [], 0
    while at < len(data):
        match = ENTRY.match(data, at)
        if not match:
            return None
        found.append(match.group())
        at = match.end()
    return found


def named(entry):
    """What an entry names: the end of its first line, as text."""
    first = entry.split(b"\n")[0].decode("utf-8", "replace")
    return first.rsplit(": ", 1)[-1]


def files_under(folder):
    """Every file under folder by its relative path, with its bytes."""
    found = {}
    for at, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(at, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = \
                    f.read()
    return found


def summary_line(done, failed, folders, on_standard_error):
    def count_of(count, noun):
        return "%d %s%s" % (count, noun, "" if count == 1 else "s")
    line = "%s done, %d failed" % (count_of(done, "container"), failed)
    if folders:
        line += ", %s not read" % count_of(folders, "folder")
    if failed or folders:
        line += (" (see standard error)" if on_standard_error else
                 " (see errors.log)")
    return (line + "\n").encode()


def shorten(data, limit=300):
    text = data.decode("utf-8", "backslashreplace")
    return text if len(text) <= limit else text[:limit] + "..."


def ending(code):
    if code < 0:
        return "ended by " + signal.Signals(-code).name
    return "status %d" % code


def check(fixture, folder, code, stdout, stderr, sent_signal,
          summary_lost=False):
    """Every promise that the run broke, as text."""
    broken = []
    now = files_under(folder)

    def report():
        return ["%s [errors.log gained %r, standard error %r]" %
                (problem, shorten(appended), shorten(stderr))
                for problem in broken]

    # The temporary file (vostrel-*.tmp), or any other the run made but its
    # outputs (a container made beside the one it should have replaced).
    made = sorted(set(now) - set(fixture.files) - fixture.outputs)
    left = [name for name in made if TEMPORARY.match(os.path.basename(name))]
    # A temporary file that could not be removed is named on standard error,
    # so that the user can remove it; that notice is no entry of the run.
    notices = [e for e in (entries(stderr) or [])
               if e.startswith(REMOVE_NOTICE)]
    reported = [name for name in left
                if any(os.path.basename(name).encode() in n for n in notices)]
    if len(reported) < len(left):
        broken.append("temporary file left: " +
                      ", ".join(n for n in left if n not in reported))
    for notice in notices:
        stderr = stderr.replace(notice, b"", 1)
    if len(left) < len(made):
        broken.append("a file made that is no output: " +
                      ", ".join(name for name in made if name not in left))
    log = now.get("errors.log") or b""
    appended = b""
    if not log.startswith(OLD_LOG):
        broken.append("errors.log lost what it held: %r" % shorten(log))
    else:
        appended = log[len(OLD_LOG):]
    for name, data in sorted(fixture.files.items()):
        if (name != "errors.log" and name not in fixture.outputs and
                now.get(name) != data):
            broken.append("a file the run only reads changed: " + name)
    log_entries = entries(appended)
    if log_entries is None:
        broken.append("errors.log got a cut or malformed entry")
    stderr_entries = entries(stderr)
    if stderr_entries is None:
        broken.append("standard error holds other than whole entries: %r" %
                      shorten(stderr))
    if log_entries is None or stderr_entries is None:
        # Which entry is whose can no longer be told.
        return report()
    signalled = sent_signal is not None and \
        code == -signal.Signals[sent_signal]
    if code == 2:
        if log != OLD_LOG:
            broken.append("status 2 but errors.log changed")
        if stdout or stderr:
            broken.append("status 2 but something was printed: %r" %
                          shorten(stdout + stderr))
    elif code not in (0, 1) and not signalled:
        broken.append("unexpected ending: " + ending(code))
        return report()

    # Each entry is a folder's or one container's.
    unread, own = [], [[] for _ in fixture.units]
    known_folders = {f for unit in fixture.units for f in unit.left_out_by}
    for entry, on_stderr in ([(e, False) for e in log_entries] +
                             [(e, True) for e in stderr_entries]):
        name = named(entry)
        if entry.startswith(FOLDER_ENTRY) and name in known_folders:
            if name in unread:
                broken.append("a folder not read has more than one entry: " +
                              name)
            unread.append(name)
            continue
        owners = [n for n, unit in enumerate(fixture.units)
                  if unit.stems is None or stem(name) in unit.stems]
        if len(owners) != 1:
            broken.append("an entry names nothing of the run: %r" %
                          shorten(entry))
            continue
        own[owners[0]].append((entry, on_stderr))

    # A run ended by a signal that printed its summary had seen to every
    # container.
    finished = code in (0, 1) or (signalled and bool(stdout))
    done, failed, on_standard_error = 0, 0, False
    for unit, messages in zip(fixture.units, own):
        now_fuz = now.get(unit.fuz)
        built_without = (unit.without_lip is not None and
                         now_fuz == unit.without_lip[unit.fuz])
        lip_messages, others = [], []
        for entry, on_stderr in messages:
            (lip_messages if on_stderr and fixture.rebuild and
             named(entry) == unit.lip else others).append((entry, on_stderr))
        # The lip file's message is a notice beside a container built without
        # it, or before the failure that followed; alone it is the failure.
        notices, own_entries = lip_messages, others
        if not others and not built_without:
            notices, own_entries = [], lip_messages
        if len(notices) > 1:
            broken.append("more than one lip notice on standard error: " +
                          unit.fuz)
        if len(own_entries) > 1:
            broken.append("a container has more than one entry: %s, %d" %
                          (unit.fuz, len(own_entries)))
        on_standard_error |= any(on_stderr for _, on_stderr in own_entries)
        left_out = any(f in unread for f in unit.left_out_by)
        new = unit.without_lip if notices else unit.expected
        if own_entries:
            failed += 1
            state = "a failed container"
        elif code == 2 or left_out:
            state = ("a container left out" if left_out else
                     "a container of a run without errors.log")
        elif finished:
            done += 1
            state = "a done container"
        else:
            state = "a container of a run ended by a signal"
        if fixture.insertion:
            old = fixture.files.get(unit.fuz)
            if own_entries:
                # The one documented exception: the folder could not be
                # flushed after the rename, so the new container is in
                # place, whole, but not yet sure to survive a power cut.
                unflushed = any(e.startswith(UNFLUSHED_ENTRY)
                                for e, _ in own_entries)
                allowed = [old] + ([unit.expected[unit.fuz],
                                    (unit.without_lip or {}).get(unit.fuz)]
                                   if unflushed else [])
            elif code == 2 or left_out:
                allowed = [old]
            elif finished:
                allowed = [new[unit.fuz]]
            else:
                allowed = [old, new[unit.fuz]]
            if now_fuz not in allowed:
                broken.append("%s is not %s: %s (%s)" % (
                    state, " or ".join(sorted({"as it was" if a == old else
                                               "new" for a in allowed})),
                    unit.fuz, "%d bytes" % len(now_fuz)
                    if now_fuz is not None else "absent"))
            continue
        for name, data in new.items():
            was, got = fixture.files.get(name), now.get(name)
            if code == 2 or (left_out and not own_entries):
                right, what = got == was, "as it was"
            elif own_entries or not finished:
                # An output is left as it was, or holds the new bytes as far
                # as they got: never new bytes followed by earlier ones.
                right = got == was or (got is not None and
                                       got == data[:len(got)])
                what = "as it was or a part of the new bytes"
            else:
                right, what = got == data, "the right output"
            if not right:
                broken.append("an output of %s is not %s: %s (%s)" % (
                    state, what, name,
                    "%d bytes" % len(got) if got is not None else "absent"))

    entries_written = failed + len(unread)
    if code == 0 and entries_written:
        broken.append("status 0 but an entry was written: %r" % shorten(
            b"".join(log_entries + stderr_entries)))
    if code == 1 and not entries_written:
        broken.append("status 1 without an entry")
    on_standard_error |= any(e.startswith(FOLDER_ENTRY)
                             for e in stderr_entries)
    if not fixture.tree:
        if stdout and code != 2:
            broken.append("printed on standard output: %r" % shorten(stdout))
    elif code != 2:
        line = summary_line(done, failed, len(unread), on_standard_error)
        # Only the summary's own failed write, or a signal before it, may
        # keep it from standard output.
        if stdout != line and (stdout or not (summary_lost or signalled)):
            broken.append("the summary line is not %r: %r" % (
                line.decode(), shorten(stdout)))
    return report()


def run_traced(binary, folder, args, strace_args, size_limit=None):
    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))

    with subprocess.Popen(
            ["strace", "-f", "-qqq"] + strace_args + ["--", binary] + args,
            cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=limit_file_size if size_limit else None) as run:
        # A run that hangs is killed, which its checks then report; a timer
        # costs each of the thousands of runs less than a time limit of
        # communicate's own.
        watchdog = threading.Timer(120, run.kill)
        watchdog.start()
        try:
            stdout, stderr = run.communicate()
        finally:
            watchdog.cancel()
    # strace says nothing of its own with -qqq; should it ever, that is not
    # the tool's standard error.
    stderr = b"".join(line for line in stderr.splitlines(True)
                      if not line.startswith(b"strace: "))
    return run.returncode, stdout, stderr


def traced_name(text):
    """A name as strace shows it, with its bytes past ASCII escaped."""
    try:
        return text.encode("latin-1").decode("unicode_escape").encode(
            "latin-1").decode("utf-8", "replace")
    except UnicodeError:
        return ""


def traced_calls(trace):
    """The calls of a trace taken with -f -y, in the order they were
    entered, as (thread, syscall, arguments, result): the result is None
    for a call still running when the trace ended. A call that another
    thread's interrupted is answered from its resumption."""
    calls, running = [], {}
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            resumed = RESUMED_LINE.match(line)
            if resumed:
                thread, _, rest, result = resumed.groups()
                if thread in running:
                    at = running.pop(thread)
                    calls[at] = calls[at][:2] + (calls[at][2] + rest, result)
                continue
            entered = TRACE_LINE.match(line)
            if not entered:
                continue
            thread, name, rest = entered.groups()
            finished = FINISHED.match(rest)
            if finished:
                calls.append((thread, name) + finished.groups())
            elif rest.endswith(UNFINISHED):
                running[thread] = len(calls)
                calls.append((thread, name, rest[:-len(UNFINISHED)], None))
    return calls


def fd_of(argument):
    """The descriptor of an argument that strace -y shows as 5</path>."""
    return argument.strip().split("<")[0]


def path_of(argument):
    match = FD_PATH.search(argument)
    return traced_name(match.group(1)) if match else None


def record(binary, fixture, folder):
    """The good run's calls from errors.log on, as Points, with its problems
    (empty when the run and its trace are as they must be).

    Only the main thread's calls are points: strace counts each thread's
    calls apart, so an injection at the main thread's n-th call of a kind
    also meets the n-th of each thread that flushes a folder run's files
    together, whichever files that thread took."""
    fixture.lay_out(folder)
    trace = os.path.join(folder, "..", os.path.basename(folder) + ".trace")
    code, stdout, stderr = run_traced(binary, folder, fixture.row.args,
                                      ["-y", "-o", trace])
    problems = check(fixture, folder, code, stdout, stderr, None)
    if code != 0:
        problems.insert(0, "the run without faults ended with " +
                        ending(code))
    counts = collections.Counter()
    calls, started, copying, unit = [], False, False, None
    made, renamed = 0, 0
    # A folder run's calls are the container's whose file they name last.
    leaves = {os.path.basename(stem(u.fuz)): index
              for index, u in enumerate(fixture.units)} if fixture.tree else {}
    # The folders with a rename not yet followed by their flush.
    renames, unflushed = 0, set()
    copied_by_kernel, buffer_reads, write_behind = 0, 0, 0
    traced = traced_calls(trace)
    main = traced[0][0] if traced else None
    for thread, name, args, result in traced:
        arguments = args.split(", ")
        if thread == main:
            counts[name] += 1
            if not started and name == "openat" and '"errors.log"' in args:
                started = True
            if not started:
                continue
            quoted = TRACED_NAME.search(args)
            if name in NAMING_CALLS and quoted:
                leaf = os.path.basename(traced_name(quoted.group(1)))
                unit = leaves.get(stem(leaf), unit)
            # A large row repeats what its small one has before the output
            # is created and after its last round of the copy; it is there
            # for the copy. -e repeats -e /l before its output.
            creating = name == "openat" and "O_CREAT" in args and \
                '"errors.log"' not in args
            copying |= creating or not fixture.skips_to_output
            if name in ERRNOS and copying:
                first_write = name in WRITES and not any(
                    c.name == name for c in calls)
                calls.append(Point(name, counts[name],
                                   {f: counts[f] for f in FOLLOW_UPS}, unit,
                                   (result or "").startswith("-"),
                                   (made, renamed),
                                   first_write or name in SIGNAL_EACH))
            made += creating
            renamed += name.startswith("rename")
            if name == "write" and fd_of(arguments[0]) == "1":
                fixture.summary_writes.add((name, counts[name]))
        if not started or result is None:
            continue
        if name.startswith("rename") and result == "0":
            renames += 1
            unflushed.add(path_of(arguments[2] if name != "rename" else
                                  "<" + os.path.abspath(folder) + ">"))
        elif name in ("fsync", "fdatasync") and result == "0":
            unflushed.discard(path_of(arguments[0]))
        elif name == "copy_file_range" and int(result) > 0:
            copied_by_kernel += int(result)
        elif name == "pread64" and int(result) > 0:
            buffer_reads += 1
        elif name == "sync_file_range":
            write_behind += 1
    if fixture.ends_with_copy:
        rounds = [k for k, c in enumerate(calls) if c.name in COPIES]
        calls = calls[:rounds[-1] + 1] if rounds else calls
    if not started:
        problems.append("errors.log was never opened in the trace")
    big = len(fixture.big)
    if fixture.row.path == "kernel" and copied_by_kernel < big:
        problems.append("the kernel copied %d bytes, less than the %d-byte "
                        "block meant for it" % (copied_by_kernel, big))
    if fixture.row.path == "buffer" and (copied_by_kernel >= big or
                                         buffer_reads < 8):
        problems.append("the %d-byte block did not go through the buffer" %
                        big)
    if big >= LARGE and fixture.insertion and write_behind == 0:
        problems.append("no sync_file_range while copying %d bytes" % big)
    if fixture.insertion and (unflushed or not renames):
        problems.append("%d renames, not all followed by a flush of their "
                        "folder (a power cut can lose a replacement): %s" %
                        (renames, ", ".join(sorted(map(str, unflushed)))))
    return calls, problems


def sample(calls):
    """Every occurrence of a call seen a few times; of one repeated more, as
    in a copy loop, the first few, a few between and the last ones (of
    eight: the first, second and third, three between and the last two).
    The rounds of a loop (LOOPS) between its third and its last two do what
    its third did, on other bytes or for another signal: of those, none.
    Each container's calls are sampled apart, TREE_SAMPLE of each; those
    before the first container (a folder run's look at its arguments and
    its listing) as a single run's. Calls that failed in the good run (a
    look for a name in its other letter cases) are sampled apart from those
    that did not: failing one of them again only changes its error."""
    by_name = collections.defaultdict(list)
    for call in calls:
        by_name[call.unit, call.name, call.failed].append(call)
    points = []
    for (unit, name, _), seen in by_name.items():
        most = 8 if unit is None else TREE_SAMPLE
        first, last = max(1, most * 3 // 8), max(1, most // 4)
        between = 0 if name in LOOPS and unit is None else \
            most - first - last
        if len(seen) > most:
            middle = seen[first:-last]
            step = len(middle) / (between + 1)
            seen = seen[:first] + [middle[int(step * k)]
                                   for k in range(1, between + 1)] + \
                seen[-last:]
        points += seen
    return points


def describe(faults):
    return ", then ".join(
        "a file-size limit of %d bytes" % fault[1] if fault[0] == SIZE_LIMIT
        else "%s #%d %s" % fault for fault in faults)


def inject(binary, fixture, folder, faults):
    """One run with each (syscall, occurrence, error or signal) of faults."""
    fixture.lay_out(folder)
    options, signalled, traced, size_limit = [], None, set(), None
    for name, occurrence, fault in faults:
        if name == SIZE_LIMIT:
            size_limit = occurrence
            continue
        traced.add(name)
        kind = "signal" if fault.startswith("SIG") else "error"
        signalled = fault if kind == "signal" else signalled
        options += ["-e", "inject=%s:%s=%s:when=%d" % (name, kind, fault,
                                                       occurrence)]
    # Only the traced calls stop the tool; a seccomp stop would be quicker,
    # but ptrace drops a signal handed over at such a stop.
    fast = [] if signalled else ["--seccomp-bpf"]
    code, stdout, stderr = run_traced(
        binary, folder, fixture.row.args,
        fast + ["-o", os.devnull,
                "-e", "trace=" + (",".join(sorted(traced)) or "none")] +
        options, size_limit)
    # A later fault meets other calls than the good run's at its number, and
    # the first one may meet other calls than in the first round, where a
    # thread that flushes a batch made them: a later full disk may then meet
    # the summary's write.
    summary_lost = faults[0][:2] in fixture.summary_writes or (
        fixture.tree and any(name == "write" for name, _, _ in faults[1:]))
    broken = check(fixture, folder, code, stdout, stderr, signalled,
                   summary_lost)
    # What failed, and where: the first line of each entry.
    try:
        with open(os.path.join(folder, "errors.log"), "rb") as f:
            log = f.read()
    except OSError:
        log = b""
    failure = tuple(e.split(b"\n")[0] for e in
                    (entries(log[len(OLD_LOG):]) or []) +
                    (entries(stderr) or []))
    shutil.rmtree(folder)
    return code, broken, failure


def follow_ups(fixture, call, fault, turn):
    """A failed run's own calls, which a good run never makes: the entry's
    write meets a full disk, and a signal arrives as an insertion closes its
    files (the error log's, the temporary file's, an input's) and removes
    its temporary file. These are the next such calls after the failed one
    in the paths the tool has. A run that failed before it made any file
    has nothing to clean up: a signal there is the first round's. A folder
    run cleans up after a container as a single run does; what a signal
    finds there beyond that is the batch's waiting files, the same at each
    of those calls: the `turn`-th kind of failure meets one of them, in
    turn."""
    name, occurrence, before = call.name, call.occurrence, call.before
    # strace keeps one injection per call: a second one of the same call
    # would replace the first.
    cleanup = [(follow, n, "SIGINT") for follow, n in
               (("close", 1), ("close", 2), ("close", 3), ("unlinkat", 1))
               if follow != name]
    if not fixture.insertion or call.stage == (0, 0):
        cleanup = []
    elif fixture.tree:
        cleanup = [cleanup[turn % len(cleanup)]]
    wanted = [("write", 1, "ENOSPC")] * (name != "write") + cleanup
    return [[(name, occurrence, fault), (follow, before[follow] + n, second)]
            for follow, n, second in wanted]


def reason_to_skip():
    if not sys.platform.startswith("linux"):
        return "system-call injection needs Linux"
    if not shutil.which("strace"):
        return "strace is not installed"
    try:
        probe = subprocess.run(["strace", "-f", "-qqq", "-o", os.devnull,
                                "--seccomp-bpf", "-e", "inject=getpid:"
                                "error=EIO:when=1", "true"],
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as failure:
        return "strace cannot run: %s" % failure
    if probe.returncode != 0:
        return "strace cannot trace here (ptrace not permitted?): " + \
            probe.stderr.decode(errors="replace").strip()
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", help="scratch folder to use and keep")
    options = parser.parse_args()
    why = reason_to_skip()
    if why:
        print("fault_injection skipped: " + why)
        return SKIP
    binary = os.path.abspath(options.binary)
    # The tool must meet each signal as a shell hands it over, at its
    # default, whatever this harness inherited (nohup, a blocked mask).
    for number in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])

    # Every file is made by this user in its own folder: whoever runs the
    # tests, no permission stands in the way but the injected ones.
    scratch = options.keep or tempfile.mkdtemp(prefix="vostrel-faults-")
    os.makedirs(scratch, exist_ok=True)
    rng = random.Random(20261213)
    fixtures = [Fixture(row, rng) for row in COMMANDS]
    failures, first_round = [], []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        good_runs = list(pool.map(
            lambda numbered: record(binary, numbered[1], os.path.join(
                scratch, "good-%d" % numbered[0])), enumerate(fixtures)))
    for fixture, (calls, problems) in zip(fixtures, good_runs):
        failures += ["%s: the good run: %s" % (fixture.row.name, p)
                     for p in problems]
        signalled = 0
        for point, call in enumerate(sample(calls)):
            # Before the run has made any file, a signal finds nothing to
            # clean up wherever it lands: every third of those calls meets
            # one.
            if call.every_signal:
                signals = SIGNALS
            elif call.stage == (0, 0) and point % 3:
                signals = ()
            else:
                signals = (SIGNALS[signalled % len(SIGNALS)],)
                signalled += 1
            for fault in ERRNOS[call.name] + signals:
                first_round.append((fixture, [(call.name, call.occurrence,
                                               fault)], call))
        first_round.append((fixture, [(SIZE_LIMIT, len(OLD_LOG) + 10,
                                       "EFBIG")], None))

    counts = collections.Counter()
    endings = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        serial = iter(range(1 << 30))

        def submit(fixture, faults):
            folder = os.path.join(scratch, "run-%d" % next(serial))
            return pool.submit(inject, binary, fixture, folder, faults)

        def collect(futures):
            for future in concurrent.futures.as_completed(futures):
                fixture, faults = futures[future][:2]
                code, broken, failure = future.result()
                for name, _, fault in faults:
                    counts["limits" if name == SIZE_LIMIT else
                           "signals" if fault.startswith("SIG") else
                           "errors"] += 1
                counts["runs"] += 1
                endings[ending(code)] += 1
                failures.extend("%s: %s: %s" % (fixture.row.name,
                                                 describe(faults), problem)
                                for problem in broken)
                yield futures[future], code, failure

        endings_of = {}
        for (_, _, index), code, failure in collect({
                submit(f, faults): (f, faults, index)
                for index, (f, faults, _) in enumerate(first_round)}):
            endings_of[index] = code, failure
        # The cleanup after a failure depends on what failed (its entries
        # say: the step and the file) and on what the run had made by then
        # (its stage), not on the error number, on the call that met it or
        # on which round of a loop it was, nor on the size of the files: the
        # first failure of each kind in each container of a command is
        # followed up.
        second_round, followed = [], set()
        turns = collections.Counter()
        for index, (fixture, faults, call) in enumerate(first_round):
            code, failure = endings_of[index]
            if code != 1 or not call:
                continue
            kind = (tuple(fixture.row.args), call.unit, call.stage,
                    failure)
            if kind in followed:
                continue
            followed.add(kind)
            turns[fixture.row.name] += 1
            second_round += [(fixture, more) for more in
                             follow_ups(fixture, call, faults[0][2],
                                        turns[fixture.row.name])]
        for _, _, _ in collect({submit(f, faults): (f, faults)
                          for f, faults in second_round}):
            pass
    points = {(f.row.name, call[:2]) for f, _, call in first_round if call}
    if not options.keep:
        shutil.rmtree(scratch)

    # One line per broken promise with where it broke, then the same
    # grouped: which commands, and at which calls (a second fault is named
    # after the failure it followed).
    groups = collections.defaultdict(lambda: (set(), set(), [0]))
    for line in sorted(failures):
        print("FAIL " + line)
        row, where, problem = line.split(": ", 2)
        rows, calls, count = groups[problem.split(":")[0].split(" [")[0]]
        rows.add(row)
        calls.add(re.sub(r"^.*, then (.*)", r"\1 after a failure",
                         re.sub(r" #\d+", "", where)))
        count[0] += 1
    for problem, (rows, calls, count) in sorted(groups.items()):
        print("BROKEN %d times: %s; commands %s; at %s" % (
            count[0], problem, ", ".join(sorted(rows)),
            ", ".join(sorted(calls))))
    print("%d runs: %d commands without faults, %d injection points, then "
          "%d runs with one fault and %d with a second one after a failure; "
          "%d errors returned, %d signals delivered, %d under a file-size "
          "limit" % (counts["runs"] + len(fixtures), len(fixtures),
                     len(points), len(first_round), len(second_round),
                     counts["errors"], counts["signals"], counts["limits"]))
    print("endings: " + ", ".join("%s %d" % item
                                  for item in sorted(endings.items())))
    print("%d promises broken" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
