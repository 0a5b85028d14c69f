"""FTP servers for the FTP proxy tests, each on a free loopback port:
pyftpdlib serving a temporary tree in a process of its own (user "user",
password "secret", and anonymous; a long banner, so its greeting has two
lines), and a scripted server whose replies the test writes."""

import os
import socket
import subprocess
import sys
import tempfile

from qvtest import SLOW, free_port
from servers import Echo, ServerProcess, wait_listening

BANNER = "Quorvane test server " + "-" * 60  # over 75 characters: a two-line 220


class PyFtpd(ServerProcess):
    """pyftpdlib on 127.0.0.1 with the files given (name: bytes; names may
    hold folders)."""

    def __init__(self, files=None):
        self.root = tempfile.mkdtemp(prefix="qv-ftpd-")
        self.tree = os.path.join(self.root, "tree")
        os.mkdir(self.tree)
        for name, data in (files or {}).items():
            path = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.port = free_port()
        self.log = open(os.path.join(self.root, "ftpd.log"), "wb")
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.tree, str(self.port)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_listening(self.port, "pyftpdlib", self.proc)

    def path(self, name):
        return os.path.join(self.tree, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def close(self):
        super().close()
        self.log.close()


def serve(tree, port):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user("user", "secret", tree, perm="elradfmwMT")
    authorizer.add_anonymous(tree)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = BANNER
    server = FTPServer(("127.0.0.1", port), handler)
    server.max_cons = 64
    server.serve_forever()


class Scripted(Echo):
    """A control connection server that answers each client as its
    `dialogue(conn)` says; conn is the accepted socket."""

    def __init__(self, dialogue):
        self.dialogue = dialogue
        super().__init__()

    def _echo(self, c):
        c.settimeout(30 * SLOW)
        try:
            self.dialogue(c)
        except OSError:
            pass


def commands(c, answers):
    """A scripted dialogue: greets, then answers each command line with
    answers[WORD](c) for the words given (True ends the dialogue), 331 to
    USER and 200 to anything else, until the client leaves."""
    c.sendall(b"220 scripted\r\n")
    while True:
        line = read_line(c)
        if not line:
            return
        word = (line.split() or [b""])[0].upper()
        if word in answers:
            if answers[word](c):
                return
        else:
            c.sendall(b"331 password\r\n" if word == b"USER" else b"200 ok\r\n")


def data_listener(test):
    """A loopback socket listening for one data connection (closed when the
    test ends) and the 227 reply that names it."""
    data = socket.socket()
    data.bind(("127.0.0.1", 0))
    data.listen(1)
    test.addCleanup(data.close)
    return data, passive_reply("127.0.0.1", data.getsockname()[1])


def passive_reply(address, port):
    return b"227 Entering Passive Mode (%s,%d,%d).\r\n" % (address.replace(".", ",").encode(), port // 256, port % 256)


def read_line(sock):
    """One line from sock, through its LF (b"" at the end)."""
    out = b""
    while not out.endswith(b"\n"):
        ch = sock.recv(1)
        if not ch:
            break
        out += ch
    return out


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]))
