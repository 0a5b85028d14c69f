"""The gateway's local control channel spoken from Python: the socket in the
runtime folder named after the main window class, requests of a 40-byte head
(magic, op, a, b, c, payload length, 0) and 16-byte answers (magic, status,
value). Used to act as the tools do and as hostile clients do."""

import os
import socket
import struct

HEAD = struct.Struct("=IIQQQII")
ANSWER = struct.Struct("=IIQ")
MAGIC = 0x31435651

FIND, ALLOC, WRITE, FREE, SEND, POST = 1, 2, 3, 4, 5, 6
OK, BAD_REQUEST, NO_BLOCK, OUT_OF_RANGE, NO_ROOM, REFUSED = 0, 1, 2, 3, 4, 5

WM_CONFIGRELOAD = 0x400 + 3
WM_APPTERMINATE = 0x400 + 10


def channel_path(runtime):
    return os.path.join(runtime, "TMainFormQV")


def request(op, a=0, b=0, c=0, payload=b""):
    return HEAD.pack(MAGIC, op, a, b, c, len(payload), 0) + payload


class Channel:
    """One connection; call() returns (status, value), or None when the
    program closed the connection without an answer."""

    def __init__(self, runtime, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(channel_path(runtime))
        except OSError:
            self.sock.close()
            raise

    def call(self, op, a=0, b=0, c=0, payload=b""):
        self.sock.sendall(request(op, a, b, c, payload))
        data = b""
        while len(data) < ANSWER.size:
            try:
                chunk = self.sock.recv(ANSWER.size - len(data))
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            data += chunk
        magic, status, value = ANSWER.unpack(data)
        assert magic == MAGIC
        return status, value

    def find(self):
        return self.call(FIND)[1]

    def block(self, data):
        """A block holding data exactly; its handle."""
        status, handle = self.call(ALLOC, len(data))
        assert status == OK, status
        assert self.call(WRITE, handle, 0, 0, data) == (OK, 0)
        return handle

    def close(self):
        self.sock.close()


def running_pid(runtime):
    """The process id the channel answers with, or None when nothing answers."""
    try:
        ch = Channel(runtime, timeout=5)
    except OSError:
        return None
    try:
        answer = ch.call(FIND)
        return answer[1] if answer and answer[0] == OK else None
    finally:
        ch.close()
