"""TCP and UDP port mappings with real clients: curl through a TCP mapping to
nginx, UDP datagrams through a mapping to an echo server, the rule's user or
the client address's user charged and logged, source ranges, the idle end
of a UDP flow, and rights that refuse."""

import hashlib
import os
import subprocess
import time

from qvtest import SLOW, GatewayTest, free_port
from servers import Origin, config
from socks_support import NO_HOURS, UdpEcho, portmap_rule, silent, socks_user, udp_socket

SMALL = os.urandom(1024)
USERS = [("ivan", socks_user("Ivan", "secret")),
         ("127.0.0.2", socks_user("Office", by_address=True)),
         ("petr", socks_user("Petr", "secret", no_portmap=True)),
         ("anna", socks_user("Anna", "secret", hours=NO_HOURS))]


def curl(port, path, source="127.0.0.1"):
    out = subprocess.run(["curl", "-s", "-S", "--noproxy", "*", "--interface", source, "-o", "-",
                          "http://127.0.0.1:%d/%s" % (port, path)],
                         capture_output=True, timeout=120 * SLOW)
    return out.returncode, out.stdout


class PortMapTest(GatewayTest):
    def start(self, rules, files=None):
        """rules: {name: (listen port, rule text)}; the origin and the echo
        server are self.origin and self.echo."""
        sections = config(free_port(), USERS)
        sections.append(("PortMapping", [(name, text) for name, (_, text) in rules.items()]))
        self.g = self.gateway(sections)
        for name in rules:
            self.g.wait_line(lambda l, name=name: "'%s'" % name in l and l.endswith("Ok"))

    def origin(self, files):
        self.origin = Origin(files)
        self.addCleanup(self.origin.close)
        return self.origin.port

    def udp_echo(self):
        self.echo = UdpEcho(stranger="127.0.0.3")
        self.addCleanup(self.echo.close)
        return self.echo.port

    def log_lines(self, kind):
        self.g.wait_line(lambda l: l.startswith(kind + ", "))
        return [l.split(", ") for l in self.g.seen if l.startswith(kind + ", ")]


class TcpMapping(PortMapTest):
    def test_the_rules_user_is_charged_and_logged_and_a_download_is_byte_exact(self):
        big = os.urandom(20 << 20)
        dest = self.origin({"small": SMALL, "big": big})
        port = free_port()
        self.start({"Web": (port, portmap_rule(port, dest, user="ivan"))})
        self.assertEqual(curl(port, "small"), (0, SMALL))
        self.assertEqual(curl(port, "small", source="127.0.0.2"), (0, SMALL))
        fields = self.log_lines("Web")[0]
        self.assertEqual(fields[1:4], ["Ivan", "ivan", "127.0.0.1"])
        self.assertEqual(fields[-1], "127.0.0.1")
        self.assertGreater(int(fields[8]), 1024)
        code, body = curl(port, "big")
        self.assertEqual(code, 0)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(big).digest())

    def test_source_range_address_user_and_rights(self):
        dest = self.origin({"small": SMALL})
        ranged, by_address, refused, off_hours = free_port(), free_port(), free_port(), free_port()
        self.start({"Ranged": (ranged, portmap_rule(ranged, dest, user="ivan", source_type=2,
                                                    source_from="127.0.0.2", source_to="127.0.0.3")),
                    "ByAddress": (by_address, portmap_rule(by_address, dest)),
                    "Refused": (refused, portmap_rule(refused, dest, user="petr")),
                    "OffHours": (off_hours, portmap_rule(off_hours, dest, user="anna"))})
        for port, source, admitted in ((ranged, "127.0.0.1", False), (ranged, "127.0.0.2", True),
                                       (by_address, "127.0.0.1", False), (by_address, "127.0.0.2", True),
                                       (refused, "127.0.0.2", False), (off_hours, "127.0.0.1", False)):
            with self.subTest(port=port, source=source):
                code, body = curl(port, "small", source)
                self.assertEqual((code == 0, body == SMALL), (admitted, admitted))
        logins = [f[2] for f in self.log_lines("ByAddress")]
        self.assertEqual(logins, ["127.0.0.2"])


class UdpMapping(PortMapTest):
    def test_datagrams_and_answers_the_idle_end_and_a_new_flow(self):
        dest = self.udp_echo()
        port = free_port()
        self.start({"Echo": (port, portmap_rule(port, dest, udp=True, user="ivan"))})
        u = udp_socket()
        self.addCleanup(u.close)
        for data in (b"ping", b"", os.urandom(60000)):
            u.sendto(data, ("127.0.0.1", port))
            # The stranger's copy is dropped; the answer leaves from the mapped port.
            answer, sender = u.recvfrom(65536)
            self.assertEqual((answer, sender), (data, ("127.0.0.1", port)))
        self.assertTrue(silent(u, 0.5 * SLOW))
        # One flow per client address and port: a second port gets its own.
        u2 = udp_socket()
        self.addCleanup(u2.close)
        u2.sendto(b"second", ("127.0.0.1", port))
        self.assertEqual(u2.recvfrom(65536)[0], b"second")
        self.assertEqual(len(set(self.echo.senders)), 2)
        # After 8 idle seconds both flows end with their log lines ...
        lines = None
        end = time.time() + 20 * SLOW
        while time.time() < end:
            try:
                self.g.wait_line(lambda l: False, timeout=0.5)
            except AssertionError:
                pass
            lines = [l.split(", ") for l in self.g.seen if l.startswith("Echo, ")]
            if len(lines) >= 2:
                break
        self.assertEqual(len(lines), 2)
        self.assertEqual(sorted(int(f[9]) for f in lines), [6, 4 + 60000])  # bytes sent
        self.assertTrue(all(f[2] == "ivan" for f in lines))
        # ... and the next datagram starts a new one, from a new gateway port.
        u.sendto(b"again", ("127.0.0.1", port))
        self.assertEqual(u.recvfrom(65536)[0], b"again")
        self.assertEqual(len(set(self.echo.senders)), 3)

    def test_a_client_outside_the_range_or_without_a_user_gets_nothing(self):
        dest = self.udp_echo()
        ranged, by_address = free_port(), free_port()
        self.start({"Ranged": (ranged, portmap_rule(ranged, dest, udp=True, user="ivan", source_type=2,
                                                    source_from="127.0.0.2", source_to="127.0.0.2")),
                    "ByAddress": (by_address, portmap_rule(by_address, dest, udp=True))})
        for port, source, admitted in ((ranged, "127.0.0.1", False), (ranged, "127.0.0.2", True),
                                       (by_address, "127.0.0.1", False), (by_address, "127.0.0.2", True)):
            with self.subTest(port=port, source=source):
                u = udp_socket(source)
                self.addCleanup(u.close)
                u.sendto(b"hello", ("127.0.0.1", port))
                self.assertEqual(not silent(u, 2 * SLOW), admitted)
        self.assertEqual(self.g.stop(), 0)
