"""CONNECT tunnels through the HTTP proxy, and clients that stop reading
never hold up the program's stop."""

import base64
import hashlib
import os
import socket
import threading
import time

from qvtest import SLOW, GatewayTest, closed_by_peer, connect, free_port, read_until_closed
from servers import Echo, Origin, config, user

ESTABLISHED = (b"HTTP/1.0 200 Connection established\r\n"
               b"Pragma: no-cach\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n")
AUTH = b"Proxy-Authorization: Basic " + base64.b64encode(b"ivan:secret") + b"\r\n"


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1)
        if not chunk:
            break
        data += chunk
    return data


class TunnelTest(GatewayTest):
    def setUp(self):
        self.port = free_port()
        self.g = self.gateway(config(self.port, [("ivan", user("Ivan", "secret"))]))
        self.g.wait_port(self.port)

    def tunnel(self, target_port):
        s = connect(self.port, timeout=30 * SLOW)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (target_port, target_port) +
                  AUTH + b"\r\n")
        self.assertEqual(read_head(s), ESTABLISHED)
        return s


class Tunnels(TunnelTest):
    def test_ten_megabytes_each_way_byte_exact(self):
        echo = Echo()
        self.addCleanup(echo.close)
        s = self.tunnel(echo.port)
        data = os.urandom(10 << 20)
        sent_at = {}

        def send():
            s.sendall(data)
            sent_at["done"] = time.time()

        sender = threading.Thread(target=send)
        sender.start()
        got = hashlib.sha256()
        count = 0
        while count < len(data):
            chunk = s.recv(1 << 20)
            self.assertTrue(chunk, "tunnel closed after %d bytes" % count)
            got.update(chunk)
            count += len(chunk)
        sender.join()
        self.assertEqual(count, len(data))
        self.assertEqual(got.hexdigest(), hashlib.sha256(data).hexdigest())
        # The echo server ends its side when ours ends; the tunnel passes that on.
        s.shutdown(socket.SHUT_WR)
        self.assertTrue(closed_by_peer(s, 10 * SLOW))
        s.close()
        self.assertEqual(self.g.stop(), 0)

    def test_every_byte_through_the_tunnel_is_counted_in_the_log(self):
        echo = Echo()
        self.addCleanup(echo.close)
        s = self.tunnel(echo.port)
        size = 3 * 65536 + 12345  # more than a pipe holds, not a whole number of blocks
        s.sendall(os.urandom(size))
        count = 0
        while count < size:
            chunk = s.recv(1 << 20)
            self.assertTrue(chunk, "tunnel closed after %d bytes" % count)
            count += len(chunk)
        s.close()
        self.assertEqual(self.g.stop(), 0)
        logs = os.path.join(self.g.home, "Logging")
        [name] = [n for n in os.listdir(logs) if n.endswith(".log")]
        with open(os.path.join(logs, name), "rb") as f:
            lines = f.read().decode("cp1251").splitlines()
        self.assertEqual(len(lines), 1, lines)
        # ..., received from the server, sent to it, the target.
        fields = lines[0].split(", ")
        self.assertEqual(fields[-3:-1], [str(size), str(size)], lines[0])

    def test_an_unreachable_target_gets_the_not_found_page_instead(self):
        closed = free_port()
        s = connect(self.port, timeout=30 * SLOW)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n" % closed + AUTH + b"\r\n")
        answer = read_until_closed(s)
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.0 404 Not Found\r\n"), answer[:100])
        self.assertNotIn(b"Connection established", answer)


class StubbornClients(TunnelTest):
    def test_a_client_that_leaves_a_stalled_tunnel_leaves_no_busy_loop(self):
        # The server neither reads nor ends; the client filled its way up,
        # left the server's bytes unread and went away.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        s = self.tunnel(listener.getsockname()[1])
        server, _ = listener.accept()
        self.addCleanup(server.close)
        server.sendall(b"a" * (128 << 10))  # long enough for the kernel pipes
        count = 0
        while count < 128 << 10:
            count += len(s.recv(1 << 16))

        def fill(sock):
            sock.setblocking(False)
            blocked_since = None
            while blocked_since is None or time.time() - blocked_since < 0.5 * SLOW:
                try:
                    sock.send(b"x" * (1 << 16))
                    blocked_since = None
                except BlockingIOError:
                    blocked_since = blocked_since or time.time()
                    time.sleep(0.02)

        fill(s)
        fill(server)
        s.close()
        time.sleep(0.5)
        # A thread spinning on its sockets would get about what a busy loop
        # beside it gets, however loaded the machine is.
        used, spin = self.g.cpu_beside_busy_loop(3)
        self.assertLess(used, max(0.5 * spin, 0.1), "the gateway used %.2f s of CPU in 3 s, a busy loop %.2f s" % (used, spin))
        self.assertEqual(self.g.stop(), 0)

    def test_clients_that_never_read_do_not_hold_up_the_stop(self):
        origin = Origin({"big.bin": os.urandom(50 << 20)})
        self.addCleanup(origin.close)
        echo = Echo()
        self.addCleanup(echo.close)

        # A request for 50 MB whose answer is never read.
        lazy = connect(self.port)
        self.addCleanup(lazy.close)
        lazy.sendall(b"GET " + origin.url("big.bin").encode() + b" HTTP/1.1\r\n" + AUTH + b"\r\n")

        # A tunnel whose client keeps sending but stops reading the echo.
        pushy = self.tunnel(echo.port)
        self.addCleanup(pushy.close)
        pushy.setblocking(False)
        block = os.urandom(1 << 16)
        blocked_since = None
        while blocked_since is None or time.time() - blocked_since < 1 * SLOW:
            try:
                pushy.send(block)
                blocked_since = None
            except BlockingIOError:
                blocked_since = blocked_since or time.time()
                time.sleep(0.05)

        start = time.time()
        self.assertEqual(self.g.stop(timeout=10), 0)
        print("stopped in %.2f s" % (time.time() - start))
        # What the gateway had queued may still come, then the end.
        lazy.settimeout(5)
        try:
            while lazy.recv(1 << 20):
                pass
        except ConnectionResetError:
            pass


class Idle(TunnelTest):
    def test_an_idle_gateway_sleeps(self):
        """No thread polls: with no client the threads wake a few times a
        second at most (the one-second work, the listener's pauses), not
        every 10 ms."""
        time.sleep(2)
        pid = self.g.proc.pid

        def switches():
            counts = {}
            for tid in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                        status = f.read()
                except FileNotFoundError:
                    continue
                counts[tid] = int(status.split("voluntary_ctxt_switches:")[1].split()[0])
            return counts

        before = switches()
        time.sleep(5)
        after = switches()
        rates = {tid: (after[tid] - before[tid]) / 5 for tid in before if tid in after}
        self.assertLess(max(rates.values()), 30, "wake-ups a second per thread: %r" % rates)
        self.assertEqual(self.g.stop(), 0)
