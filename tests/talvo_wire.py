"""The message format on the wire, for the test suites.

A message is a 13-byte header, all fields little-endian, then `length` bytes
of payload:

    offset  size  field
    0       2     magic number 0x1801 (bytes 01 18)
    2       1     reserved, 0
    3       1     set flag
    4       2     message type
    6       3     reserved, 0
    9       4     payload length

A value travels as a 4-byte signed payload. The suites build every message
they send or expect with `message()` and read replies with `read_message()`.
"""

import struct
from typing import NamedTuple

MAGIC = 0x1801
HEADER_SIZE = 13
VALUE_SIZE = 4

NONE = 0
CONNECT = 2
ACQUISITION = 4
LASERPOWER = 5
INTERVAL = 6
IMAGECOUNT = 9
TRIGGERCOUNT = 10

# The name of each type with one, as the client prints it.
TYPE_NAMES = {
    NONE: "TALVO_MESSAGE_NONE",
    CONNECT: "TALVO_MESSAGE_CONNECT",
    ACQUISITION: "TALVO_MESSAGE_ACQUISITION",
    LASERPOWER: "TALVO_MESSAGE_LASERPOWER",
    INTERVAL: "TALVO_MESSAGE_INTERVAL",
    IMAGECOUNT: "TALVO_MESSAGE_IMAGECOUNT",
    TRIGGERCOUNT: "TALVO_MESSAGE_TRIGGERCOUNT",
}

_HEADER = struct.Struct("<HBBH3xI")
_VALUE = struct.Struct("<i")
assert _HEADER.size == HEADER_SIZE


def message(type_, value=None, *, set_flag=None, payload=None, magic=MAGIC, length=None):
    """Wire bytes of a message.

    A value gives a 4-byte payload and, unless `set_flag` says otherwise, set
    flag 1; without one the payload is empty and the set flag 0. `payload`
    replaces the value's bytes, and `magic` and `length` override the header
    fields, to build malformed messages.
    """
    if payload is None:
        payload = b"" if value is None else _VALUE.pack(value)
    elif value is not None:
        raise ValueError("give a value or a payload, not both")
    if set_flag is None:
        set_flag = 0 if value is None else 1
    if length is None:
        length = len(payload)
    return _HEADER.pack(magic, 0, set_flag, type_, length) + payload


class Header(NamedTuple):
    magic: int
    set_flag: int
    type: int
    length: int


def parse_header(data):
    """The header fields of the first HEADER_SIZE bytes of `data`."""
    if len(data) < HEADER_SIZE:
        raise ValueError(f"a header has {HEADER_SIZE} bytes, got {len(data)}")
    magic, _, set_flag, type_, length = _HEADER.unpack_from(data)
    return Header(magic, set_flag, type_, length)


def value_of(data):
    """The value a whole message carries, or None when its payload is not 4 bytes."""
    if len(data) != HEADER_SIZE + VALUE_SIZE:
        return None
    return _VALUE.unpack_from(data, HEADER_SIZE)[0]


def split_messages(data):
    """The whole messages at the start of `data`, and the bytes after them."""
    messages = []
    while len(data) >= HEADER_SIZE:
        end = HEADER_SIZE + parse_header(data).length
        if len(data) < end:
            break
        messages.append(data[:end])
        data = data[end:]
    return messages, data


def recv_exactly(sock, n):
    """Exactly `n` bytes from `sock`; EOFError if the peer closes first."""
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return bytes(data)


def read_message(sock):
    """One whole message from `sock`: its header, then as many bytes as it says."""
    header = recv_exactly(sock, HEADER_SIZE)
    return header + recv_exactly(sock, parse_header(header).length)
