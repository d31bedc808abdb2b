"""peak_rss.py OUT COMMAND [ARGS...]

Runs COMMAND as a traced child and writes to OUT, as JSON:
  vmhwm_kib      the command's own peak resident set (VmHWM), read while it is
                 stopped on its way out, before its memory is released
  wall_s         seconds from start to exit
  cpu_s          CPU seconds (user + system) of the command and of the
                 children it waited for (wait4)
  children_cpu_s the part of cpu_s spent in those children, read at its exit
                 (clock ticks, so in steps of 10 ms)
Exits with the command's status (128 + N when signal N ended it).

Only the exit is traced: every signal the command receives is passed on, and
its children are not traced. (ru_maxrss of wait4, as `time -v` reports it,
would be the largest of the command and its children, each counted with the
memory its parent had when it forked.)"""

import ctypes
import json
import os
import signal
import sys
import time

PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_O_EXITKILL = 0x40, 0x100000
PTRACE_EVENT_EXIT = 6

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def ptrace(request, pid, data=0):
    if libc.ptrace(request, pid, None, data) == -1:
        err = ctypes.get_errno()
        raise OSError(err, "ptrace: " + os.strerror(err))


def vmhwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def children_cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # cutime and cstime, the 16th and 17th fields; the list starts at the 3rd
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def main():
    out, argv = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            ptrace(PTRACE_TRACEME, 0)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)

    hwm = None
    children = None
    ru = None
    _, status = os.waitpid(pid, 0)  # stopped by its exec, or already gone
    if os.WIFSTOPPED(status):
        ptrace(PTRACE_SETOPTIONS, pid, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)
        ptrace(PTRACE_CONT, pid)
        while True:
            _, status, ru = os.wait4(pid, 0)
            if not os.WIFSTOPPED(status):
                break
            sig = os.WSTOPSIG(status)
            if status >> 16 == PTRACE_EVENT_EXIT:
                hwm = vmhwm_kib(pid)
                children = children_cpu_s(pid)
                sig = 0
            ptrace(PTRACE_CONT, pid, sig)
    wall = time.monotonic() - start

    with open(out, "w") as f:
        json.dump({"vmhwm_kib": hwm, "wall_s": round(wall, 3),
                   "cpu_s": round(ru.ru_utime + ru.ru_stime, 4) if ru else None,
                   "children_cpu_s": children}, f)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(128 - code if code < 0 else code)


if __name__ == "__main__":
    main()
