"""The DNS forwarder end to end: dig and raw datagrams as clients, dnsmasq and
scripted servers upstream, all on loopback port 53 inside the test's own
network namespace."""

import os
import random
import socket
import struct
import tempfile
import time
import unittest

from dnsservers import (A, MX, Dnsmasq, ScriptedServer, answer_for, ask, dig, parse, query,
                        udp_socket, wait_serving)
from qvtest import SLOW, GatewayTest

UPSTREAM = "127.0.0.2"
HOSTS = ["# the office", "192.168.7.7\tprinter printer-alias", "192.168.7.8 nas"]


class DnsTest(GatewayTest):

    def setUp(self):
        fd, self.hosts = tempfile.mkstemp(prefix="qv-hosts-")
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(HOSTS) + "\n")
        self.addCleanup(os.unlink, self.hosts)

    def upstream(self, local_ttl=0):
        server = Dnsmasq(UPSTREAM, ["10.1.2.3 cached.test", "10.1.2.4 other.test", "fd00::6 six.test"],
                         local_ttl=local_ttl,
                         options=["--mx-host=mail.test,mx.mail.test,10", "--address=/nx.test/"])
        self.addCleanup(server.close)
        return server

    def scripted(self, address, reply=None):
        server = ScriptedServer(address, reply)
        self.addCleanup(server.close)
        return server

    def forwarder(self, servers=UPSTREAM + "; ", suffix="lan", wait=True, **system):
        items = {"EnableHTTP": 0, "EnableDns": 1, "DnsServer": servers, "EnableCachDns": 1,
                 "EnableHostsDns": 1, "HostsFileName": self.hosts, "DomainSuffix": suffix}
        items.update(system)
        g = self.gateway([("System", sorted(items.items()))])
        if wait:
            wait_serving("printer")
        return g

    def test_a_taken_port_is_reported_and_tried_again(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(blocker.close)
        blocker.bind(("0.0.0.0", 53))
        g = self.forwarder(wait=False)
        g.wait_line(lambda l: l == "Ошибка bind DNS сокета!")
        blocker.close()
        wait_serving("printer")
        self.assertEqual(g.stop(), 0)

    def test_forwarded_answer_is_cached_until_its_ttl_ends(self):
        # The questions within the TTL are asked before any monitor line is
        # awaited: the lines come through the main thread, which a starting
        # window may hold for seconds on a busy machine.
        upstream = self.upstream(local_ttl=6)
        g = self.forwarder()
        first = dig("cached.test")
        stored = time.time()
        self.assertEqual(first["answers"], [("cached.test", 6, "A", "10.1.2.3")], first["text"])

        time.sleep(max(0, stored + 1.2 - time.time()))
        again = dig("cached.test")
        # The reversed address is answered from the same entry.
        reverse = dig("3.2.1.10.in-addr.arpa", "PTR")
        self.assertEqual(again["status"], "NOERROR")
        self.assertLessEqual({"qr", "rd", "ra"}, again["flags"], "from the cache: QR and RA")
        self.assertNotIn("aa", again["flags"], "and no AA")
        [(name, ttl, kind, address)] = again["answers"]
        self.assertEqual((name, kind, address), ("cached.test", "A", "10.1.2.3"))
        self.assertLess(ttl, 6, "the TTL counts down")
        self.assertEqual([(a[2], a[3]) for a in reverse["answers"]], [("PTR", "cached.test.")], reverse["text"])
        g.wait_line(lambda l: l == "DNS_QUEST, from 127.0.0.1, 'A'-cached.test, forvard to 127.0.0.2")
        g.wait_line(lambda l: l == "DNS_ANSWER, from 127.0.0.2, 'A'-cached.test = 10.1.2.3; ")
        g.wait_line(lambda l: l == "DNS_QUEST, from 127.0.0.1, 'A'-cached.test, answer from cache: 10.1.2.3; ")
        g.wait_line(lambda l: "'PTR'-3.2.1.10.in-addr.arpa, answer from cache: cached.test; " in l)
        self.assertEqual(upstream.queries("cached.test"), 1)
        self.assertEqual(upstream.queries("3.2.1.10.in-addr.arpa"), 0)

        # Once the TTL has run out the next query goes upstream again.
        time.sleep(max(0, stored + 6.3 - time.time()))
        late = dig("cached.test")
        self.assertEqual(late["answers"], [("cached.test", 6, "A", "10.1.2.3")], late["text"])
        self.assertEqual(upstream.queries("cached.test"), 2)

    def test_hosts_file_answers_with_and_without_suffix(self):
        upstream = self.upstream()
        g = self.forwarder(suffix="lan")
        for name in ("printer", "printer.lan"):
            got = dig(name)
            self.assertEqual(got["answers"], [(name, 0, "A", "192.168.7.7")], got["text"])
            self.assertLessEqual({"qr", "aa", "rd", "ra"}, got["flags"])
        g.wait_line(lambda l: l == "DNS_QUEST, from 127.0.0.1, 'A'-printer.lan, answer from HOSTS: 192.168.7.7")
        reverse = dig("8.7.168.192.in-addr.arpa", "PTR")
        self.assertEqual(reverse["answers"], [("8.7.168.192.in-addr.arpa", 0, "PTR", "nas.lan.")])
        self.assertIn("aa", reverse["flags"])
        self.assertEqual(upstream.queries("printer"), 0)

        # Only the first name of a line counts: the alias goes upstream.
        alias = dig("printer-alias")
        self.assertEqual(alias["answers"], [], alias["text"])
        self.assertEqual(upstream.queries("printer-alias"), 1)

    def test_hosts_file_without_suffix(self):
        upstream = self.upstream()
        self.forwarder(suffix="")
        self.assertEqual(dig("nas")["answers"], [("nas", 0, "A", "192.168.7.8")])
        self.assertEqual(dig("8.7.168.192.in-addr.arpa", "PTR")["answers"],
                         [("8.7.168.192.in-addr.arpa", 0, "PTR", "nas.")])
        self.assertEqual(dig("nas.lan")["answers"], [])
        self.assertEqual(upstream.queries("nas.lan"), 1)

    def test_other_questions_are_forwarded_and_errors_not_cached(self):
        upstream = self.upstream(local_ttl=300)
        g = self.forwarder()
        mx = dig("mail.test", "MX")
        self.assertEqual([(a[2], a[3]) for a in mx["answers"]], [("MX", "10 mx.mail.test.")], mx["text"])
        g.wait_line(lambda l: l == "DNS_QUEST, from 127.0.0.1, 'MX'-mail.test, forvard to 127.0.0.2")
        six = dig("six.test", "AAAA")
        self.assertEqual([(a[2], a[3]) for a in six["answers"]], [("AAAA", "fd00::6")], six["text"])

        for _ in range(2):
            nx = dig("host.nx.test")
            self.assertEqual(nx["status"], "NXDOMAIN", nx["text"])
        self.assertEqual(upstream.queries("host.nx.test"), 2)
        g.wait_line(lambda l: l == "DNS_ANSWER, from 127.0.0.2, 'A'-host.nx.test = Error")

        # Two questions in one query: never answered here, even for a cached name.
        dig("cached.test")
        got = ask(query(4242, None, questions=[("cached.test", A), ("cached.test", A)]))
        self.assertIsNotNone(got, "the server's answer is relayed")
        qid, flags = parse(got[0])[:2]
        self.assertEqual(qid, 4242)
        self.assertEqual(flags & 0xF, 5, "dnsmasq refuses two questions: the answer came from upstream")

    def test_answer_without_ra_is_relayed_not_cached(self):
        def reply(request, sender, sock):
            name = parse(request)[2]
            sock.sendto(answer_for(request, [(name, 300, "10.9.9.9")], flags=0x8100), sender)
        server = self.scripted("127.0.0.4", reply)
        self.forwarder(servers="127.0.0.4; ")
        for _ in range(2):
            got = dig("plain.test")
            self.assertEqual(got["answers"], [("plain.test", 300, "A", "10.9.9.9")], got["text"])
            self.assertNotIn("ra", got["flags"])
        self.assertEqual(len(server.received), 2)

    def test_a_repeated_query_goes_to_the_next_server(self):
        first = self.scripted("127.0.0.4")
        second = self.scripted("127.0.0.5")
        self.forwarder(servers="127.0.0.4; 127.0.0.5; ")
        client = udp_socket()
        self.addCleanup(client.close)
        datagram = query(777, "rotate.test")
        for server, count in ((first, 1), (second, 1), (first, 2)):
            client.sendto(datagram, ("127.0.0.1", 53))
            self.assertTrue(server.wait_received(count), "sent to %s" % server.address)
        self.assertEqual(len(first.received) + len(second.received), 3)
        ids = {struct.unpack(">H", d[:2])[0] for d, _ in first.received + second.received}
        self.assertEqual(len(ids), 1, "a repeat keeps the forwarder's own id")
        self.assertNotEqual(ids, {777}, "the client's id is not sent upstream")

    def test_answers_only_from_the_server_asked_with_its_id(self):
        def reply(request, sender, sock):
            qid = struct.unpack(">H", request[:2])[0]
            forged = answer_for(request, [("spoof.test", 300, "6.6.6.6")])
            for source, data in ((("127.0.0.6", 53), forged),              # a host not asked
                                 (("127.0.0.4", 0), forged),               # the host, another port
                                 (None, struct.pack(">H", qid ^ 1) + forged[2:]),  # another id
                                 (None, forged[:40]),                      # cut short
                                 (None, forged[:12] + b"\xc0\x0c" + forged[14:])):  # a name loop
                if source:
                    with udp_socket(*source) as s:
                        s.sendto(data, sender)
                else:
                    sock.sendto(data, sender)
            time.sleep(0.3)
            sock.sendto(answer_for(request, [("spoof.test", 300, "10.0.0.1")]), sender)
        self.scripted("127.0.0.4", reply)
        self.forwarder(servers="127.0.0.4; ")
        got = ask(query(31, "spoof.test"), timeout=5 * SLOW)
        self.assertIsNotNone(got)
        self.assertEqual(parse(got[0])[3], [("spoof.test", A, 300, "10.0.0.1")])
        # Nothing forged was cached either.
        cached = dig("spoof.test")
        self.assertEqual([a[3] for a in cached["answers"]], ["10.0.0.1"])

    def test_each_question_leaves_from_a_port_of_its_own(self):
        server = self.scripted("127.0.0.4", lambda request, sender, sock: sock.sendto(
            answer_for(request, [(parse(request)[2], 60, "10.0.0.9")]), sender))
        g = self.forwarder(servers="127.0.0.4; ")
        # Sockets only: the window's start opens and closes files meanwhile.
        def sockets():
            count = 0
            for fd in os.listdir("/proc/%d/fd" % g.proc.pid):
                try:
                    count += os.readlink("/proc/%d/fd/%s" % (g.proc.pid, fd)).startswith("socket:")
                except FileNotFoundError:  # closed while listed
                    pass
            return count
        before = sockets()
        for i in range(8):
            got = ask(query(40 + i, "port%d.test" % i, MX), timeout=5 * SLOW)
            self.assertIsNotNone(got, "question %d answered" % i)
        ports = {sender[1] for _, sender in server.received}
        self.assertEqual(len(server.received), 8)
        # A forged answer must guess the port as well as the id.
        self.assertGreaterEqual(len(ports), 7, "source ports %s" % sorted(ports))
        self.assertGreater(max(ports) - min(ports), 64, "spread, not counted up: %s" % sorted(ports))
        self.assertNotIn(53, ports)
        # The ports are new; the sockets are reused, not kept one per question.
        self.assertLessEqual(sockets(), before + 2)

    def test_a_burst_of_clients_each_gets_its_own_answer(self):
        # The server holds its answers until every question is in and then
        # sends them together, shuffled.
        forwarded = 24
        held = []
        def reply(request, sender, sock):
            if not parse(request)[2].startswith("burst"):
                return
            held.append((request, sender))
            if len(held) == forwarded:
                random.Random(5).shuffle(held)
                for request, sender in held:
                    name = parse(request)[2]
                    sock.sendto(answer_for(request, [(name, 60, "10.0.0.%s" % name[5:-5])]), sender)
        server = self.scripted("127.0.0.4", reply)
        self.forwarder(servers="127.0.0.4; ", InInterface="127.0.0.1; 127.0.0.8; ")
        asked = []
        for i in range(2 * forwarded):
            # Every other one from the HOSTS file; both addresses of the host.
            name, address = ("printer", "192.168.7.7") if i % 2 else ("burst%d.test" % i, "10.0.0.%d" % i)
            local = "127.0.0.1" if i % 4 < 2 else "127.0.0.8"
            client = udp_socket()
            self.addCleanup(client.close)
            client.settimeout(5 * SLOW)
            client.sendto(query(300 + i, name), (local, 53))
            asked.append((client, 300 + i, name, address, local))
        for client, qid, name, address, local in asked:
            try:
                data, sender = client.recvfrom(4096)
            except socket.timeout:
                self.fail("no answer to %s; the server got %d questions" % (name, len(server.received)))
            self.assertEqual(sender, (local, 53))
            got = parse(data)
            self.assertEqual((got[0], got[2], [a[3] for a in got[3]]), (qid, name, [address]))

    def test_one_address_cannot_take_every_waiting_question(self):
        # Names under "slow" belong to a server that never answers.
        def reply(request, sender, sock):
            name = parse(request)[2]
            if not name.startswith("slow"):
                sock.sendto(answer_for(request, [(name, 60, "10.0.0.8")]), sender)
        server = self.scripted("127.0.0.4", reply)
        self.forwarder(servers="127.0.0.4; ")
        hog = udp_socket("127.0.0.1")
        self.addCleanup(hog.close)
        for i in range(150):
            hog.sendto(query(1000 + i, "slow%d.test" % i), ("127.0.0.1", 53))
        self.assertTrue(server.wait_received(100))
        time.sleep(0.5 * SLOW)
        self.assertEqual(len(server.received), 100, "the hog fills the table, no more")
        # Another address still gets its answer long before the hog's
        # questions time out.
        for i, source in enumerate(("127.0.0.3", "127.0.0.5")):
            got = ask(query(7 + i, "fast%d.test" % i), source=source, timeout=3 * SLOW)
            self.assertIsNotNone(got, "%s answered while the table is full" % source)
            self.assertEqual(parse(got[0])[3], [("fast%d.test" % i, A, 60, "10.0.0.8")])

    def test_clients_outside_users_addrs_or_interfaces_get_nothing(self):
        self.upstream()
        g = self.forwarder(UsersAddrs="127.0.0.1-127.0.0.5", InInterface="127.0.0.1; 127.0.0.8; ")
        self.assertIsNone(ask(query(5, "printer"), source="127.0.0.9"))
        self.assertIsNone(ask(query(6, "printer"), server="127.0.0.3"), "not an intranet address")
        # An intranet address that is not the first one answers from itself.
        data, sender = ask(query(7, "printer"), server="127.0.0.8")
        self.assertEqual(sender, ("127.0.0.8", 53))
        self.assertEqual(parse(data)[3], [("printer", A, 0, "192.168.7.7")])
        self.assertFalse(any("127.0.0.9" in line for line in g.seen))

    def test_a_query_from_port_0_is_dropped_and_the_others_served(self):
        # No reply can go to port 0: trying one must not stop the service.
        g = self.forwarder()
        with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP) as raw:
            payload = query(8, "printer")
            raw.sendto(struct.pack(">4H", 0, 53, 8 + len(payload), 0) + payload, ("127.0.0.1", 0))
        got = ask(query(9, "printer"), timeout=2)
        self.assertIsNotNone(got, "answered at once, not after a pause")
        self.assertEqual(parse(got[0])[3], [("printer", A, 0, "192.168.7.7")])
        self.assertNotIn("Ошибка передачи DNS answer!", g.seen)

    def test_malformed_datagrams_are_never_relayed(self):
        server = self.scripted("127.0.0.4", lambda request, sender, sock: sock.sendto(
            answer_for(request, [("ok.test", 60, "10.0.0.2")]), sender))
        g = self.forwarder(servers="127.0.0.4; ")
        header = struct.pack(">6H", 9, 0x0100, 1, 0, 0, 0)
        rng = random.Random(21)
        garbage = [
            b"", b"\x01", header[:11], struct.pack(">6H", 9, 0x0100, 0, 0, 0, 0),
            header + b"\xc0\x0c\x00\x01\x00\x01",              # a name pointing at itself
            header + b"\x01a\xc0\x0e\x00\x01\x00\x01",         # a pointer forward
            header + b"\x05ab",                                # a label past the end
            header + b"\x02ok\x04test\x00\x00",                # a question cut short
            header + b"\x42ab\x00\x00\x01\x00\x01",            # a reserved label type
            query(10, "long.test") + b"\0" * 600,              # longer than 512 bytes
            query(11, "a." * 128 + "b"),                       # a name past 255 characters
        ] + [bytes(rng.randrange(256) for _ in range(rng.randrange(12, 80))) for _ in range(200)]
        client = udp_socket()
        self.addCleanup(client.close)
        client.settimeout(0.5)
        for data in garbage:
            client.sendto(data, ("127.0.0.1", 53))
        got = ask(query(12, "ok.test"), timeout=5 * SLOW)
        self.assertIsNotNone(got, "still serving")
        self.assertEqual(parse(got[0])[3], [("ok.test", A, 60, "10.0.0.2")])
        names = [parse(d)[2] for d, _ in server.received]
        self.assertEqual(names.count("ok.test"), 1)
        self.assertNotIn("long.test", names)
        # Random bytes that happen to read as a query go upstream as they came.
        for data, _ in server.received:
            self.assertLessEqual(len(data), 512)
        self.assertEqual(g.stop(), 0)


if __name__ == "__main__":
    unittest.main()
