#!/usr/bin/env python3
"""Fails or interrupts each system call of the tool in turn and checks its
promises after every run.

For every row of COMMANDS a good run is recorded with strace; then the run is
repeated once per occurrence of each file-related call the tool makes itself
(from its opening of errors.log on), with that call failing with each fitting
error number, and once per occurrence with SIGINT, SIGTERM and SIGHUP arriving
at it. Calls that repeat in a copy loop are sampled. After each run one
checker holds the status, errors.log, the standard streams and every file to
what the tool promises:

  status 0   every output byte for byte right (an insertion's new container),
             no temporary file, no new errors.log entry;
  status 1   exactly one whole entry (in errors.log, or on standard error
             where errors.log could not take it), the container byte for byte
             as it was, no temporary file (extraction outputs may be partial);
             but for a folder that could not be flushed after the rename
             ("unable to replace file"): the new container whole;
  status 2   errors.log could not be opened: nothing else happened;
  a signal   the container byte for byte as it was, no temporary file.

A failed run makes calls that a good one never does, so every run that ended
with status 1 is repeated with a second fault after the first: its entry's
write meets a full disk, and a signal arrives at the closes and the removal
of its cleanup. Each command also runs under a file-size limit that leaves
errors.log room for only part of an entry.

A good insertion must also flush the folder after its rename, or a power cut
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

SKIP = 77

# The error numbers a call can meet in the field (a full disk, a failing
# device, an interrupted call, a refusing file system or permission); the
# kernel copy also meets the refusals it falls back on.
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
}
SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")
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

SMALL = 1000
# Past the 8 MiB stretch after which an insertion starts the disk writes, so
# the write-behind runs too; the buffer path takes nine 1 MiB rounds.
LARGE = (8 << 20) + (64 << 10)
# 12 + 4084 is a page: the audio then starts on a page boundary in the
# container, and the kernel copy takes it; after 12 + 20 the buffer does.
ALIGNED_LIP, SHORT_LIP = 4084, 20

Row = collections.namedtuple("Row", "name args lip_size xwm_size path")
# The big block's copy path ("kernel" or "buffer") is checked on the good run.
COMMANDS = (
    Row("-e", ["-e", FUZ], SHORT_LIP, SMALL, None),
    Row("-e /l", ["-e", FUZ, "/l"], SHORT_LIP, SMALL, None),
    Row("-i", ["-i", FUZ, NEW_XWM], SHORT_LIP, SMALL, None),
    Row("-i /l", ["-i", FUZ, NEW_XWM, "/l"], SHORT_LIP, SMALL, None),
    Row("-e large", ["-e", FUZ], SHORT_LIP, LARGE, "buffer"),
    Row("-e /l large", ["-e", FUZ, "/l"], ALIGNED_LIP, LARGE, "kernel"),
    Row("-i large", ["-i", FUZ, NEW_XWM], ALIGNED_LIP, LARGE, "kernel"),
    Row("-i /l large", ["-i", FUZ, NEW_XWM, "/l"], SHORT_LIP, LARGE, "buffer"),
)

ENTRY = re.compile(rb"vostrel\.exe - [^\n]*: [^\n]*\n(?:error: [^\n]*\n\n)?")
TRACE_LINE = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")


def container(lip, xwm):
    return b"FUZE" + struct.pack("<IHH", 1, len(lip), 0) + lip + xwm


class Fixture:
    """The files a row starts from and what a good run leaves."""

    def __init__(self, row, rng):
        insertion = row.args[0] == "-i"
        lip = rng.randbytes(row.lip_size)
        old_xwm = b"RIFF" + rng.randbytes((SMALL if insertion else
                                           row.xwm_size) - 4)
        new_xwm = b"RIFF" + rng.randbytes(row.xwm_size - 4)
        self.row = row
        self.insertion = insertion
        self.rebuild = insertion and "/l" in row.args
        self.big = new_xwm if insertion else old_xwm
        self.files = {FUZ: container(lip, old_xwm), "errors.log": OLD_LOG}
        if insertion:
            self.files[NEW_XWM] = new_xwm
        if self.rebuild:
            self.files[LIP] = lip
            self.expected = {FUZ: container(lip, new_xwm)}
            # A lip file that cannot be read is reported on standard error
            # and the container built without one: a documented success.
            self.without_lip = {FUZ: container(b"", new_xwm)}
        elif insertion:
            self.expected = {FUZ: container(lip, new_xwm)}
            self.without_lip = None
        else:
            self.expected = {XWM_OUT: old_xwm}
            if "/l" in row.args:
                self.expected[LIP] = lip
            self.without_lip = None
            # The large extractions write over earlier outputs, longer than
            # the new ones and unlike them; the small ones make new files.
            if row.xwm_size == LARGE:
                for name, data in self.expected.items():
                    self.files[name] = rng.randbytes(len(data) + 777)

    def lay_out(self, folder):
        os.makedirs(folder)
        for name, data in self.files.items():
            with open(os.path.join(folder, name), "wb") as f:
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


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def shorten(data, limit=300):
    text = data.decode("utf-8", "backslashreplace")
    return text if len(text) <= limit else text[:limit] + "..."


def ending(code):
    if code < 0:
        return "ended by " + signal.Signals(-code).name
    return "status %d" % code


def check(fixture, folder, code, stdout, stderr, sent_signal):
    """Every promise that the run broke, as text."""
    broken = []
    names = set(os.listdir(folder))
    # The temporary file (vostrel-*.tmp), or any other the run made but its
    # outputs.
    left = sorted(names - set(fixture.files) - set(fixture.expected))
    if left:
        broken.append("temporary file left: " + ", ".join(left))
    log = read(os.path.join(folder, "errors.log")) or b""
    if not log.startswith(OLD_LOG):
        broken.append("errors.log lost what it held: %r" % shorten(log))
        appended = b""
    else:
        appended = log[len(OLD_LOG):]
    log_entries = entries(appended)
    cut = log_entries is None
    if cut:
        broken.append("errors.log got a cut or malformed entry")
        log_entries = []
    stderr_entries = entries(stderr)
    if stderr_entries is None:
        broken.append("standard error holds other than whole entries: %r" %
                      shorten(stderr))
        stderr_entries = []
    lip_notices = [e for e in stderr_entries
                   if fixture.rebuild and e.split(b"\n")[0].endswith(
                       b": " + LIP.encode())]
    stderr_entries = [e for e in stderr_entries if e not in lip_notices]
    if stdout and code != 2:
        broken.append("printed on standard output: %r" % shorten(stdout))
    fuz_now = read(os.path.join(folder, FUZ))
    fuz_kept = fuz_now == fixture.files[FUZ]
    if not fixture.insertion and code != 0:
        # An output is left as it was, or holds the new bytes as far as they
        # got: never new bytes followed by earlier ones.
        for name, data in fixture.expected.items():
            now = read(os.path.join(folder, name))
            if (now is not None and now != fixture.files.get(name)
                    and now != data[:len(now)]):
                broken.append("%s holds other than a part of the new bytes "
                              "(%d bytes)" % (name, len(now)))

    if code == 0:
        expected = fixture.expected
        if lip_notices and fixture.without_lip:
            expected = fixture.without_lip
        for name, data in expected.items():
            if read(os.path.join(folder, name)) != data:
                broken.append("status 0 but %s is not the right output" % name)
        if not fixture.insertion and not fuz_kept:
            broken.append("status 0 but the container changed")
        if log_entries or stderr_entries:
            broken.append("status 0 but an entry was written: %r" %
                          shorten(b"".join(log_entries + stderr_entries)))
        if len(lip_notices) > 1:
            broken.append("more than one lip notice on standard error")
    elif code == 1:
        total = len(log_entries) + len(stderr_entries)
        if total != 1 and not cut:
            broken.append("status 1 without exactly one whole entry: %d "
                          "found" % total)
        # The one documented exception: the folder could not be flushed
        # after the rename, so the new container is in place, whole, but
        # not yet sure to survive a power cut.
        replaced_whole = fixture.insertion and fuz_now in (
            fixture.expected.get(FUZ),
            (fixture.without_lip or {}).get(FUZ))
        unflushed = [e for e in log_entries + stderr_entries
                     if e.startswith(b"vostrel.exe - unable to replace file:")]
        if not fuz_kept and not (replaced_whole and unflushed):
            broken.append("status 1 but the container changed")
    elif code == 2:
        if log != OLD_LOG:
            broken.append("status 2 but errors.log changed")
        if not fuz_kept:
            broken.append("status 2 but the container changed")
        made = sorted(set(fixture.expected) & names - set(fixture.files))
        if made:
            broken.append("status 2 but files were made: " + ", ".join(made))
        if stdout or stderr:
            broken.append("status 2 but something was printed: %r" %
                          shorten(stdout + stderr))
    elif sent_signal and code == -signal.Signals[sent_signal]:
        if not fuz_kept:
            broken.append("ended by a signal but the container was %s: %s" %
                          ("replaced" if fuz_now else "removed", sent_signal))
    else:
        broken.append("unexpected ending: " + ending(code))
    return ["%s [errors.log gained %r, standard error %r]" %
            (problem, shorten(appended), shorten(stderr))
            for problem in broken]


def run_traced(binary, folder, args, strace_args, size_limit=None):
    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))

    result = subprocess.run(
        ["strace", "-f", "-qqq"] + strace_args + ["--", binary] + args,
        cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=120,
        preexec_fn=limit_file_size if size_limit else None)
    # strace says nothing of its own with -qqq; should it ever, that is not
    # the tool's standard error.
    stderr = b"".join(line for line in result.stderr.splitlines(True)
                      if not line.startswith(b"strace: "))
    return result.returncode, result.stdout, stderr


def record(binary, fixture, folder):
    """The good run's calls: (syscall, occurrence) from errors.log on, with
    its problems (empty when the run and its trace are as they must be)."""
    fixture.lay_out(folder)
    trace = os.path.join(folder, "..", os.path.basename(folder) + ".trace")
    code, stdout, stderr = run_traced(binary, folder, fixture.row.args,
                                      ["-o", trace])
    problems = check(fixture, folder, code, stdout, stderr, None)
    if code != 0:
        problems.insert(0, "the run without faults ended with " +
                        ending(code))
    counts = collections.Counter()
    calls, started, copying = [], False, False
    directories, renamed, folder_flushed = set(), False, False
    copied_by_kernel, buffer_reads, write_behind = 0, 0, 0
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = TRACE_LINE.match(line)
            if not match:
                continue
            name, args, result = match.groups()
            counts[name] += 1
            if not started and name == "openat" and '"errors.log"' in args:
                started = True
            if not started:
                continue
            # A large row repeats what its small one has before the output
            # is created; it is there for the copy.
            creating = name == "openat" and "O_CREAT" in args and \
                '"errors.log"' not in args
            copying |= creating or not fixture.row.path
            if name in ERRNOS and copying:
                calls.append((name, counts[name],
                              {f: counts[f] for f in FOLLOW_UPS}))
            first = args.split(",")[0]
            if name == "openat" and "O_DIRECTORY" in args and result != "?":
                directories.add(result)
            elif name == "close":
                directories.discard(first)
            elif name.startswith("rename"):
                renamed = result == "0"
            elif name in ("fsync", "fdatasync") and renamed:
                folder_flushed |= first in directories and result == "0"
            elif name == "copy_file_range" and int(result) > 0:
                copied_by_kernel += int(result)
            elif name == "pread64" and int(result) > 0:
                buffer_reads += 1
            elif name == "sync_file_range":
                write_behind += 1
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
    if fixture.row.path and fixture.insertion and write_behind == 0:
        problems.append("no sync_file_range while copying %d bytes" % big)
    if fixture.insertion and not folder_flushed:
        problems.append("the folder was not flushed after the rename "
                        "(a power cut can lose the replacement)")
    return calls, problems


def sample(calls):
    """Every occurrence of a call seen a few times; of one repeated in a
    copy loop the first, second and third, three between and the last two."""
    by_name = collections.defaultdict(list)
    for call in calls:
        by_name[call[0]].append(call)
    points = []
    for seen in by_name.values():
        if len(seen) > 8:
            middle = seen[3:-2]
            step = len(middle) / 4
            seen = seen[:3] + [middle[int(step * k)] for k in (1, 2, 3)] + \
                seen[-2:]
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
    broken = check(fixture, folder, code, stdout, stderr, signalled)
    shutil.rmtree(folder)
    return code, broken


def follow_ups(fixture, call, fault):
    """A failed run's own calls, which a good run never makes: the entry's
    write meets a full disk, and a signal arrives as an insertion closes its
    files (the error log's, the temporary file's, an input's) and removes
    its temporary file. These are the next such calls after the failed one
    in the paths the tool has."""
    name, occurrence, before = call
    wanted = [("write", 1, "ENOSPC")]
    if fixture.insertion:
        wanted += [("close", 1, "SIGINT"), ("close", 2, "SIGINT"),
                   ("close", 3, "SIGINT"), ("unlinkat", 1, "SIGINT")]
    # strace keeps one injection per call: a second one of the same call
    # would replace the first.
    return [[(name, occurrence, fault), (follow, before[follow] + n, second)]
            for follow, n, second in wanted if follow != name]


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
    for index, fixture in enumerate(fixtures):
        calls, problems = record(binary, fixture,
                                 os.path.join(scratch, "good-%d" % index))
        failures += ["%s: the good run: %s" % (fixture.row.name, p)
                     for p in problems]
        for call in sample(calls):
            for fault in ERRNOS[call[0]] + SIGNALS:
                first_round.append((fixture, [(call[0], call[1], fault)],
                                    call))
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
                code, broken = future.result()
                for name, _, fault in faults:
                    counts["limits" if name == SIZE_LIMIT else
                           "signals" if fault.startswith("SIG") else
                           "errors"] += 1
                counts["runs"] += 1
                endings[ending(code)] += 1
                failures.extend("%s: %s: %s" % (fixture.row.name,
                                                 describe(faults), problem)
                                for problem in broken)
                yield futures[future], code

        second_round = []
        for (fixture, faults, call), code in collect({
                submit(f, faults): (f, faults, call)
                for f, faults, call in first_round}):
            if code == 1 and call:
                second_round += [(fixture, more) for more in
                                 follow_ups(fixture, call, faults[0][2])]
        for _ in collect({submit(f, faults): (f, faults)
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
