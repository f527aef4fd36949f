# SPDX-License-Identifier: GPL-3.0-or-later
"""A client of Script-Fu's server in a running GIMP (the GUI tests)."""
import socket
import struct
import subprocess
import time
from typing import Optional

from .errors import SessionError
from .scheme import scheme_string


class ScriptFuServer:
    """A client of Script-Fu's server (plug-in-script-fu-server) in a running
    GIMP: a request is 'G', a 16-bit big-endian length and the Scheme text;
    the answer 'G', an error byte (0: success), a length and the result."""

    def __init__(self, port: int, host: str = "127.0.0.1"):
        self.address = (host, port)

    def start_command(self, logfile: str) -> str:
        return "(plug-in-script-fu-server RUN-NONINTERACTIVE %s %d %s)" % (
            scheme_string(self.address[0]), self.address[1], scheme_string(logfile))

    def eval(self, code: str, timeout: float = 60) -> str:
        """The result of `code`; raises SessionError when the server refuses,
        reports an error, or does not answer within `timeout` seconds."""
        text = code.encode("utf-8")
        if len(text) > 0xFFFF:
            raise ValueError("a Script-Fu request holds at most 65535 bytes")
        deadline = time.monotonic() + timeout
        try:
            with socket.create_connection(self.address, timeout=timeout) as connection:
                connection.sendall(b"G" + struct.pack(">H", len(text)) + text)
                header = receive(connection, 4, deadline)
                if header[:1] != b"G":
                    raise SessionError("Script-Fu's server sent %r" % header)
                answer = receive(connection, struct.unpack(">H", header[2:4])[0], deadline)
        except socket.timeout:
            raise SessionError("Script-Fu's server on port %d did not answer within %g s: %s" % (
                self.address[1], timeout, code[:200])) from None
        except OSError as e:
            raise SessionError("Script-Fu's server on port %d: %s" % (self.address[1], e)) from e
        result = answer.decode("utf-8", "replace")
        if header[1] != 0:
            raise SessionError("Script-Fu reported an error for %s: %s" % (code[:200], result))
        return result

    def wait(self, timeout: float, process: Optional[subprocess.Popen] = None) -> None:
        """Waits until the server answers; fails at once if `process` ends."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.eval("(+ 1 2)", timeout=5)
                return
            except SessionError as e:
                if process is not None and process.poll() is not None:
                    raise SessionError("GIMP ended (exit status %s) before Script-Fu's server "
                                       "answered" % process.returncode) from e
                if time.monotonic() > deadline:
                    raise SessionError("Script-Fu's server did not answer within %g s: %s" % (
                        timeout, e)) from e
                time.sleep(0.2)


def receive(connection: socket.socket, size: int, deadline: float) -> bytes:
    data = b""
    while len(data) < size:
        connection.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise SessionError("Script-Fu's server closed the connection")
        data += chunk
    return data


def free_port() -> int:
    """A loopback port that nobody listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


