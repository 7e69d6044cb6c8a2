"""The process table, read from /proc, for the tests that check what a search leaves running."""
import os


def _proc_stats():
    """(pid, fields after the command name) of every process, from /proc/<pid>/stat."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    yield int(entry), f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue


def processes():
    """{pid: (parent pid, state)} of every process, from /proc."""
    return {pid: (int(fields[1]), fields[0]) for pid, fields in _proc_stats()}


def session_of(pid):
    """The processes of the session that pid leads, zombies left out."""
    return [p for p, fields in _proc_stats() if int(fields[3]) == pid and fields[0] != "Z"]


def command_line(pid):
    """The command line of pid as /proc has it (NUL-separated bytes), b"" once it has ended."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""
