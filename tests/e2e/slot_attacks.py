"""Clients that try to take every connection slot of a running gateway, and
an office user asking a page of the gateway's own site every second
meanwhile. Shared by the tests of the ceiling and bench/slots."""

import selectors
import socket
import threading
import time

# Addresses of one machine (a second card, Wi-Fi and cable, an alias).
FIRST, SECOND, THIRD = "127.0.0.2", "127.0.0.4", "127.0.0.5"
# The office user asking a page every second.
USER = "127.0.0.3"


def forged_source(k):
    """The k-th of the many source addresses of forged datagrams."""
    return "127.0.%d.%d" % (1 + k // 250, 1 + k % 250)


def forged_range(n):
    return forged_source(0), forged_source(n - 1)


class Trickle:
    """A slow origin: every connection gets one byte each 0.3 s, for ever."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        clients = []
        next_byte = time.monotonic()
        while not self.stopped.is_set():
            try:
                while True:
                    clients.append(self.sock.accept()[0])
            except (BlockingIOError, OSError):
                pass
            if time.monotonic() >= next_byte:
                next_byte += 0.3
                alive = []
                for c in clients:
                    try:
                        c.send(b".", socket.MSG_DONTWAIT)
                        alive.append(c)
                    except OSError:
                        c.close()
                clients = alive
            time.sleep(0.02)
        for c in clients:
            c.close()

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


class Side:
    """`want` TCP connections from `source` to `port`, each opened again as
    soon as the gateway closes it; what arrives is read and dropped. An
    attacker wants more than it can get and keeps asking."""

    def __init__(self, port, source, want, greeting=b""):
        self.port, self.source, self.want, self.greeting = port, source, want, greeting
        self.held = 0
        self.lost = 0  # closed by the gateway
        self.cut = 0  # of those, closed after data came: a download cut, not a refused connect
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        s = socket.socket()
        s.bind((self.source, 0))
        s.setblocking(False)
        try:
            s.connect((("127.0.0.1", self.port)))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return None
        if self.greeting:
            try:
                s.send(self.greeting)
            except OSError:
                pass
        return s

    def _run(self):
        sel = selectors.DefaultSelector()
        open_ = set()
        fed = set()  # the sockets that got data
        while not self.stopped.is_set():
            # Re-made at once, a burst at a time so closures are seen too.
            for _ in range(min(64, self.want - len(open_))):
                s = self._open()
                if s is None:
                    break
                open_.add(s)
                sel.register(s, selectors.EVENT_READ)
            self.held = len(open_)
            for key, _ in sel.select(0.05):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    fed.add(s)
                else:
                    sel.unregister(s)
                    s.close()
                    open_.discard(s)
                    self.lost += 1
                    if s in fed:
                        fed.discard(s)
                        self.cut += 1
        for s in open_:
            s.close()
        sel.close()

    def close(self):
        self.stopped.set()
        self.thread.join()


class Flows:
    """Datagrams from n source addresses to a UDP mapping, each source
    sending one every `period` seconds (its flow made again when the gateway
    ends it)."""

    def __init__(self, port, n, period=3.0):
        self.port, self.period = port, period
        self.socks = []
        for k in range(n):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((forged_source(k), 0))
            u.setblocking(False)
            self.socks.append(u)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        # Spread over the period, as many hosts would send: a burst of them
        # all would overflow the rule socket's buffer.
        batch = 10
        pause = self.period * batch / len(self.socks)
        while not self.stopped.is_set():
            for i in range(0, len(self.socks), batch):
                start = time.monotonic()
                for u in self.socks[i:i + batch]:
                    try:
                        u.sendto(b"hello", ("127.0.0.1", self.port))
                    except OSError:
                        pass
                if self.stopped.wait(max(0.0, pause - (time.monotonic() - start))):
                    return

    def close(self):
        self.stopped.set()
        self.thread.join()
        for u in self.socks:
            u.close()


def ask_page(http_port, source, limit):
    """Seconds until the gateway's own page answered, or None past limit."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", http_port), timeout=limit, source_address=(source, 0)) as s:
            s.sendall(b"GET http://quorvane/ HTTP/1.0\r\nHost: quorvane\r\n\r\n")
            head = b""
            while b"\r\n" not in head:
                s.settimeout(max(0.01, limit - (time.monotonic() - start)))
                chunk = s.recv(4096)
                if not chunk:
                    return None
                head += chunk
            if not head.startswith(b"HTTP/1.0 200"):
                return None
    except OSError:
        return None
    elapsed = time.monotonic() - start
    return elapsed if elapsed <= limit else None


def ask_every_second(http_port, seconds, limit=3.0, source=USER):
    """One page asked at the start of each second, each on its own: the
    seconds each took, None for those not answered within limit."""
    times = [None] * seconds
    threads = []

    def one(i):
        times[i] = ask_page(http_port, source, limit)

    start = time.monotonic()
    for i in range(seconds):
        time.sleep(max(0.0, start + i - time.monotonic()))
        t = threading.Thread(target=one, args=(i,), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    return times


def wait_held(sides, total, timeout):
    """Until the sides hold `total` connections between them (accepted or
    waiting in the backlog), or timeout."""
    end = time.monotonic() + timeout
    while sum(s.held for s in sides) < total and time.monotonic() < end:
        time.sleep(0.1)


# The shapes of attack: (name, sides). A side is (kind, source, how many):
# "silent" SOCKS5 clients that never send a byte, "download"s of the slow
# origin through a TCP mapping, "flows" from that many source addresses.
# Flows outlive their shape until the identification limit: the shape that
# needs the gateway to hold none comes before the others with flows.
ATTACKS = [
    ("250 silent SOCKS5 from each of two addresses", [("silent", FIRST, 250), ("silent", SECOND, 250)]),
    ("250 + 250 slow downloads from two addresses", [("download", FIRST, 250), ("download", SECOND, 250)]),
    ("250 silent beside another user's 250 downloads", [("download", SECOND, 250), ("silent", FIRST, 250)]),
    ("three addresses at 167 each", [("silent", FIRST, 167), ("silent", SECOND, 167), ("silent", THIRD, 167)]),
    ("a NAT address's 300 downloads, 200 silent newcomers of another",
     [("download", SECOND, 300), ("silent", FIRST, 200)]),
    ("datagrams from 520 sources beside two addresses' 250 + 250 downloads",
     [("download", FIRST, 250), ("download", SECOND, 250), ("flows", None, 520)]),
    ("datagrams from 520 sources to a UDP mapping", [("flows", None, 520)]),
]


class Attack:
    """One shape of attack run against a gateway's SOCKS5 port, a TCP mapping
    to a Trickle and a UDP mapping open to the forged range."""

    def __init__(self, sides, socks_port, download_port, udp_port):
        self.sides = []
        self.downloads = []
        for kind, source, n in sides:
            if kind == "silent":
                self.sides.append(Side(socks_port, source, n))
            elif kind == "download":
                self.sides.append(Side(download_port, source, n))
                self.downloads.append(self.sides[-1])
            else:
                self.sides.append(Flows(udp_port, n))
        # Only downloads and datagrams: nobody but the office user takes a
        # download's slot, one at each of its requests at most.
        self.only_downloads = bool(self.downloads) and all(kind != "silent" for kind, _, _ in sides)

    def downloads_cut(self):
        """Downloads closed by the gateway after data came, so far."""
        return sum(s.cut for s in self.downloads)

    def settle(self, timeout):
        tcp = [s for s in self.sides if isinstance(s, Side)]
        wait_held(tcp, min(500, sum(s.want for s in tcp)), timeout)
        # The slots fill; each source has sent once.
        time.sleep(1.0 + max([s.period for s in self.sides if isinstance(s, Flows)], default=0))

    def close(self):
        for s in self.sides:
            s.close()
