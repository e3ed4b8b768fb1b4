#!/usr/bin/env python3
"""Power-cut states of every write path, in the manner of ALICE and CrashMonkey.

Each case runs the program's commands in turn under strace in a scratch
folder and replays the calls that change the file system into a model of it
(which must end as the folder did). After each such call it builds the states
a power cut could leave (CrashModel.variants), puts each one in the folder and
runs the program there once more: a file written in place is read (its
journal is found where it is opened), else the usage run starts the program.
Then every file written must hold its bytes from before the first command or
after one of them (one at least as late as the last completion line printed),
no journal may remain, and standard error must hold the recovery warning once
for each whole journal of the state, and nothing else. A journal is whole
when it holds the bytes it had when a run flushed it; one cut short goes in
silence. TARGET-XXXXXXXXXXXX.tmp leftovers may stay, but the next write of
TARGET that lists its folder (it is spelt there in another case) must remove
them. A few states with a whole journal have the recovery run itself traced
and cut short at each of its own states, which a third run must then judge
the same way.

Usage: crash_test.py PROGRAM [--links]   (status 0 pass, 1 fail, 77 skipped)
--links runs the rows of a file read through a name in another folder.
"""
import collections
import concurrent.futures
import hashlib
import itertools
import math
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

GAME_SIZE, TABLE_AT, ENTRIES, FIELDS = 580391, 555944, 512, 7
NAMES_AT, NAME_COUNT = 470372, 105

# The bound: the choices of the files and folders with unflushed work are
# combined in full up to this many states a call; past it each one varies
# alone, the others all kept and then all lost. With the dedup of equal
# states that keeps the whole test to a few seconds.
PRODUCT_CAP = 256

# Calls with a ? may be missing from the machine's strace tables.
MODELLED = ("?open openat ?creat close dup ?dup2 dup3 fcntl read lseek write writev "
            "pwrite64 pwritev ftruncate fallocate fsync fdatasync syncfs sync ?rename "
            "renameat ?renameat2 ?link linkat ?unlink unlinkat fchmod fchmodat ?chmod "
            "mmap ?openat2")
# Changes this model does not follow: fatal where they touch the folder.
UNMODELLED = ("truncate copy_file_range sendfile splice ?pwritev2 ?mkdir mkdirat "
              "?rmdir ?symlink symlinkat chdir fchdir")
STRACE = ["strace", "-f", "-y", "-qq", "-X", "raw", "-xx", "-s", str(1 << 24), "-e",
          "signal=none", "-e", "trace=" + ",".join((MODELLED + " " + UNMODELLED).split())]
UNMODELLED = {n.lstrip("?") for n in UNMODELLED.split()}

O_CREAT, O_TRUNC, O_APPEND, O_TMPFILE = 0o100, 0o1000, 0o2000, 0o20000000
AT_EMPTY_PATH, RENAME_EXCHANGE = 0x1000, 2
WARN = re.compile(r"WARNING: A run cut short was undone: (.+) has its old bytes back")
LEFTOVER = re.compile(r"(.+)-[0-9a-z]{12}\.tmp")
# A journal's name: after the identity of the file it guards, or, in the
# older form, after its name.
JOURNAL = re.compile(r"\.quillorn-journal-[0-9a-f]{16}-[0-9a-f]{16}|.+-journal")


def is_journal(name):
    return JOURNAL.fullmatch(name) is not None


# --- Test data, from the layout of the game file alone ----------------------

def table(seed):
    rng = random.Random(seed)
    vals = [v for n in range(ENTRIES)
            for v in [rng.randrange(120)] + [rng.getrandbits(32) for _ in range(6)]]
    return struct.pack("<%dI" % len(vals), *vals)


def game(tab):
    g = bytearray(random.Random(7).randbytes(GAME_SIZE))
    for i in range(NAME_COUNT):
        g[NAMES_AT + 8 * i:NAMES_AT + 8 * i + 8] = b"F%03d\0\0\0\0" % i
    g[TABLE_AT:TABLE_AT + len(tab)] = tab
    return bytes(g)


def frt(tab):
    vals = struct.unpack("<%dI" % (ENTRIES * FIELDS), tab)
    return (".FORVERISON 1.2\r\n\r\n\r\n" + "".join(
        "$%d\r\n%s\r\n" % (n, " ".join(map(str, vals[n * FIELDS:(n + 1) * FIELDS])))
        for n in range(ENTRIES))).encode()


def frb(tab):
    return b"\x9a\x99\x99\x3f" + tab


OURS, THEIRS = table(1), table(2)
BIG = frt(THEIRS) + b"\r\n" * 20000  # 78,071 bytes: its journal is over 64 KiB
ROWS = [  # commands (run in turn), path, files beside doom.exe, more hard links
    ("-pt P", "game file in place", {"P.FRT": frt(THEIRS)}, {}),
    ("-pb P", "game file in place", {"P.FRB": frb(THEIRS)}, {}),
    ("-rt N", "new name", {}, {}),
    ("-rt O", "existing file", {"O.FRT": frt(THEIRS)}, {}),
    ("-rb N", "new name", {}, {}),
    ("-rb O", "existing file", {"O.FRB": frb(THEIRS)}, {}),
    ("-ct P N", "new name", {"P.FRT": frt(THEIRS)}, {}),
    ("-ct P O", "existing file", {"P.FRT": frt(THEIRS), "O.FRB": frb(OURS)}, {}),
    ("-cb P N", "new name", {"P.FRB": frb(THEIRS)}, {}),
    ("-cb P O", "existing file", {"P.FRB": frb(THEIRS), "O.FRT": frt(OURS)}, {}),
    ("-e N 3 5", "new name", {}, {}),
    ("-e O 3 5", "existing file", {"O.FRT": frt(THEIRS)}, {}),
    ("-rt L", "2 links, in place", {"L.FRT": frt(THEIRS)}, {"L2.FRT": "L.FRT"}),
    ("-e L 3 5", "2 links, append", {"L.FRT": frt(THEIRS)}, {"L2.FRT": "L.FRT"}),
    ("-rt B", "2 links, big journal", {"B.FRT": BIG}, {"B2.FRT": "B.FRT"}),
    ("-e L 3 5; -e L 7 9", "2 links, two in turn", {"L.FRT": frt(THEIRS)},
     {"L2.FRT": "L.FRT"}),
    ("-e O 3 5; -e O 7 9", "two in turn", {"O.FRT": frt(THEIRS)}, {}),
    ("-pt P; -pb Q", "game file, two in turn", {"P.FRT": frt(THEIRS), "Q.FRB": frb(OURS)},
     {}),
]
# A file written through one name and read through another, in the same
# folder or another: no state may give a torn read without a warning.
LINK_ROWS = [  # as ROWS, then the command that reads it
    ("-rt L", "2 links, read by the other", {"L.FRT": frt(THEIRS)}, {"L2.FRT": "L.FRT"},
     "-ct L2 Z"),
    ("-rt sub/p", "2 links, read from beside", {"sub/P.FRT": frt(THEIRS)},
     {"L.FRT": "sub/P.FRT"}, "-ct L Z"),
    ("-rt l", "2 links, read from sub", {"L.FRT": frt(THEIRS)},
     {"sub/P.FRT": "L.FRT"}, "-ct sub/p Z"),
]
READ_OUT = "Z.FRB"  # what the reading command writes
# A file written in place is put back by the next run that opens it, so the
# run that judges a state reads it; the others need only start the program.
JUDGES = {"-pt P": "-rb z", "-pb P": "-rb z", "-rt L": "-ct L Z", "-e L 3 5": "-ct L Z",
          "-rt B": "-ct B Z", "-e L 3 5; -e L 7 9": "-ct L Z", "-pt P; -pb Q": "-rb z"}


# --- The trace ---------------------------------------------------------------

class Unmodelled(Exception):
    """A run this model cannot follow, or a usage run that wrote."""


STR = re.compile(rb'"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?')
FDTOK = re.compile(rb"(-?\d+)<((?:\\x[0-9a-f]{2})*)>")


def unhex(s):
    return bytes.fromhex(s.replace(b"\\x", b"").decode())


Fd = collections.namedtuple("Fd", "num path")


def parse_args(text):
    """The arguments: bytes, Fd, int, or (text, its strings) for a struct."""
    strs = []

    def keep(m):
        if m.group(2):
            raise Unmodelled("strace cut a string short")
        strs.append(unhex(m.group(1)))
        return b'"%d"' % (len(strs) - 1)
    text, args, depth, start = STR.sub(keep, text) + b",", [], 0, 0
    for i, c in enumerate(text):
        depth += (c in b"[{") - (c in b"]}")
        if c == ord(",") and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    out = []
    for a in args:
        fd = FDTOK.fullmatch(a.removesuffix(b"(deleted)"))
        if re.fullmatch(rb'"\d+"', a):
            out.append(strs[int(a[1:-1])])
        elif fd:
            out.append(Fd(int(fd.group(1)), os.fsdecode(unhex(fd.group(2)))))
        elif re.fullmatch(rb"-?(0x[0-9a-f]+|\d+)", a):
            out.append(int(a, 8 if re.fullmatch(rb"0\d+", a) else 0))
        else:
            out.append((a, [strs[int(n)] for n in re.findall(rb'"(\d+)"', a)]))
    return out


def calls(log):
    """(name, argument text, result) of each call that succeeded."""
    waiting = {}
    for line in log.splitlines():
        pid, _, rest = line.partition(b" ")
        rest = rest.lstrip()
        if rest.endswith(b" <unfinished ...>"):
            waiting[pid] = rest[:-len(b" <unfinished ...>")]
            continue
        resumed = re.match(rb"<\.\.\. \w+ resumed>(.*)", rest)
        if resumed:
            rest = waiting.pop(pid, b"") + resumed.group(1)
        name, _, tail = rest.partition(b"(")
        argtext, sep, ret = tail.rpartition(b") = ")
        m = re.match(rb"(0x[0-9a-f]+|\d+)", ret)
        if sep and m:
            yield name.decode(), argtext, int(m.group(0), 0)


# --- The model: names, bytes, and what a power cut may lose ------------------

class Ofd:  # an open file description
    def __init__(self, ino=None, folder=None, append=False):
        self.ino, self.folder, self.append, self.pos = ino, folder, append, 0


def apply(data, ops):
    b = bytearray(data)
    for off, new in ops:  # a write, or a truncation (new is None)
        b.extend(bytes(max(0, off - len(b))))
        if new is None:
            del b[off:]
        else:
            b[off:off + len(new)] = new
    return bytes(b)


def digest(data):
    return hashlib.blake2b(data, digest_size=16).digest()


class CrashModel:
    def __init__(self, root, files):
        """files: name -> (bytes, mode, inode) of the folder before the run."""
        self.root, self.ns, self.content, self.mode, self.label = root, {}, {}, {}, {}
        for name, (data, mode, ino) in files.items():
            self.ns[name], self.content[ino], self.mode[ino] = ino, data, mode
            self.label.setdefault(ino, name)
        self.start_ns, self.base = dict(self.ns), dict(self.content)  # base: durable
        self.pending = {}   # inode -> [(call, (offset, bytes))] since its flush
        self.nameops = []   # [call, [(name, inode or None)], folders not flushed]
        self.flushed = {}   # inode -> digests of the bytes it was flushed with
        # success: how many runs have printed their completion line
        self.fds, self.ncalls, self.success, self.blobs, self.states = {}, 0, 0, {}, {}
        self.printed = False

    def rel(self, path):
        path = os.path.normpath(path)
        if path == self.root or path.startswith(self.root + "/"):
            return os.path.relpath(path, self.root)
        return None

    def at(self, dirfd, p):
        return self.rel(os.path.join(dirfd.path if isinstance(dirfd, Fd) else self.root,
                                     os.fsdecode(p)))

    def fdobj(self, fd):
        if fd.num in self.fds:
            return self.fds[fd.num]
        rel = self.rel(fd.path)
        if rel not in (None, "."):
            raise Unmodelled("fd %d of %s was opened out of sight" % (fd.num, rel))
        return Ofd(folder=rel) if rel else None

    def record(self, desc):
        self.ncalls += 1
        self.states_after("call %d %s" % (self.ncalls, desc))

    def nameop(self, effects, desc):
        for name, ino in effects:
            self.ns[name] = ino
            if ino is None:
                del self.ns[name]
        self.nameops.append([self.ncalls + 1, effects,
                             {os.path.dirname(n) or "." for n, _ in effects}])
        self.record(desc)

    def dataop(self, ino, op, desc):
        self.content[ino] = apply(self.content[ino], [op])
        self.pending.setdefault(ino, []).append((self.ncalls + 1, op))
        self.record("%s %s" % (desc, self.label[ino]))

    def flush(self, inos, folders, desc):
        for ino in inos:
            self.base[ino] = self.content[ino]
            self.pending.pop(ino, None)
            self.flushed.setdefault(ino, set()).add(digest(self.content[ino]))
            self.blobs[digest(self.content[ino])] = self.content[ino]
        for op in self.nameops:
            op[2] -= folders
        self.record(desc)

    def write(self, fd, data, off, desc):
        ofd = self.fdobj(fd)
        if ofd and ofd.ino is not None:
            if off is None:
                off = len(self.content[ofd.ino]) if ofd.append else ofd.pos
                ofd.pos = off + len(data)
            self.dataop(ofd.ino, (off, data), "%s %d@%d" % (desc, len(data), off))
        elif fd.num == 1 and not self.printed:  # the completion line
            self.success, self.printed = self.success + 1, True
            self.states_after("the completion line")

    def open(self, rel, flags, mode, ret):
        self.fds.pop(ret, None)
        if rel is None:
            return
        if flags & O_TMPFILE:
            raise Unmodelled("O_TMPFILE in the folder")
        if rel == "." or os.path.isdir(os.path.join(self.root, rel)):
            self.fds[ret] = Ofd(folder=rel)
            return
        if rel not in self.ns:
            if not flags & O_CREAT:
                raise Unmodelled("opened %s, which the model lacks" % rel)
            ino = ("new", len(self.content))
            self.content[ino] = self.base[ino] = b""
            self.mode[ino], self.label[ino] = mode & 0o7777, rel
            self.nameop([(rel, ino)], "create " + rel)
        ino = self.ns[rel]
        self.fds[ret] = Ofd(ino, append=bool(flags & O_APPEND))
        if flags & O_TRUNC and flags & 3 and self.content[ino]:
            self.dataop(ino, (0, None), "O_TRUNC")

    def rename(self, a, b, flags):
        if None not in (a, b) and self.ns.get(a) != self.ns.get(b):
            if flags & RENAME_EXCHANGE:
                self.nameop([(a, self.ns[b]), (b, self.ns[a])], "exchange %s %s" % (a, b))
            else:
                self.nameop([(b, self.ns[a]), (a, None)], "rename %s %s" % (a, b))

    def call(self, name, argtext, ret):
        if name == "read":
            fd = FDTOK.match(argtext)
            if fd and int(fd.group(1)) in self.fds:
                self.fds[int(fd.group(1))].pos += ret
            return
        a = parse_args(argtext)
        if name in ("rename", "link"):
            a = [None, a[0], None, a[1]]  # the *at form, from the current folder
        elif name in ("open", "creat", "unlink", "chmod"):
            a = [None] + a
        if name in UNMODELLED or (name == "mmap" and a[2] & 2 and a[3] & 1):
            if any(isinstance(x, Fd) and self.rel(x.path) or isinstance(x, bytes)
                   and self.at(None, x) for x in a):
                raise Unmodelled(name + " in the folder")
        elif name in ("open", "openat", "creat", "openat2"):
            if name == "openat2":  # its flags and mode come in a struct
                how = a[2][0]
                a[2:] = [int(re.search(rb"flags=(0x[0-9a-f]+|\d+)", how).group(1), 0),
                         int(re.search(rb"mode=(0[0-7]*)", how).group(1), 8)]
            flags = O_CREAT | O_TRUNC | 1 if name == "creat" else a[2]
            mode = a[-1] if flags & O_CREAT else 0
            self.open(self.at(a[0], a[1]), flags, mode & ~0o022, ret)
        elif name == "close":
            self.fds.pop(a[0].num, None)
        elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and a[1] in (0, 0x406)):
            self.fds[ret] = self.fdobj(a[0])
        elif name in ("fcntl", "lseek") and self.fdobj(a[0]):
            if name == "lseek":
                self.fdobj(a[0]).pos = ret
            elif a[1] == 4:  # F_SETFL
                self.fdobj(a[0]).append = bool(a[2] & O_APPEND)
        elif name in ("write", "writev", "pwrite64", "pwritev"):
            data = a[1] if isinstance(a[1], bytes) else b"".join(a[1][1])
            self.write(a[0], data[:ret], a[3] if name[0] == "p" else None, name)
        elif name == "ftruncate" and self.fdobj(a[0]):
            self.dataop(self.fdobj(a[0]).ino, (a[1], None), "ftruncate %d" % a[1])
        elif name == "fallocate" and self.fdobj(a[0]) and not a[1] & 1:  # KEEP_SIZE: no change
            if a[1]:
                raise Unmodelled("fallocate mode %#x" % a[1])
            ino, end = self.fdobj(a[0]).ino, a[2] + a[3]
            size = len(self.content[ino])
            if end > size:
                self.dataop(ino, (size, bytes(end - size)), "fallocate %d" % end)
        elif name in ("fsync", "fdatasync") and self.fdobj(a[0]):
            ofd = self.fdobj(a[0])
            if ofd.ino is not None:
                self.flush([ofd.ino], set(), "%s %s" % (name, self.label[ofd.ino]))
            else:
                self.flush([], {ofd.folder}, "%s %s" % (name, ofd.folder))
        elif name == "sync" or name == "syncfs" and self.rel(a[0].path):
            self.flush(list(self.pending), {f for op in self.nameops for f in op[2]}, name)
        elif name in ("rename", "renameat", "renameat2"):
            self.rename(self.at(a[0], a[1]), self.at(a[2], a[3]), a[4] if len(a) > 4 else 0)
        elif name in ("link", "linkat"):
            src = (self.fdobj(a[0]).ino if len(a) > 4 and a[4] & AT_EMPTY_PATH and not a[1]
                   else self.ns.get(self.at(a[0], a[1])))
            new = self.at(a[2], a[3])
            if src is not None and new is not None:
                self.nameop([(new, src)], "link " + new)
        elif name in ("unlink", "unlinkat") and self.at(a[0], a[1]) is not None:
            self.nameop([(self.at(a[0], a[1]), None)], "remove " + self.at(a[0], a[1]))
        elif name in ("fchmod", "fchmodat", "chmod"):
            ino = self.fdobj(a[0]).ino if name == "fchmod" else self.ns.get(self.at(a[0], a[1]))
            if ino is not None:
                self.mode[ino] = (a[1] if name == "fchmod" else a[2]) & 0o7777

    def variants(self):
        """For each file and folder with unflushed work, what a power cut may
        leave of it: (what was lost, value). A file keeps its unflushed writes
        in order up to some point: all, none, each shorter run, and each
        write cut in half. A folder keeps or loses each of its unflushed name
        operations: all, none, each one alone lost, each one alone kept."""
        items = []
        for ino, ops in self.pending.items():
            v, nm, base = [(None, (ino, self.content[ino]))], self.label[ino], self.base[ino]
            for j, (call, op) in enumerate(ops):
                v.append(("%s lost its writes from call %d" % (nm, call),
                          (ino, apply(base, [o for _, o in ops[:j]]))))
                if op[1] is not None and len(op[1]) > 1:
                    half = (op[0], op[1][:len(op[1]) // 2])
                    v.append(("%s has half of call %d, nothing after" % (nm, call),
                              (ino, apply(base, [o for _, o in ops[:j]] + [half]))))
            items.append(v)
        folders = {}
        for i, (call, _, unflushed) in enumerate(self.nameops):
            if unflushed:
                folders.setdefault(min(unflushed), []).append(i)
        for folder, idx in folders.items():
            call = {i: self.nameops[i][0] for i in idx}
            v = [(None, set(idx)),
                 ("folder %s lost calls %s" % (folder, sorted(call.values())), set())]
            for i in idx if len(idx) > 1 else ():
                v.append(("folder %s lost call %d" % (folder, call[i]), set(idx) - {i}))
                v.append(("folder %s kept only call %d" % (folder, call[i]), {i}))
            items.append(v)
        return items

    def states_after(self, where):
        items = self.variants()
        if math.prod(len(v) for v in items) <= PRODUCT_CAP:
            combos = itertools.product(*items)
        else:
            combos = [[choice if k == n else other[0 if keep else 1]
                       for k, other in enumerate(items)]
                      for n, item in enumerate(items) for choice in item for keep in (1, 0)]
        for combo in combos:
            kept, data = set(), {}
            for _, value in combo:
                if isinstance(value, set):
                    kept |= value
                else:
                    data[value[0]] = value[1]
            ns = dict(self.start_ns)
            for i, (_, effects, unflushed) in enumerate(self.nameops):
                for name, ino in effects if not unflushed or i in kept else ():
                    ns[name] = ino
                    if ino is None:
                        del ns[name]
            state = []
            for name, ino in sorted(ns.items()):
                b = data.get(ino, self.content[ino])
                self.blobs[digest(b)] = b
                state.append((name, ino, digest(b), self.mode[ino]))
            lost = "; ".join(what for what, _ in combo if what) or "nothing lost"
            label = "after %s: %s" % (where, lost)
            seen = self.states.setdefault(tuple(state), [label, 0])
            if self.success > seen[1]:
                seen[:] = [label, self.success]

    def next_run(self):
        """The next command's calls follow: its descriptors are its own."""
        self.fds, self.printed = {}, False


# --- Folders -----------------------------------------------------------------

def scan(folder, under=""):
    """name -> (bytes, mode, (dev, inode)) of every file in folder, those of
    its sub-folders as "SUB/NAME"."""
    out = {}
    for name in os.listdir(os.path.join(folder, under)):
        path = os.path.join(under, name)
        st = os.lstat(os.path.join(folder, path))
        if stat.S_ISDIR(st.st_mode):
            out.update(scan(folder, path))
            continue
        with open(os.path.join(folder, path), "rb") as fh:
            out[path] = (fh.read(), st.st_mode & 0o7777, (st.st_dev, st.st_ino))
    return out


def materialise(folder, state, blobs, hold=None, real=None):
    """Puts a state in folder. A file that outlived the first run keeps its
    inode, held in `hold` between states, since a journal names it so."""
    slot = {m: os.path.join(hold, str(k)) for k, m in enumerate(real or {})}
    model = {r: m for m, r in (real or {}).items()}
    for name, (_, _, ino) in scan(folder).items():
        m = model.get(ino)
        if m in slot and not os.path.exists(slot[m]):
            os.rename(os.path.join(folder, name), slot[m])
        else:
            os.unlink(os.path.join(folder, name))
    if not all(map(os.path.exists, slot.values())):
        raise Unmodelled("a usage run removed or replaced a file it should only read")
    made = {}
    for name, ino, d, mode in state:
        p = os.path.join(folder, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if ino in made:
            os.link(made[ino], p)
            continue
        with open(slot[ino] if ino in slot else p, "r+b" if ino in slot else "xb") as fh:
            fh.write(blobs[d])
            fh.truncate()
        if ino in slot:
            os.rename(slot[ino], p)
        os.chmod(p, mode)
        made[ino] = p


def run(prog, folder, args, prefix=(), env=None):
    return subprocess.run(list(prefix) + [prog] + args, cwd=folder, env=env,
                          capture_output=True, timeout=60)


def check(d, state, r, versions, whole, succeeded):
    """versions: the folder's bytes by name before the first run and after
    each; a file must hold one of them, and one at least as late as the
    last completion line printed."""
    faults, now = [], {n: b for n, (b, _, _) in scan(d).items()}
    names = set().union(*versions)
    for name in sorted(names):
        held = [v.get(name) for v in versions]
        if now.get(name) not in held:
            faults.append("torn %s (%s bytes)" % (name, len(now[name]) if name in now else "no"))
        elif now.get(name) not in held[succeeded:]:
            faults.append("%s lost a change whose success was printed" % name)
    for name in sorted(set(now) - names):
        m = LEFTOVER.fullmatch(name)
        if name == READ_OUT or m and m.group(1) == READ_OUT:
            os.unlink(os.path.join(d, name))  # what the command that reads wrote
            continue
        if not (m and m.group(1) in names):
            faults.append(("journal %s left" if is_journal(name) else "stray %s") % name)
    # A whole journal that changed its file back must say so; one whose file
    # held its old bytes still may.
    whole_ones = sum(1 for n, ino, dg, _ in state if is_journal(n) and dg in whole)
    was = {n: dg for n, _, dg, _ in state}
    changed = any(n in names and was.get(n) != digest(b) for n, b in now.items())
    want = whole_ones if changed else 0
    lines = r.stderr.decode(errors="replace").splitlines()
    warned = [m.group(1) for m in map(WARN.fullmatch, lines) if m and m.group(1) in names]
    if len(warned) != len(lines) or not want <= len(warned) <= whole_ones:
        faults.append("stderr %r, where %d warnings were due" % (lines, want))
    if r.returncode != 0:
        faults.append("status %d" % r.returncode)
    return faults


def trace(prog, d, commands, log, env):
    """Runs each command in turn under strace; the model replays them."""
    model = CrashModel(d, scan(d))
    for k, args in enumerate(commands):
        first = run(prog, d, args, STRACE + ["-o", "%s.%d" % (log, k), "--"], env)
        if first.returncode != 0:
            raise Unmodelled("the traced run failed: %r" % first.stderr)
        with open("%s.%d" % (log, k), "rb") as fh:
            for c in calls(fh.read()):
                model.call(*c)
        model.next_run()
    return model


# At most this many states a row, with a whole journal, have their
# recovery cut short too.
RECOVERIES = 6


def recovery_faults(prog, d, hold, env, judge, state, blobs, real, versions, whole):
    """Puts a state with a journal in d and cuts its recovery run short at
    each of its states in turn: a third run must then find every file old
    or new, as after a recovery that was never cut."""
    materialise(d, state, blobs, hold, real)
    again = trace(prog, d, [judge], os.path.join(os.path.dirname(hold), "recovery"), env)
    real2 = real_inodes(d, again)
    faults = []
    for state2, (label, _) in again.states.items():
        materialise(d, state2, again.blobs, hold, real2)
        found = check(d, state2, run(prog, d, judge), versions, whole, 0)
        faults += ["recovery cut %s -> %s" % (label, f) for f in found
                   if not f.startswith("stderr")]
    return faults, len(again.states)


def real_inodes(d, model):
    """model inode -> the real one, for the files the folder holds now."""
    return {model.ns[n]: i for n, (_, _, i) in scan(d).items()
            if n in model.ns and not n.startswith(READ_OUT)}


def case(prog, command, files, links, judge=""):
    commands = [c.split() for c in command.split(";")]
    judge = judge.split()
    top = tempfile.mkdtemp(prefix="quillorn-crash-")
    try:
        d, hold, fresh = (os.path.join(top, n) for n in ("run", "hold", "again"))
        for f in (d, hold, fresh):
            os.mkdir(f)
            os.chmod(f, 0o755)  # the user's own, written by no one else
        d = os.path.realpath(d)
        for name, data in {"doom.exe": game(OURS), **files}.items():
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            with open(os.path.join(d, name), "wb") as fh:
                fh.write(data)
        for name, target in links.items():
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            os.link(os.path.join(d, target), os.path.join(d, name))
        before, log = scan(d), os.path.join(top, "trace")
        # LeakSanitizer refuses to run under ptrace: a sanitizer build traces too.
        env = dict(os.environ, ASAN_OPTIONS=":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
        versions = [{n: b for n, (b, _, _) in before.items()}]
        model = CrashModel(d, before)
        for k, args in enumerate(commands):
            first = run(prog, d, args, STRACE + ["-o", "%s.%d" % (log, k), "--"], env)
            if first.returncode != 0:
                raise Unmodelled("the traced run failed: %r" % first.stderr)
            versions.append({n: b for n, (b, _, _) in scan(d).items()})
            with open("%s.%d" % (log, k), "rb") as fh:
                for c in calls(fh.read()):
                    model.call(*c)
            model.next_run()
        after = scan(d)
        if {n: model.content[i] for n, i in model.ns.items()} != versions[-1]:
            raise Unmodelled("the replayed trace does not end as the folder did")
        real = {model.ns[n]: i for n, (_, _, i) in after.items()}
        # What a run flushed, but not a journal it made void (its start zeroed).
        whole = {g for s in model.flushed.values() for g in s
                 if model.blobs.get(g, b"")[:8].strip(b"\0")} - {digest(b"")}
        bad, other, leftover, recover = [], [], None, []
        for state, (label, succeeded) in model.states.items():
            materialise(d, state, model.blobs, hold, real)
            faults = check(d, state, run(prog, d, judge), versions, whole, succeeded)
            if faults:
                torn = any(f.startswith("torn") for f in faults)
                (bad if torn else other).append("%s -> %s" % (label, ", ".join(faults)))
            elif leftover is None and any(map(LEFTOVER.fullmatch, os.listdir(d))) and \
                    not any(is_journal(n) for n, *_ in state):
                leftover = state
            if any(is_journal(n) and dg in whole for n, _, dg, _ in state):
                recover.append(state)
        # The recovery of states spread over the run, each cut short in turn.
        picked = recover[::max(1, len(recover) // RECOVERIES)][:RECOVERIES]
        cut = 0
        for state in picked:
            found, n = recovery_faults(prog, d, hold, env, judge, state, model.blobs, real,
                                    versions, whole)
            cut += n
            (bad if any("torn" in f for f in found) else other).extend(found)
            materialise(d, state, model.blobs, hold, real)
        removed = "-"
        if leftover is not None:  # a fresh folder will do, as no journal needs an inode
            materialise(fresh, leftover, model.blobs)
            names = os.listdir(fresh)  # O.FRT as O.Frt: found by a listing
            for n in names:
                m = re.fullmatch(r"([A-Z0-9]+\.F)R([TB])(-[0-9a-z]{12}\.tmp)?", n)
                if m and m[1] + "R" + m[2] in names:
                    os.rename(os.path.join(fresh, n), os.path.join(
                        fresh, m[1] + "r" + m[2].lower() + (m[3] or "")))
            r = run(prog, fresh, commands[0])
            left = sorted(filter(LEFTOVER.fullmatch, os.listdir(fresh)))
            removed = "NO" if r.returncode or left else "yes"
            if removed == "NO":
                other.append("a run of %s beside a leftover left %s (status %d)"
                             % (command, left, r.returncode))
        return model.ncalls, len(model.states), bad, other, removed, "%d/%d" % (len(picked), cut)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def main():
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--links"]):
        sys.exit(__doc__)
    rows = LINK_ROWS if sys.argv[2:] else [r + (JUDGES.get(r[0], ""),) for r in ROWS]
    prog = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    if not shutil.which("strace"):
        print("SKIP: strace is missing (Debian: apt-get install strace)")
        sys.exit(77)
    probe = subprocess.run(["strace", "-qq", "-e", "trace=none", "--", "true"],
                           capture_output=True)
    if probe.returncode:  # ptrace refused, as in some containers
        print("SKIP: strace cannot trace here:", probe.stderr.decode(errors="replace").strip())
        sys.exit(77)
    start = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        jobs = [pool.submit(case, prog, c, f, l, j) for c, _, f, l, j in rows]
        results = []
        for (command, path, _, _, _), job in zip(rows, jobs):
            try:
                results.append((command, path) + job.result())
            except Unmodelled as e:
                results.append((command, path, 0, 0, [], ["cannot model the run: %s" % e],
                                "-", "-"))
    row = "%-18s %-23s %5s %6s %11s %12s %17s %15s"
    print(row % ("command", "path", "calls", "states", "not old/new", "other faults",
                 "leftovers removed", "recoveries cut"))
    for command, path, ncalls, nstates, bad, other, removed, cut in results:
        print(row % (command, path, ncalls, nstates, len(bad), len(other), removed, cut))
    failures = ["%s (%s): %s" % (r[0], r[1], line) for r in results for line in r[4] + r[5]]
    print("\n".join(failures + ["%.1f s" % (time.monotonic() - start)]))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
