"""The running gateway: listening sockets, admission of clients, the
connection ceiling, the slots of clients that never identify themselves and
the orderly stop."""

import itertools
import os
import select
import socket
import subprocess
import threading
import time
import unittest

from qvtest import SLOW, GatewayTest, closed_by_peer, connect, free_port, raise_fd_limit
from servers import ALL_HOURS, config, group, record
from slot_attacks import ATTACKS, FIRST, SECOND, USER, Attack, Trickle, ask_every_second, forged_range
from socks_support import UdpEcho, greet, portmap_rule, read_reply, request, socks_user, udp_socket
from test_http_proxy import curl


# An address that holds most of the slots in the tests of the ceiling.
HOG = "127.0.0.2"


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


def closed_among(socks, settle):
    """Indices of the sockets that their peer closed within settle seconds
    (none of them is sent anything else meanwhile)."""
    time.sleep(settle)
    poll = select.poll()
    for s in socks:
        poll.register(s, select.POLLIN)
    ready = {fd for fd, _ in poll.poll(0)}
    return [i for i, s in enumerate(socks) if s.fileno() in ready and closed_by_peer(s, 1)]


class Ceiling(GatewayTest):
    def test_with_500_held_by_two_addresses_theirs_are_closed_and_a_third_takes_the_idlest(self):
        raise_fd_limit()
        port, mapped, socks = free_port(), free_port(), free_port()
        target = sink()
        self.addCleanup(target.close)
        # Half of the slots each. 250 go through a TCP mapping, so each has
        # identified itself; 250 are silent SOCKS5 clients.
        sections = config(port, [("ivan", socks_user("Ivan", "secret"))], EnableSocks5=1, Socks5Port=socks)
        sections.append(("PortMapping", [("Hold", portmap_rule(mapped, target.getsockname()[1], user="ivan"))]))
        g = self.gateway(sections)
        g.wait_port(port)
        g.wait_port(socks)
        g.wait_line(lambda l: "'Hold'" in l and l.endswith("Ok"))
        held = [connect(mapped) for _ in range(250)] + [connect(socks, source="127.0.0.4") for _ in range(250)]
        self.addCleanup(lambda: [s.close() for s in held])
        time.sleep(2 * SLOW)
        # Each holds the most: a newcomer of either is closed at once, and
        # nobody gives way to it.
        for source, to in (("127.0.0.1", mapped), ("127.0.0.4", socks)):
            own = connect(to, source=source)
            self.assertTrue(closed_by_peer(own, 5 * SLOW), source)
            own.close()
        self.assertEqual(closed_among(held, 1), [])
        print("peak RSS with 500 connections: %d KiB" % g.peak_rss_kb())
        # An address holding fewer is answered: one of them gives way.
        status = curl(port, "http://quorvane/", "--max-time", str(10 * SLOW), source="127.0.0.3")[0]
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertEqual(len(closed_among(held, 1 * SLOW)), 1)
        self.assertEqual(g.stop(timeout=30 * SLOW), 0)


class FairSlots(GatewayTest):
    """Every slot taken by a handful of addresses, or by flows from forged
    sources: another address is still answered at once, every second."""

    def start(self, rules):
        """A gateway with SOCKS5 and the mapping rules given: it, its HTTP and
        its SOCKS5 port."""
        raise_fd_limit()
        http, socks = free_port(), free_port()
        sections = config(http, [("ivan", socks_user("Ivan", "secret"))], EnableSocks5=1, Socks5Port=socks)
        sections.append(("PortMapping", rules))
        g = self.gateway(sections)
        g.wait_port(http)
        g.wait_port(socks)
        for name, _ in rules:
            g.wait_line(lambda l, name=name: "'%s'" % name in l and l.endswith("Ok"))
        return g, http, socks

    def test_another_address_is_answered_every_second_of_each_attack(self):
        slow, udp = free_port(), free_port()
        origin = Trickle()
        self.addCleanup(origin.close)
        quiet = udp_socket()  # the flows' destination never answers
        self.addCleanup(quiet.close)
        first, last = forged_range(520)
        g, http, socks = self.start([
            ("Slow", portmap_rule(slow, origin.port, user="ivan")),
            ("Datagrams", portmap_rule(udp, quiet.getsockname()[1], udp=True, user="ivan", source_type=2,
                                       source_from=first, source_to=last))])
        for name, sides in ATTACKS:
            with self.subTest(name):
                attack = Attack(sides, socks, slow, udp)
                try:
                    attack.settle(10 * SLOW)
                    cut = attack.downloads_cut()
                    times = ask_every_second(http, 6, limit=3 * SLOW)
                    cut = attack.downloads_cut() - cut
                finally:
                    attack.close()
                print("%s: answered in %s, %d downloads cut" % (
                    name, ["-" if t is None else "%.2f" % t for t in times], cut))
                self.assertNotIn(None, times)
                if attack.only_downloads:
                    # Datagrams cut none; a round-and-round would cut dozens.
                    self.assertLessEqual(cut, len(times))
                time.sleep(1 * SLOW)  # the slots come back
        self.assertEqual(g.stop(timeout=30 * SLOW), 0)

    def test_an_attacker_taking_back_the_slot_a_user_took_cuts_no_download(self):
        slow = free_port()
        origin = Trickle()
        self.addCleanup(origin.close)
        g, _, socks = self.start([("Slow", portmap_rule(slow, origin.port, user="ivan"))])
        # Another user's 250 downloads beside 250 silent clients, which open
        # again at once what the office user's downloads take from them.
        attack = Attack([("download", SECOND, 250), ("silent", FIRST, 250)], socks, slow, 0)
        try:
            attack.settle(10 * SLOW)
            downloads = attack.sides[0]
            cut = downloads.cut
            for _ in range(5):
                with connect(slow, source=USER) as own:
                    own.settimeout(3 * SLOW)
                    self.assertTrue(own.recv(1))
                    time.sleep(1)
            # Connects refused while the side is one short are no cuts.
            cut = downloads.cut - cut
        finally:
            attack.close()
        # Each of the user's five arrivals takes one slot of the addresses
        # tied at 250, a download's when a loaded machine left the downloads
        # idler than the silent clients; a round-and-round would cut dozens.
        self.assertLessEqual(cut, 5, "downloads cut: %d" % cut)
        self.assertEqual(g.stop(timeout=30 * SLOW), 0)

    def test_a_flow_of_another_address_outlives_an_address_holding_every_tcp_slot(self):
        # A resolver behind a UDP mapping: every question from a new port,
        # answered after a while, as a distant server would.
        mapped = free_port()
        server = udp_socket()
        self.addCleanup(server.close)

        def answer_late():
            while True:
                try:
                    data, peer = server.recvfrom(100)
                except OSError:
                    return
                threading.Timer(0.3, lambda d=data, p=peer: server.sendto(d, p)).start()

        server.settimeout(None)
        threading.Thread(target=answer_late, daemon=True).start()
        g, _, socks = self.start([("Resolver", portmap_rule(mapped, server.getsockname()[1], udp=True, user="ivan"))])
        # One address wants every slot, and opens again at once what it lost.
        attack = Attack([("silent", FIRST, 600)], socks, 0, 0)
        answered = []
        try:
            attack.settle(10 * SLOW)
            for i in range(6):
                with udp_socket(source=USER, timeout=3 * SLOW) as u:
                    word = b"question %d" % i
                    u.sendto(word, ("127.0.0.1", mapped))
                    try:
                        answered.append(u.recv(100) == word)
                    except socket.timeout:
                        answered.append(False)
        finally:
            attack.close()
        self.assertEqual(answered, [True] * 6)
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

    def newcomer_answered_at_once(self, what):
        """A page of the gateway's own site from another address than HOG,
        answered well before the 5 s after which idle, unidentified
        connections once gave way."""
        start = time.time()
        status = curl(self.http, "http://quorvane/", "--max-time", str(10 * SLOW), source="127.0.0.3")[0]
        self.assertEqual(status, b"HTTP/1.0 200 OK", what)
        elapsed = time.time() - start
        print("%s: the newcomer answered in %.2f s" % (what, elapsed))
        self.assertLess(elapsed, 3, what)

    def test_an_address_holding_every_slot_gives_its_longest_idle_one_to_a_newcomer(self):
        self.start()
        target = sink()
        self.addCleanup(target.close)

        def silent_socks():
            return connect(self.socks, source=HOG)

        def ftp_before_user():
            s = connect(self.ftp, source=HOG)
            self.assertTrue(s.recv(100).startswith(b"220"))
            return s

        def relaying_socks():
            s = connect(self.socks, source=HOG)
            greet(s, "ivan", "secret")
            request(s, 1, "127.0.0.1", target.getsockname()[1])
            read_reply(s)
            return s

        for what, port, open_one in (("silent SOCKS5", self.socks, silent_socks),
                                     ("FTP before USER", self.ftp, ftp_before_user),
                                     ("SOCKS5 relaying", self.socks, relaying_socks)):
            hog = []
            try:
                for _ in range(500):
                    hog.append(open_one())
                # Every slot is taken: the address holding them gets no more.
                own = connect(port, source=HOG)
                hog.append(own)
                self.assertTrue(closed_by_peer(own, 5 * SLOW), what)
                hog.pop().close()
                if open_one is relaying_socks:
                    # The oldest relay moves a byte: the longest idle is the next.
                    hog[0].sendall(b"x")
                    time.sleep(0.5)
                self.newcomer_answered_at_once(what)
                cut = closed_among(hog, 1 * SLOW)
                self.assertEqual(len(cut), 1, (what, cut))
                if open_one is relaying_socks:
                    self.assertEqual(cut, [1])
            finally:
                for s in hog:
                    s.close()
            time.sleep(1 * SLOW)  # the slots come back

    def test_busy_udp_flows_of_one_address_give_the_longest_idle_one_to_a_newcomer(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        mapped = free_port()
        g = self.start(rules=[("Echo", portmap_rule(mapped, echo.port, udp=True, user="ivan"))])
        g.wait_line(lambda l: "'Echo'" in l and l.endswith("Ok"))
        flows = [udp_socket(source=HOG) for _ in range(500)]
        for u in flows:
            self.addCleanup(u.close)

        # The flows made are kept busy, each datagram answered before the
        # next is sent, so none of them ends idle (after 8 s) except those
        # left alone, and a pass over them all is counted.
        busy, left_alone, passes, stop = [], set(), [0], threading.Event()

        def keep_busy():
            while not stop.wait(0.1):
                for i, u in enumerate(list(busy)):
                    if stop.is_set():
                        return
                    if i in left_alone:
                        continue
                    u.sendto(b"keep", ("127.0.0.1", mapped))
                    try:
                        while u.recv(100) != b"keep":
                            pass
                    except socket.timeout:
                        pass
                passes[0] += 1

        keeper = threading.Thread(target=keep_busy)
        keeper.start()
        self.addCleanup(keeper.join)
        self.addCleanup(stop.set)

        asked = itertools.count()

        def flow_port(i):
            """The port of flow i towards the destination."""
            word = b"ping %d" % next(asked)  # no answer to an earlier one passes for it
            u = flows[i]
            u.settimeout(0.5)
            end = time.time() + 10 * SLOW
            while True:
                # A new flow may wait for the slot of one still ending.
                u.sendto(word, ("127.0.0.1", mapped))
                try:
                    while u.recv(100) != word:
                        pass
                    return echo.sender_of[word]
                except socket.timeout:
                    self.assertLess(time.time(), end, "no answer")

        ports = []
        for i in range(500):
            ports.append(flow_port(i))
            flows[i].settimeout(2 * SLOW)
            busy.append(flows[i])
        self.assertEqual(len(set(ports)), 500)
        # After a whole pass without it, the first flow is the longest idle.
        left_alone.add(0)
        first = passes[0]
        end = time.time() + 30 * SLOW
        while passes[0] < first + 2:
            self.assertLess(time.time(), end, "the flows were not kept busy")
            time.sleep(0.05)
        self.newcomer_answered_at_once("busy UDP flows")
        stop.set()
        keeper.join()
        # It was the one cut: its next datagram starts a new flow.
        self.assertNotEqual(flow_port(0), ports[0])
        self.assertEqual(flow_port(1), ports[1])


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
