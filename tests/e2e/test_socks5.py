"""The SOCKS5 server with real clients: curl through --socks5 and
--socks5-hostname to nginx, Python clients for BIND and UDP ASSOCIATE,
malformed requests, and the rights and limits that refuse a user."""

import datetime
import hashlib
import os
import socket
import subprocess
import time

from qvtest import SLOW, GatewayTest, closed_by_peer, connect, free_port
from servers import ALL_HOURS, Origin, config, record
from socks_support import (NO_HOURS, UdpEcho, greet, parse_udp, read_reply, recv_exact, request, silent,
                           socks_user, udp_header, udp_socket)
from test_logs import day_name, log_lines

SMALL = os.urandom(1024)


def curl(proxy, url, *extra, env=None):
    """curl through a SOCKS5 proxy URL; (exit code, body). env: variables
    (the locale) to run curl with."""
    out = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-x", proxy, "-o", "-", url] + list(extra),
                         capture_output=True, timeout=120 * SLOW, env=dict(os.environ, **env) if env else None)
    return out.returncode, out.stdout


class Socks5Test(GatewayTest):
    def start(self, users, origin_files=None, extra=()):
        self.http_port, self.port = free_port(), free_port()
        self.origin = Origin(origin_files or {"small": SMALL})
        self.addCleanup(self.origin.close)
        self.g = self.gateway(config(self.http_port, users, EnableSocks5=1, Socks5Port=self.port) + list(extra))
        self.g.wait_port(self.port)

    def login_proxy(self, login="ivan", password="secret", hostname=False):
        return "socks5%s://%s:%s@127.0.0.1:%d" % ("h" if hostname else "", login, password, self.port)

    def socks(self, login="ivan", password="secret"):
        s = connect(self.port, timeout=10 * SLOW)
        self.addCleanup(s.close)
        greet(s, login, password)
        return s

    def associate(self):
        """A UDP association of ivan's: its TCP connection, the client's UDP
        socket and the relay's address."""
        s = self.socks()
        u = udp_socket()
        self.addCleanup(u.close)
        request(s, 3, "0.0.0.0", 0)
        return s, u, read_reply(s)

    def log_line(self, kind, login, url):
        return self.g.wait_line(lambda l: l.startswith("%s, " % kind) and (", %s, " % login) in l
                                and l.endswith(", " + url))


class Connect(Socks5Test):
    def test_curl_with_a_login_by_address_and_by_name_and_the_log_lines(self):
        self.start([("ivan", socks_user("Ivan", "secret"))])
        url = self.origin.url("small")
        self.assertEqual(curl(self.login_proxy(), url), (0, SMALL))
        # The gateway resolves the name itself.
        self.assertEqual(curl(self.login_proxy(hostname=True), self.origin.url("small", host="localhost")),
                         (0, SMALL))
        line = self.log_line("Socks5", "ivan", "127.0.0.1")
        fields = line.split(", ")
        self.assertEqual(fields[1:4], ["Ivan", "ivan", "127.0.0.1"])
        self.assertGreater(int(fields[8]), 1024)  # the answer, received
        self.log_line("Socks5", "ivan", "localhost")
        # A wrong password identifies nobody: closed without a reply.
        self.assertNotEqual(curl(self.login_proxy(password="wrong"), url)[0], 0)
        self.assertEqual(curl(self.login_proxy(), url), (0, SMALL))

    def test_a_cyrillic_login_sent_in_utf8(self):
        self.start([("иван", socks_user("Иван", "пароль"))])
        url = self.origin.url("small")
        proxy = "socks5://127.0.0.1:%d" % self.port
        utf8 = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}
        self.assertEqual(curl(proxy, url, "--proxy-user", "Иван:пароль", env=utf8), (0, SMALL))
        self.assertNotEqual(curl(proxy, url, "--proxy-user", "иван:парол", env=utf8)[0], 0)
        self.log_line("Socks5", "иван", "127.0.0.1")

    def test_without_a_login_the_user_of_the_client_address(self):
        self.start([("127.0.0.1", socks_user("Office", by_address=True))])
        url = self.origin.url("small")
        self.assertEqual(curl("socks5://127.0.0.1:%d" % self.port, url), (0, SMALL))
        self.assertEqual(curl("socks5h://127.0.0.1:%d" % self.port, self.origin.url("small", "localhost")),
                         (0, SMALL))
        self.log_line("Socks5", "127.0.0.1", "localhost")

    def test_a_100_mb_download_is_byte_exact(self):
        big = os.urandom(100 << 20)
        self.start([("ivan", socks_user("Ivan", "secret"))], {"big": big})
        code, body = curl(self.login_proxy(), self.origin.url("big"))
        self.assertEqual(code, 0)
        self.assertEqual(len(body), len(big))
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(big).digest())

    def test_malformed_requests_are_closed_without_a_reply_and_the_next_client_is_served(self):
        self.start([("ivan", socks_user("Ivan", "secret"))])
        cases = [
            ("IPv6", b"\x05\x01\x00\x04" + bytes(16) + b"\x00\x50"),
            ("empty name", b"\x05\x01\x00\x03\x00\x00\x50"),
            ("unknown command", b"\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50"),
        ]
        for what, message in cases:
            with self.subTest(what):
                s = self.socks()
                s.sendall(message)
                self.assertEqual(s.recv(16), b"")
        # A method selection in two pieces, then a 255-byte name, which is
        # read whole (and not found).
        s = connect(self.port, timeout=10 * SLOW)
        self.addCleanup(s.close)
        s.sendall(b"\x05")
        time.sleep(0.3)
        s.sendall(b"\x02\x00\x02")
        self.assertEqual(recv_exact(s, 2), b"\x05\x02")
        s.sendall(b"\x01\x04ivan\x06secret")
        self.assertEqual(recv_exact(s, 2), b"\x01\x00")
        request(s, 1, "n" * 255, 80)
        self.assertEqual(s.recv(16), b"")
        # A name longer than 255 bytes cannot be sent: its length byte would
        # wrap, and the rest reads as junk. Nothing hangs.
        self.assertEqual(curl(self.login_proxy(), self.origin.url("small")), (0, SMALL))


class Bind(Socks5Test):
    def test_bind_waits_for_the_named_peer_then_relays_both_ways(self):
        self.start([("ivan", socks_user("Ivan", "secret"))])
        s = self.socks()
        request(s, 2, "127.0.0.1", 0)
        host, port = read_reply(s)
        self.assertEqual(host, "127.0.0.1")
        self.assertNotEqual(port, 0)
        # Another host is turned away; the named one is taken.
        stranger = connect(port, source="127.0.0.2")
        self.addCleanup(stranger.close)
        self.assertTrue(closed_by_peer(stranger, 10 * SLOW))
        peer = connect(port)
        self.addCleanup(peer.close)
        self.assertEqual(read_reply(s), peer.getsockname())
        peer.sendall(b"from the peer")
        self.assertEqual(recv_exact(s, 13), b"from the peer")
        s.sendall(b"from the client")
        self.assertEqual(recv_exact(peer, 15), b"from the client")
        peer.close()
        self.assertTrue(closed_by_peer(s, 10 * SLOW))


class UdpAssociate(Socks5Test):
    def test_datagrams_go_to_their_target_and_answers_come_back_with_a_header(self):
        self.start([("ivan", socks_user("Ivan", "secret"))])
        echo = UdpEcho(stranger="127.0.0.2")
        self.addCleanup(echo.close)
        s, u, relay = self.associate()
        self.assertEqual(relay[0], "127.0.0.1")
        for target in ("127.0.0.1", "localhost"):
            with self.subTest(target):
                u.sendto(udp_header(target, echo.port) + b"ping " + target.encode(), relay)
                # The stranger's copy is dropped; only the target's answer comes.
                data, sender = u.recvfrom(65536)
                self.assertEqual(sender, relay)
                self.assertEqual(parse_udp(data), ("127.0.0.1", echo.port, b"ping " + target.encode()))
                self.assertTrue(silent(u, 0.5 * SLOW))
        # A datagram from another client address is dropped.
        other = udp_socket("127.0.0.2")
        self.addCleanup(other.close)
        before = len(echo.senders)
        other.sendto(udp_header("127.0.0.1", echo.port) + b"not ours", relay)
        self.assertTrue(silent(other, 1 * SLOW))
        self.assertEqual(len(echo.senders), before)
        # Malformed headers are dropped and the association goes on.
        u.sendto(b"\x00\x00\x01\x01\x7f\x00\x00\x01" + bytes(2) + b"fragment", relay)
        u.sendto(b"\x00\x00\x00\x04" + bytes(18), relay)
        u.sendto(udp_header("127.0.0.1", echo.port) + b"still", relay)
        self.assertEqual(parse_udp(u.recvfrom(65536)[0])[2], b"still")
        line_url = "127.0.0.1"
        s.close()
        self.log_line("Socks5", "ivan", line_url)


class DeniedTargets(Socks5Test):
    DENIED = ("127.0.0.2", "2130706434", "127.2", "0x7f.0.0.2", "0177.0.0.02")

    def test_a_denied_address_in_every_spelling_gets_no_reply_no_relay_and_no_datagram(self):
        self.start([("ivan", socks_user("Ivan", "secret"))],
                   extra=[("Filters", [("Global", "1; 0; 1, 127.0.0.2, 0; ")])])
        target = socket.socket()
        self.addCleanup(target.close)
        target.bind(("127.0.0.2", 0))
        target.listen(16)
        target.setblocking(False)
        tport = target.getsockname()[1]
        asks = [(1, "127.0.0.2", False)] + [(cmd, host, True) for cmd in (1, 2) for host in self.DENIED]
        for command, host, name in asks:
            with self.subTest(command=command, host=host, name=name):
                s = self.socks()
                request(s, command, host, tport, name)
                self.assertEqual(s.recv(16), b"")
        with self.assertRaises(BlockingIOError):
            target.accept()  # nobody was let through
        echo = UdpEcho(host="127.0.0.2")
        self.addCleanup(echo.close)
        s, u, relay = self.associate()
        for host in self.DENIED:
            u.sendto(udp_header(host, echo.port, name=True) + b"denied", relay)
        u.sendto(udp_header("127.0.0.2", echo.port) + b"denied", relay)
        self.assertTrue(silent(u, 1 * SLOW))
        self.assertEqual(echo.senders, [])
        # Whatever was dropped, the association and the gateway go on.
        other = UdpEcho()
        self.addCleanup(other.close)
        u.sendto(udp_header("127.0.0.1", other.port) + b"allowed", relay)
        self.assertEqual(parse_udp(u.recvfrom(65536)[0])[2], b"allowed")
        self.assertEqual(curl(self.login_proxy(), self.origin.url("small")), (0, SMALL))


class GatewayItself(Socks5Test):
    def test_the_gateways_own_service_ports_are_refused_on_each_of_its_addresses(self):
        # ivan may not use HTTP; the gateway's own address is a user of its own.
        self.start([("ivan", record({0: "Ivan", 1: "secret", 10: ALL_HOURS, 13: 0, 17: 1, 29: 1, 30: 1})),
                    ("127.0.0.1", socks_user("Gateway", by_address=True))])
        home = "http://127.0.0.1:%d/" % self.http_port
        self.assertNotEqual(curl(self.login_proxy(), home)[0], 0)
        for host in ("127.0.0.1", "0.0.0.0", "127.0.0.5", "localhost", "2130706433"):
            for port in (self.http_port, self.port):
                with self.subTest(host=host, port=port):
                    s = self.socks()
                    request(s, 1, host, port, name=True)
                    self.assertEqual(s.recv(16), b"")
        # Other ports of the machine are still reached.
        self.assertEqual(curl(self.login_proxy(), self.origin.url("small")), (0, SMALL))
        self.assertEqual(self.g.stop(), 0)
        # Nothing was served, charged or logged as the gateway's own address.
        lines = log_lines(self.g.home, day_name(datetime.date.today(), "log"))
        self.assertEqual([l for l in lines if not l.startswith("Socks5, Ivan, ivan, ")], [])


class Refusals(Socks5Test):
    def test_rights_and_limits_refuse_without_a_reply(self):
        self.start([("ivan", socks_user("Ivan", "secret", day_mb=1)),
                    ("petr", socks_user("Petr", "secret", no_socks=True)),
                    ("anna", socks_user("Anna", "secret", hours=NO_HOURS))],
                   {"small": SMALL, "two": os.urandom(2 << 20)})
        url = self.origin.url("small")
        self.assertNotEqual(curl(self.login_proxy("petr"), url)[0], 0)
        self.assertNotEqual(curl(self.login_proxy("anna"), url)[0], 0)
        # Past the day's megabyte the download is ended, and the next one refused.
        curl(self.login_proxy(), self.origin.url("two"))
        self.assertNotEqual(curl(self.login_proxy(), url)[0], 0)
        # A refused user gets nothing on a UDP association either.
        s = connect(self.port, timeout=10 * SLOW)
        self.addCleanup(s.close)
        greet(s, "petr", "secret")
        request(s, 3, "0.0.0.0", 0)
        self.assertEqual(s.recv(16), b"")
        self.assertEqual(self.g.stop(), 0)
