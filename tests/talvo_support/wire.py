"""The message format on the wire, for the suites and the benchmarks.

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
they send or expect with `message()` and read replies with `read_message()`,
and write scripted TCP exchanges as pcap or pcapng captures with `TcpStream`,
`write_pcap()` and `write_pcapng()`.
"""

import datetime
import re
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


# A message line of the simulator's traffic log: time, peer, direction,
# bytes in hexadecimal, the message in words.
_LOG_MESSAGE = re.compile(r"\S+ (\S+) (in|out) +([0-9A-Fa-f ]+?) \| (.*)")


def log_messages(lines):
    """The messages of traffic log lines, in order: (direction "in" or
    "out", bytes, words); every other line is skipped."""
    found = []
    for line in lines:
        match = _LOG_MESSAGE.fullmatch(line)
        if match:
            found.append((match.group(2), bytes.fromhex(match.group(3)), match.group(4)))
    return found


def log_times(lines):
    """The messages of traffic log lines with their times, in order: (time
    in seconds since the epoch, direction "in" or "out", bytes); every other
    line is skipped."""
    found = []
    for line in lines:
        match = _LOG_MESSAGE.fullmatch(line)
        if match:
            when = datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            seconds = when.replace(tzinfo=datetime.timezone.utc).timestamp()
            found.append((seconds, match.group(2), bytes.fromhex(match.group(3))))
    return found


def whole(data):
    """Whether `data` is one whole message, as its header says."""
    return len(data) >= HEADER_SIZE and len(data) == HEADER_SIZE + parse_header(data).length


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


# Captures: scripted TCP exchanges written as pcap or pcapng files, as
# tcpdump and Wireshark write them, so that the capture reader's and the
# dissector's cases are the same bytes every run.


class Packet(NamedTuple):
    time: float  # seconds since the epoch
    frame: bytes  # the IP packet; the writer puts the link layer's header in front
    interface: int = 0  # which of a pcapng file's interfaces captured it


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _ip_bytes(address):
    import ipaddress

    return ipaddress.ip_address(address).packed


_FIN, _SYN, _RST, _PSH, _ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def _ip_packet(source, destination, tcp):
    """An IPv4 or IPv6 packet (after the addresses' family) carrying `tcp`."""
    src, dst = _ip_bytes(source), _ip_bytes(destination)
    if len(src) == 4:
        pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp)) + tcp[18:]
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, src, dst)
        return header[:10] + struct.pack("!H", _checksum(header)) + header[12:] + tcp
    pseudo = src + dst + struct.pack("!I3xB", len(tcp), 6)
    tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp)) + tcp[18:]
    return struct.pack("!IHBB16s16s", 6 << 28, len(tcp), 6, 64, src, dst) + tcp


class TcpStream:
    """One TCP connection between a client and a server, as packets.

    `send` and `reply` carry data from the client and from the server and
    move that direction's sequence numbers on; `segment` lays bytes at any
    offset of a direction's data (counted from its first data byte) without
    moving it on, for retransmitted, overlapping or missing segments. Times
    are seconds after `start`. Every method returns a list of Packets, which
    a test may reorder, repeat, drop or merge with other streams' before
    writing them out.
    """

    def __init__(self, client=("127.0.0.1", 40000), server=("127.0.0.1", 2020), start=1_700_000_000.0,
                 isn=(1000, 500_000)):
        """`isn`: the client's and the server's initial sequence numbers."""
        self.client = client
        self.server = server
        self.start = start
        self._isn = {False: isn[0], True: isn[1]}  # by "from the server"
        self._next = {False: 0, True: 0}  # data bytes sent so far each way

    def _packet(self, from_server, seq, flags, data, t):
        source, destination = (self.server, self.client) if from_server else (self.client, self.server)
        ack = 0 if flags == _SYN else self._isn[not from_server] + 1 + self._next[not from_server]
        tcp = struct.pack("!HHIIBBHHH", source[1], destination[1], seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                          5 << 4, flags, 65535, 0, 0) + bytes(data)
        return Packet(self.start + t, _ip_packet(source[0], destination[0], tcp))

    def _data(self, from_server, data, t, cuts):
        edges = [0, *sorted(c for c in cuts if 0 < c < len(data)), len(data)]
        packets = [self.segment(from_server, self._next[from_server] + a, data[a:b], t)
                   for a, b in zip(edges, edges[1:])]
        self._next[from_server] += len(data)
        return packets

    def open(self, t=0.0):
        """The three-way handshake."""
        return [self._packet(False, self._isn[False], _SYN, b"", t),
                self._packet(True, self._isn[True], _SYN | _ACK, b"", t),
                self._packet(False, self._isn[False] + 1, _ACK, b"", t)]

    def send(self, data, t=0.0, cuts=()):
        """Client to server: `data` in one segment, or cut at the offsets `cuts`."""
        return self._data(False, data, t, cuts)

    def reply(self, data, t=0.0, cuts=()):
        """Server to client: `data` in one segment, or cut at the offsets `cuts`."""
        return self._data(True, data, t, cuts)

    def segment(self, from_server, offset, data, t=0.0):
        """One data segment at `offset` of that direction's data."""
        return self._packet(from_server, self._isn[from_server] + 1 + offset, _PSH | _ACK, data, t)

    def close(self, t=0.0):
        """A FIN each way, the client's first."""
        return [self._packet(s, self._isn[s] + 1 + self._next[s], _FIN | _ACK, b"", t) for s in (False, True)]

    def reset(self, t=0.0, from_server=False):
        """A reset from one side."""
        return [self._packet(from_server, self._isn[from_server] + 1 + self._next[from_server], _RST | _ACK,
                             b"", t)]


# Link types: their number in the file, and the header before the IP packet.
def _link_header(linktype, ip):
    family6 = ip[0] >> 4 == 6
    if linktype == "ethernet":
        return struct.pack("!6s6sH", b"\0" * 6, b"\0" * 6, 0x86DD if family6 else 0x0800)
    if linktype == "raw":
        return b""
    if linktype == "sll":
        return struct.pack("!HHH8sH", 0, 772, 6, b"\0" * 8, 0x86DD if family6 else 0x0800)
    if linktype == "sll2":
        return struct.pack("!HHIHBB8s", 0x86DD if family6 else 0x0800, 0, 1, 772, 0, 6, b"\0" * 8)
    if linktype == "null":
        return struct.pack("<I", 24 if family6 else 2)  # AF_INET6 as BSD numbers it, AF_INET
    raise ValueError(f"unknown link type {linktype!r}")


LINKTYPES = {"null": 0, "ethernet": 1, "raw": 101, "sll": 113, "sll2": 276}


def _frames(packets, linktype):
    for p in packets:
        yield p.time, _link_header(linktype, p.frame) + p.frame


def with_interface(packets, interface):
    """`packets` as captured by interface `interface` of a pcapng file."""
    return [p._replace(interface=interface) for p in packets]


def write_pcap(path, packets, linktype="ethernet", *, nanoseconds=False, big_endian=False, snaplen=262144):
    """A pcap file of `packets` in the given order. Frames longer than
    `snaplen` are cut there, as a capture with a small snapshot length is."""
    order = ">" if big_endian else "<"
    magic = 0xA1B23C4D if nanoseconds else 0xA1B2C3D4
    scale = 1_000_000_000 if nanoseconds else 1_000_000
    out = [struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, snaplen, LINKTYPES[linktype])]
    for time, frame in _frames(packets, linktype):
        ticks = round(time * scale)
        kept = frame[:snaplen]
        out.append(struct.pack(order + "IIII", ticks // scale, ticks % scale, len(kept), len(frame)) + kept)
    with open(path, "wb") as f:
        f.write(b"".join(out))


def _pcapng_block(type_, body):
    body += b"\0" * (-len(body) % 4)
    length = 12 + len(body)
    return struct.pack("<II", type_, length) + body + struct.pack("<I", length)


def write_pcapng(path, packets, linktype="ethernet", *, snaplen=262144):
    """A pcapng file of `packets`: one section, an interface with
    microsecond timestamps per link type (`linktype` may list several: a
    packet's `interface` picks one), an enhanced packet block per packet."""
    linktypes = [linktype] if isinstance(linktype, str) else list(linktype)
    out = [_pcapng_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))]
    out += [_pcapng_block(1, struct.pack("<HHI", LINKTYPES[t], 0, snaplen)) for t in linktypes]
    for p in packets:
        frame = _link_header(linktypes[p.interface], p.frame) + p.frame
        ticks = round(p.time * 1_000_000)
        kept = frame[:snaplen]
        out.append(_pcapng_block(6, struct.pack("<IIIII", p.interface, ticks >> 32, ticks & 0xFFFFFFFF,
                                                len(kept), len(frame)) + kept))
    with open(path, "wb") as f:
        f.write(b"".join(out))
