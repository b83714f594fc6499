"""A process's memory as Linux counts it in /proc, and the bounds the suites
hold the simulator's memory to under hostile load."""

import os
from unittest import mock

# A client that never reads may push this much at most before the simulator
# stops taking its bytes (or a control client its lines); loopback's socket
# buffers hold a few tens of MB.
HOG_LIMIT = 128 * 2**20
# The simulator's resident memory may grow by this much under all the hostile
# load (it grows by far less; without a bound on unsent replies, a client
# that never reads makes it grow by more than HOG_LIMIT).
MEMORY_GROWTH_LIMIT = 48 * 2**20


def status_kib(pid, *names):
    """The fields `names` of process `pid`'s /proc status, in KiB; a field
    the process no longer has (a zombie has no memory) is left out."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in names:
                fields[name] = int(value.split()[0])
    return fields


def memory_kib(pid):
    """VmRSS and VmHWM of process `pid`, in KiB."""
    fields = status_kib(pid, "VmRSS", "VmHWM")
    return fields["VmRSS"], fields["VmHWM"]


def peak_memory(pid, stopped):
    """The process's peak resident memory (VmHWM, KiB) as last seen in /proc
    before `stopped` (a threading.Event) is set; 0 where there is no /proc.
    Its own, unlike ru_maxrss, which counts the memory of the process it was
    forked from."""
    peak = 0
    while not stopped.wait(0.01):
        try:
            found = status_kib(pid, "VmHWM").get("VmHWM")
        except OSError:
            break
        if found:
            peak = max(peak, found)
    return peak


def with_small_quarantine():
    """The environment for a simulator whose memory is measured: a sanitizer
    build holds freed memory back (256 MB by default) to catch late uses;
    with a small quarantine the figure is the simulator's own."""
    asan = [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=1"]
    return mock.patch.dict(os.environ, {"ASAN_OPTIONS": ":".join(filter(None, asan))})
