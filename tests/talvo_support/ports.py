"""Loopback ports for the suites and the benchmarks."""

import socket


def free_port():
    """A loopback port on which nothing listens: one that was free a moment
    ago, for a peer that must be refused or a program that cannot pick its
    own and say which."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
