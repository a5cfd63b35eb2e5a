# SPDX-License-Identifier: GPL-3.0-or-later
"""What /proc says about a process, its threads and the processes below it."""

import os


def stat_fields(pid, task=None):
    """The fields of /proc/PID/stat after the name (state first), which may hold spaces and ')'."""
    path = "/proc/%d/task/%s/stat" % (pid, task) if task is not None else "/proc/%d/stat" % pid
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def comm(pid):
    """The process's name; empty once it has gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def descendants(pid):
    """Every process below `pid`, at any depth."""
    children = {}
    for p in pids():
        try:
            children.setdefault(int(stat_fields(p)[1]), []).append(p)
        except (OSError, ValueError, IndexError):
            pass
    found, stack = [], list(children.get(pid, []))
    while stack:
        p = stack.pop()
        found.append(p)
        stack.extend(children.get(p, []))
    return found


def descendants_named(pid, *prefixes):
    """The processes below `pid` whose name starts with one of `prefixes` (comm keeps 15 bytes:
    "WebKitWebProces")."""
    return [p for p in descendants(pid) if comm(p).startswith(prefixes)]


def running_from(folder):
    """(pid, executable) of every process whose executable lies in `folder`."""
    found = []
    for p in pids():
        try:
            exe = os.readlink("/proc/%d/exe" % p)
        except OSError:
            continue
        if exe.startswith(folder.rstrip(os.sep) + os.sep):
            found.append((p, exe))
    return found


def cpu_ticks(pid):
    """utime + stime of the process, in clock ticks."""
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    """Resident memory in KiB; 0 once the process has gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory_kib(pid):
    """(RSS, PSS) in KiB; zeros once the process has gone."""
    rss = pss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def open_descriptors(pid):
    """{descriptor: what it points at} of the process."""
    found = {}
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            found[fd] = os.readlink(os.path.join(folder, fd))
        except OSError:
            pass
    return found


def thread_names(pid):
    """{thread name: how many threads carry it} of the process."""
    names = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return names


def resources(pid):
    """Resident memory (KiB), open descriptors and threads of one process."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {
        "rss": int(status["VmRSS"].split()[0]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "threads": len(os.listdir("/proc/%d/task" % pid)),
    }
