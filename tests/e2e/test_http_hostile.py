"""The HTTP proxy against a hostile user of the network: the gateway asked to
proxy to itself, other spellings of a denied address, credentials that
would hide a URL from the filters, control bytes in the head, credentials
for the gateway among the site's, a large upload without credentials, a
document-size refusal, SIGHUP, a low descriptor limit and a configuration
file the program cannot read."""

import base64
import datetime
import os
import resource
import signal
import subprocess
import threading
import time
import unittest

from qvtest import PROGRAM, SLOW, GatewayTest, connect, free_port
from servers import Origin, config, group, user
from test_http_proxy import curl, exchange, messages
from test_logs import day_name, log_lines

MB = 1024 * 1024


def basic(login, password):
    return b"Basic " + base64.b64encode(("%s:%s" % (login, password)).encode("cp1251"))


class HostileTest(GatewayTest):
    files = {"page.html": b"<p>hello</p>\n", "file.bin": os.urandom(MB)}

    def setUp(self):
        self.texts = messages()
        self.origin = Origin(self.files)
        self.addCleanup(self.origin.close)
        self.port = free_port()

    def start(self, users=(("ivan", user("Ivan", "secret")),), groups=((0, group()),), extra=(), **system):
        g = self.gateway(config(self.port, list(users), groups, **system) + list(extra))
        g.wait_port(self.port)
        return g

    def ask(self, head):
        """The gateway's whole answer to a raw request head."""
        return exchange(self.port, head)

    def today(self, kind):
        return day_name(datetime.datetime.now().date(), kind)


class SelfRequests(HostileTest):
    def test_a_request_to_the_gateways_own_port_is_answered_by_it_never_forwarded(self):
        g = self.start()
        # Forwarded, the next hop would see no proxy credentials and ask for them (407).
        status, _, _ = curl(self.port, "http://0.0.0.0:%d/missing.txt" % self.port, "-U", "ivan:secret")
        self.assertEqual(status, b"HTTP/1.0 404 Not Found")
        for host in ("0.1.2.3", "127.9.9.9", "0x7f000001", "2130706433"):
            answer = self.ask(b"GET http://%s:%d/missing.txt HTTP/1.1\r\nAuthorization: %s\r\n\r\n"
                              % (host.encode(), self.port, basic("ivan", "secret")))
            self.assertTrue(answer.startswith(b"HTTP/1.0 404 Not Found\r\n"), (host, answer[:80]))
        self.assertEqual(g.stop(), 0)
        self.assertEqual(log_lines(g.home, self.today("log")), [])


    def test_a_tunnel_to_another_service_of_the_gateway_is_refused(self):
        socks = free_port()
        g = self.start(users=[("ivan", user("Ivan", "secret")), ("127.0.0.1", user("Gateway", by_address=True))],
                       EnableSocks5=1, Socks5Port=socks)
        g.wait_port(socks)
        auth = b"Proxy-Authorization: " + basic("ivan", "secret") + b"\r\n"
        for host in (b"127.0.0.1", b"127.0.0.7", b"2130706433"):
            s = connect(self.port)
            self.addCleanup(s.close)
            s.sendall(b"CONNECT %s:%d HTTP/1.1\r\n%s\r\n" % (host, socks, auth))
            # Tunnelled, the SOCKS5 server would take the client for the user "Gateway".
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.0 404 Not Found\r\n"), host)
        self.assertEqual(g.stop(), 0)
        lines = log_lines(g.home, self.today("log"))
        self.assertEqual([l for l in lines if not l.startswith("HTTP, Ivan, ivan, ")], [])


class NumericHosts(HostileTest):
    SPELLINGS = ("0177.0.0.1", "127.1", "127.0.1", "0x7f.0.0.1", "2130706433", "0x7f000001", "127.000.000.001")

    def test_a_denied_address_is_denied_in_every_spelling_by_get_and_by_connect(self):
        g = self.start(extra=[("Filters", [("Global", "1; 0; 1, 127.0.0.1, 0; ")])])
        auth = b"Proxy-Authorization: " + basic("ivan", "secret") + b"\r\n"
        for host in self.SPELLINGS:
            target = b"%s:%d" % (host.encode(), self.origin.port)
            for head in (b"GET http://" + target + b"/page.html HTTP/1.1\r\n" + auth + b"\r\n",
                         b"CONNECT " + target + b" HTTP/1.1\r\n" + auth + b"\r\n"):
                answer = self.ask(head)
                self.assertIn(self.texts[493], answer, (head, answer[:120]))
        # An address that no spelling can be is refused as a bad request.
        answer = self.ask(b"GET http://127.0.0.256:%d/ HTTP/1.1\r\n%s\r\n" % (self.origin.port, auth))
        self.assertTrue(answer.startswith(b"HTTP/1.0 400 Failed\r\n"), answer[:80])
        self.assertEqual(self.origin.requests(), [])
        self.assertEqual(g.stop(), 0)


class HiddenUrls(HostileTest):
    files = dict(HostileTest.files, **{"x/deny-me.gif": b"GIF89a", "x/page": b"<p>x</p>\n"})

    def test_credentials_and_a_question_mark_before_the_host_hide_no_url_from_the_filters(self):
        where = "127.0.0.1:%d" % self.origin.port
        # A text deny entry, and a whole-URL entry as the monitor writes one.
        g = self.start(users=[("ivan", user("Ivan", "secret")), ("olga", user("Olga", "secret"))],
                       extra=[("Filters", [("ivan", "1; 0; 0, *deny-me*, 0; "),
                                           ("olga", "1; 0; 0, http://%s/x/*, 0; " % where)])])
        spellings = ["http://%s/x/deny-me.gif", "http://a?@%s/x/deny-me.gif", "http://x:y@%s/x/deny-me.gif",
                     "http://x@%s/x/deny-me.gif", "http://a?b:c?@%s/x/deny-me.gif", "http://x:y@z@%s/x/deny-me.gif",
                     "HTTP://X:Y@%s/x/DENY-ME.gif", "http://x:y@%s/x/deny-me.gif?q=1", "http://?@%s/x/deny-me.gif"]
        for login in ("ivan", "olga"):
            auth = b"Proxy-Authorization: " + basic(login, "secret") + b"\r\n"
            heads = [b"GET %s HTTP/1.1\r\n" % (u % where).encode() + auth for u in spellings]
            heads.append(b"GET /x/deny-me.gif HTTP/1.1\r\nHost: %s\r\n" % where.encode() + auth)
            for head in heads:
                answer = self.ask(head + b"\r\n")
                self.assertIn(self.texts[493], answer, (login, head, answer[:120]))
            # The port as the connect reads it: a leading zero is the same
            # port, and text after the digits is no port at all.
            odd = ["http://127.0.0.1:0%d/x/deny-me.gif", "http://127.0.0.1:%dz/x/deny-me.gif",
                   "http://127.0.0.1:%d?/x/deny-me.gif", "http://127.0.0.1:%d:1/x/deny-me.gif",
                   "http://127.0.0.1:%d#/x/deny-me.gif"]
            for u in odd:
                answer = self.ask(b"GET %s HTTP/1.1\r\n" % (u % self.origin.port).encode() + auth + b"\r\n")
                self.assertFalse(answer.startswith(b"HTTP/1.1 200"), (login, u, answer[:120]))
        # The query is not the URL: its text alone refuses nothing.
        answer = self.ask(b"GET http://x:y@%s/x/page?deny-me HTTP/1.1\r\n%s\r\n\r\n"
                          % (where.encode(), b"Proxy-Authorization: " + basic("ivan", "secret")))
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:120])
        requests = [r["request"].split()[1] for r in self.origin.requests()]
        self.assertEqual(requests, ["/x/page?deny-me"])
        self.assertEqual(g.stop(), 0)


class HeadBytes(HostileTest):
    def test_control_bytes_in_the_host_and_nul_or_bare_cr_in_a_line_get_page_6(self):
        g = self.start()
        auth = b"Proxy-Authorization: " + basic("ivan", "secret") + b"\r\n"
        heads = [b"GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\x1b[2J:%d\r\n" % self.origin.port + auth,
                 b"GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:%d\x00x\r\n" % self.origin.port + auth,
                 b"GET %s HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n" % self.origin.url("page.html").encode() + auth,
                 b"GET %s HTTP/1.1\r\nX-A: 1\x00\r\n" % self.origin.url("page.html").encode() + auth]
        for head in heads:
            answer = self.ask(head + b"\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.0 400 Failed\r\n"), (head, answer[:80]))
            self.assertIn(self.texts[424], answer)
        self.assertEqual(self.origin.requests(), [])
        self.assertEqual(g.stop(), 0)
        self.assertEqual(log_lines(g.home, self.today("log")), [])


class SiteAuthorization(HostileTest):
    def test_every_line_with_the_gateway_credentials_stays_and_the_sites_go_on(self):
        g = self.start()
        gateway = b"Authorization: " + basic("ivan", "secret") + b"\r\n"
        url = self.origin.url("page.html").encode()
        cases = [(gateway + gateway, "-"),
                 (gateway + b"Authorization: Bearer tok\r\n", "Bearer tok")]
        for i, (lines, seen) in enumerate(cases):
            answer = self.ask(b"GET " + url + b" HTTP/1.1\r\n" + lines + b"\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:80])
            self.assertEqual(self.origin.wait_requests(i + 1)[i]["authorization"], seen)
        self.assertEqual(g.stop(), 0)

    def test_credentials_of_the_user_stay_in_any_letter_case_of_the_login(self):
        g = self.start(users=[("ivan", user("Ivan", "secret")), ("иван", user("Иван", "Secret1"))])
        url = self.origin.url("page.html").encode()

        def line(name, login, password):
            return name + b": " + basic(login, password) + b"\r\n"

        cases = [(line(b"Authorization", "ivan", "secret") + line(b"Authorization", "IVAN", "secret"), "-"),
                 (line(b"Authorization", "IVAN", "secret") + line(b"Authorization", "iVaN", "secret"), "-"),
                 (line(b"Authorization", "иван", "Secret1") + line(b"Authorization", "ИВАН", "Secret1"), "-"),
                 # The site's own credentials, under the same login, go on.
                 (line(b"Authorization", "ivan", "other") + line(b"Authorization", "IVAN", "secret"),
                  basic("ivan", "other").decode())]
        for i, (lines, seen) in enumerate(cases):
            answer = self.ask(b"GET " + url + b" HTTP/1.1\r\n" + lines + b"\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:80])
            self.assertEqual(self.origin.wait_requests(i + 1)[i]["authorization"], seen, lines)
        self.assertEqual(g.stop(), 0)


class Uploads(HostileTest):
    def test_a_10_mb_upload_without_credentials_gets_the_407_page_not_a_reset(self):
        self.start()
        body = b"u" * (10 * MB)
        for attempt in range(5):
            s = connect(self.port)
            s.settimeout(30 * SLOW)
            s.sendall(b"POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                      % (self.origin.url("up").encode(), len(body)))

            def send(sock=s):
                try:
                    sock.sendall(body)
                except OSError:
                    pass  # the gateway stopped reading once it had answered

            sender = threading.Thread(target=send)
            sender.start()
            try:
                got = b"".join(iter(lambda sock=s: sock.recv(65536), b""))
            except ConnectionResetError:
                self.fail("attempt %d: reset instead of the end of the answer" % attempt)
            finally:
                s.close()
                sender.join()
            self.assertTrue(got.startswith(b"HTTP/1.0 407 Unauthorized\r\n"), got[:80])
            self.assertIn(self.texts[422], got)


class DocumentSize(HostileTest):
    def test_a_document_size_refusal_is_neither_charged_nor_logged(self):
        fields = user("Ivan", "secret").split("; ")
        fields[3] = "0.5"  # MB: less than file.bin
        g = self.start(users=[("ivan", "; ".join(fields))],
                       groups=[(0, group(price_in=100, price_out=100, kurs=30, idle=300))])
        status, _, body = curl(self.port, self.origin.url("file.bin"), "-U", "ivan:secret")
        self.assertIn(self.texts[492], body)
        self.assertEqual(g.stop(), 0)
        self.assertEqual(log_lines(g.home, self.today("log")), [])
        for line in log_lines(g.home, self.today("lgs")):
            # name, login, address, date, time, then time, in, out and money twice
            self.assertEqual(line.split(", ")[6:], ["0", "0", "0", "0"], line)


class Hangup(HostileTest):
    def test_sighup_stops_in_order_and_the_finished_session_is_logged(self):
        g = self.start(users=[("127.0.0.1", user("Ivan", by_address=True))], groups=[(0, group(idle=300))])
        status, _, body = curl(self.port, self.origin.url("file.bin"))
        self.assertEqual(len(body), MB)
        g.proc.send_signal(signal.SIGHUP)
        self.assertEqual(g.proc.wait(timeout=30 * SLOW), 0)
        sessions = log_lines(g.home, self.today("lgs"))
        self.assertEqual(len(sessions), 1, sessions)
        self.assertGreaterEqual(int(sessions[0].split(", ")[6]), MB)


class StartWarnings(GatewayTest):
    def started(self, sections=(), ini=None, files=None):
        """Starts the program (with a limit of open files) and returns its
        standard error once it has stopped."""
        port = free_port()
        g = self.gateway(sections or config(port, []), start=False)
        if ini is not None:
            with open(os.path.join(g.home, "Quorvane.ini"), "wb") as f:
                f.write(ini)

        def limit():
            if files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

        g.proc = subprocess.Popen([PROGRAM], env=g.env, cwd=g.home, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, preexec_fn=limit)
        time.sleep(2 * SLOW)
        self.assertEqual(g.stop(), 0)
        return g.proc.stderr.read().decode("utf-8", "replace")

    def test_a_descriptor_limit_too_low_for_500_connections_is_named(self):
        self.assertIn("open files are limited to 1024", self.started(files=1024))
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard == resource.RLIM_INFINITY or hard >= 3064:
            self.assertNotIn("open files", self.started())

    def test_a_configuration_file_the_program_cannot_read_is_named(self):
        port = free_port()
        text = "[System]\r\nHttpPort=%d\r\n" % port
        self.assertIn("NUL bytes", self.started(ini=text.encode("utf-16")))
        self.assertIn("no section the program knows", self.started(ini=("[Sytsem]\r\nHttpPort=%d\r\n" % port).encode()))
        self.assertEqual(self.started(ini=text.encode()), "")


if __name__ == "__main__":
    unittest.main()
