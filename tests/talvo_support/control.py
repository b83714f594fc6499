"""A client of the simulator's control port."""


class Control:
    """A control connection: sends command lines and reads each reply up to
    its closing empty line."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(f"control connection closed after {self.pending!r}")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode("latin-1")

    def reply(self):
        """The lines of the next reply, without its empty line."""
        lines = []
        while (line := self.line()) != "":
            lines.append(line)
        return lines

    def command(self, line):
        self.send(line.encode("latin-1") + b"\n")
        return self.reply()
