"""The running gateway: listening sockets, admission of clients, the
connection ceiling, the slots of clients that never identify themselves and
the orderly stop."""

import os
import socket
import subprocess
import time
import unittest

from qvtest import SLOW, GatewayTest, closed_by_peer, connect, free_port, raise_fd_limit
from servers import ALL_HOURS, config, group, record
from socks_support import UdpEcho, greet, portmap_rule, read_reply, request, socks_user, udp_socket
from test_http_proxy import curl


def system(**keys):
    return ("System", sorted(keys.items()))


class ListeningSockets(GatewayTest):
    def test_every_service_port_gets_its_line_and_a_busy_one_fails_alone(self):
        http1, http2, socks = free_port(), free_port(), free_port()
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        taken = busy.getsockname()[1]
        g = self.gateway([system(HttpPort="%d; %d; %d; " % (http1, taken, http2),
                                 EnableSocks5=1, Socks5Port=socks)])
        for name, port, outcome in (("HTTP", http1, "Ok"), ("HTTP", taken, "Error!"),
                                    ("HTTP", http2, "Ok"), ("SOCKS5", socks, "Ok")):
            line = "Открытие сокета '%s', порт=%d; - %s" % (name, port, outcome)
            g.wait_line(lambda l, line=line: l == line)
        g.wait_port(http1)
        g.wait_port(http2)
        g.wait_port(socks)
        self.assertEqual(g.stop(), 0)

    def test_every_service_port_queues_a_burst_of_clients(self):
        # A queue of 10 dropped the connects of a burst of clients, each of
        # which then waited a second for its retry.
        ports = {name: free_port() for name in ("HTTP", "FTP", "SMTP", "POP3", "SOCKS5", "mapping")}
        g = self.gateway([system(HttpPort="%d; " % ports["HTTP"], EnableFtp=1, FtpPort=ports["FTP"], EnablePost=1,
                                 SmtpPort=ports["SMTP"], Pop3Port=ports["POP3"], EnableSocks5=1,
                                 Socks5Port=ports["SOCKS5"]),
                          ("PortMapping", [("Burst", portmap_rule(ports["mapping"], free_port()))])])
        for name, port in ports.items():
            g.wait_port(port)
            # For a listening socket, ss shows its queue's length as Send-Q.
            out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True,
                                 check=True).stdout.split()
            self.assertGreaterEqual(int(out[2]), 128, (name, out))
        self.assertEqual(g.stop(), 0)

    def test_the_list_ends_at_the_first_item_that_is_not_a_port(self):
        first, after = free_port(), free_port()
        g = self.gateway([system(HttpPort="%d; abc; %d; " % (first, after), FtpPort=0, EnableFtp=1)])
        g.wait_line(lambda l: l.endswith("порт=%d; - Ok" % first))
        time.sleep(1 * SLOW)
        self.assertFalse(any(str(after) in l or "FTP" in l for l in g.seen + list(g.lines.queue)))
        self.assertEqual(g.stop(), 0)


class SingleCopy(GatewayTest):
    def test_a_copy_sharing_the_configuration_from_another_runtime_folder_is_refused(self):
        # As when root and an administrator each start one: the runtime
        # folders differ, Quorvane.ini and its tickets do not.
        port = free_port()
        g = self.gateway([system(HttpPort=port)])
        g.wait_port(port)
        env = dict(g.env, QUORVANE_RUNTIME_DIR=g.runtime + "-other")
        second = subprocess.run([g.proc.args[0]], env=env, capture_output=True, timeout=30 * SLOW)
        self.assertEqual(second.returncode, 1)
        self.assertIn("Программа уже запущена", second.stderr.decode("utf-8"))
        self.assertIsNone(g.proc.poll())
        self.assertEqual(g.stop(), 0)


class TicketsAtTheStop(GatewayTest):
    def test_a_stop_whose_tickets_cannot_be_saved_exits_1(self):
        port = free_port()
        ticket = "1; 46000; 46000; 0; 1000; 0; 0; 0; 0; 2000; 0; 0; 0;"
        g = self.gateway([system(HttpPort=port),
                          ("Groups", [("00000000", group())]),
                          ("Users", [("ivan", record({0: "Ivan", 1: "pw", 10: ALL_HOURS, 13: 0, 26: 1,
                                                      29: 1, 30: 1}))]),
                          ("Tickets", [("ivan", ticket)])])
        g.wait_port(port)
        # Quorvane.ini can no longer be replaced.
        ini = os.path.join(g.home, "Quorvane.ini")
        os.rename(ini, ini + ".saved")
        os.mkdir(ini)
        self.assertEqual(g.stop(), 1)
        self.assertIn("Quorvane.ini", g.proc.stderr.read().decode("utf-8", "replace"))


class Admission(GatewayTest):
    def test_clients_outside_the_ranges_or_interfaces_are_closed_with_nothing_sent(self):
        port = free_port()
        g = self.gateway([system(HttpPort=port, UsersAddrs="127.0.0.1-127.0.0.1; ")])
        g.wait_port(port)
        inside = connect(port)
        outside = connect(port, source="127.0.0.2")
        self.assertTrue(closed_by_peer(outside, 5 * SLOW))
        self.assertFalse(closed_by_peer(inside, 1 * SLOW))
        inside.close()
        outside.close()
        self.assertEqual(g.stop(), 0)

    def test_a_client_arriving_on_an_address_that_is_no_intranet_interface_is_closed(self):
        port = free_port()
        g = self.gateway([system(HttpPort=port, InInterface="127.0.0.1")])
        g.wait_port(port)
        listed = connect(port, host="127.0.0.1")
        other = connect(port, host="127.0.0.2")
        self.assertTrue(closed_by_peer(other, 5 * SLOW))
        self.assertFalse(closed_by_peer(listed, 1 * SLOW))
        listed.close()
        other.close()
        self.assertEqual(g.stop(), 0)


def sink():
    """A listening socket that never accepts: connections to it stay open, idle."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


class Ceiling(GatewayTest):
    def test_the_501st_client_waits_until_one_of_500_closes(self):
        raise_fd_limit()
        port, mapped = free_port(), free_port()
        target = sink()
        self.addCleanup(target.close)
        # The 500 go through a TCP mapping, so each has identified itself and
        # keeps its slot. The 501st comes from an address the ranges refuse,
        # so the moment it is accepted shows as a close.
        sections = config(port, [("ivan", socks_user("Ivan", "secret"))], UsersAddrs="127.0.0.1-127.0.0.1; ")
        sections.append(("PortMapping", [("Hold", portmap_rule(mapped, target.getsockname()[1], user="ivan"))]))
        g = self.gateway(sections)
        g.wait_port(port)
        g.wait_line(lambda l: "'Hold'" in l and l.endswith("Ok"))
        held = [connect(mapped) for _ in range(500)]
        self.addCleanup(lambda: [s.close() for s in held])
        # Every one of them was accepted and is held open.
        time.sleep(2 * SLOW)
        late = connect(port, source="127.0.0.2")
        self.assertFalse(closed_by_peer(late, 2 * SLOW), "accepted beyond the ceiling")
        print("peak RSS with 500 connections: %d KiB" % g.peak_rss_kb())
        held.pop().close()
        self.assertTrue(closed_by_peer(late, 10 * SLOW), "not accepted after one closed")
        late.close()
        self.assertEqual(g.stop(timeout=30 * SLOW), 0)


class Identification(GatewayTest):
    """Clients that never say who they are: the time limit, and the slots
    when every one is taken."""

    def start(self, env=None, rules=()):
        raise_fd_limit()
        self.http, self.socks, self.ftp = free_port(), free_port(), free_port()
        sections = config(self.http, [("ivan", socks_user("Ivan", "secret")),
                                      ("127.0.0.1", socks_user("Office", by_address=True))],
                          EnableSocks5=1, Socks5Port=self.socks, EnableFtp=1, FtpPort=self.ftp)
        if rules:
            sections.append(("PortMapping", list(rules)))
        g = self.gateway(sections, env=env)
        for port in (self.http, self.socks, self.ftp):
            g.wait_port(port)
        return g

    def answered(self, source="127.0.0.3"):
        """The status line of a page of the gateway's own site fetched from source."""
        return curl(self.http, "http://quorvane/", "--max-time", str(40 * SLOW), source=source)[0]

    def test_a_client_that_never_identifies_itself_is_closed_after_the_limit(self):
        quiet, echoed = free_port(), free_port()
        silent_target = udp_socket()  # never answers
        self.addCleanup(silent_target.close)
        echo = UdpEcho()
        self.addCleanup(echo.close)
        self.start(env={"QUORVANE_IDENTIFY_SECONDS": "2"},
                   rules=[("Quiet", portmap_rule(quiet, silent_target.getsockname()[1], udp=True, user="ivan")),
                          ("Echo", portmap_rule(echoed, echo.port, udp=True, user="ivan"))])
        target = sink()
        self.addCleanup(target.close)
        silent_http = connect(self.http)
        silent_socks = connect(self.socks)
        greeted_socks = connect(self.socks)
        greet(greeted_socks)
        greeted_ftp = connect(self.ftp)
        self.assertTrue(greeted_ftp.recv(100).startswith(b"220"))
        relaying = connect(self.socks)
        greet(relaying)
        request(relaying, 1, "127.0.0.1", target.getsockname()[1])
        read_reply(relaying)
        waiting = [silent_http, silent_socks, greeted_socks, greeted_ftp]
        for s in waiting + [relaying]:
            self.addCleanup(s.close)
        self.assertFalse(closed_by_peer(silent_http, 1), "closed before the limit")
        for s in waiting:
            self.assertTrue(closed_by_peer(s, 10 * SLOW), s)
        # Past the limit: a client that made its request keeps its connection.
        self.assertFalse(closed_by_peer(relaying, 1))

        # UDP flows kept busy: one whose destination never answers is closed
        # at the limit (its next datagram opens a new flow, from a new port
        # of the gateway); an answered one lives on.
        u, v = udp_socket(), udp_socket()
        self.addCleanup(u.close)
        self.addCleanup(v.close)
        silent_target.setblocking(False)
        flows = set()
        end = time.time() + 6 * SLOW
        while time.time() < end:
            u.sendto(b"ping", ("127.0.0.1", quiet))
            v.sendto(b"ping", ("127.0.0.1", echoed))
            self.assertEqual(v.recv(100), b"ping")
            time.sleep(0.25)
            try:
                while True:
                    flows.add(silent_target.recvfrom(100)[1])
            except BlockingIOError:
                pass
        self.assertGreaterEqual(len(flows), 2, flows)
        self.assertEqual(len(set(echo.senders)), 1, set(echo.senders))

    def test_one_address_holding_every_slot_silently_cannot_keep_others_out(self):
        self.start()
        for port in (self.socks, self.ftp):
            hog = [connect(port, source="127.0.0.2") for _ in range(500)]
            try:
                self.assertEqual(self.answered(), b"HTTP/1.0 200 OK", port)
            finally:
                for s in hog:
                    s.close()
            time.sleep(1 * SLOW)  # the slots come back


class OrderlyStop(GatewayTest):
    def test_sigterm_with_idle_and_stubborn_clients_stops_in_time(self):
        raise_fd_limit()
        port = free_port()
        g = self.gateway([system(HttpPort=port)])
        g.wait_port(port)
        idle = [connect(port) for _ in range(100)]
        self.addCleanup(lambda: [s.close() for s in idle])
        # One sends 1 MB and never reads, one connects and sends nothing.
        flood = connect(port)
        flood.setblocking(False)
        sent = 0
        try:
            while sent < 1 << 20:
                sent += flood.send(b"x" * 65536)
        except BlockingIOError:
            pass
        self.addCleanup(flood.close)
        silent = connect(port)
        self.addCleanup(silent.close)
        time.sleep(1 * SLOW)

        # A second copy meanwhile is refused and leaves the first alone.
        second = subprocess.run([g.proc.args[0]], env=g.env, capture_output=True, timeout=30 * SLOW)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("Программа уже запущена", second.stderr.decode("utf-8"))
        self.assertIsNone(g.proc.poll())
        connect(port).close()

        start = time.time()
        self.assertEqual(g.stop(timeout=10), 0)
        print("stopped with 102 clients in %.2f s" % (time.time() - start))
        for s in idle + [silent]:
            self.assertTrue(closed_by_peer(s, 1))


if __name__ == "__main__":
    unittest.main()
