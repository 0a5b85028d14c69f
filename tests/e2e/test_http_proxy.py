"""The HTTP proxy between curl and nginx: the proxy's challenge and pages,
users by login (Windows-1251 ones too, sent in either encoding), by address and by address and MAC,
the request the origin receives, the answer the client receives, what the
session is charged, and bad requests."""

import base64
import os
import re
import subprocess
import tempfile

from qvtest import SLOW, GatewayTest, connect, free_port, read_until_closed
from servers import Origin, config, group, user

PAGE_HEADERS = b"Pragma: no-cach\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n"


def messages():
    """The page texts of the installation, by number."""
    path = os.path.join(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "resources", "wwwroot", "messages.txt")
    out = {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\r\n"):
            number, _, text = line.partition(b" ")
            if number.isdigit():
                out[int(number)] = text.strip()
    return out


def curl(port, url, *extra, source=None, env=None):
    """(status line, headers, body) of url fetched through the gateway; env:
    variables (the locale) to run curl with."""
    args = ["curl", "-s", "--noproxy", "", "-x", "http://127.0.0.1:%d" % port, "-D", "/dev/stderr", "-o", "-"]
    if source:
        args += ["--interface", source]
    out = subprocess.run(args + list(extra) + [url], capture_output=True, timeout=60 * SLOW,
                         env=dict(os.environ, **env) if env else None)
    lines = out.stderr.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if sep:
            headers[name.strip().lower().decode()] = value.strip()
    return lines[0], headers, out.stdout


def proxy_auth(login, password):
    return b"Proxy-Authorization: Basic " + base64.b64encode(login + b":" + password) + b"\r\n"


def exchange(port, data, timeout=30 * SLOW):
    """Sends data and returns everything received until the gateway closes."""
    s = connect(port)
    s.settimeout(timeout)
    try:
        s.sendall(data)
    except OSError:
        pass  # the gateway may answer and close before it read it all
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    s.close()
    return got


def without_date(answer):
    return re.sub(rb"\r\nDate: [^\r]*", b"", answer)


class ProxyTest(GatewayTest):
    def setUp(self):
        self.body = os.urandom(100000)
        self.origin = Origin({"file.bin": self.body, "page.html": b"<p>hello</p>\n"})
        self.addCleanup(self.origin.close)
        self.port = free_port()

    def start(self, users, env=None, **system):
        g = self.gateway(config(self.port, users, **system), env=env)
        g.wait_port(self.port)
        return g


class Users(ProxyTest):
    def test_challenge_then_credentials_and_what_the_origin_receives(self):
        texts = messages()
        g = self.start([("ivan", user("Иван", "secret"))])
        status, headers, body = curl(self.port, self.origin.url("file.bin"))
        self.assertEqual(status, b"HTTP/1.0 407 Unauthorized")
        self.assertEqual(headers["proxy-authenticate"], b'Basic realm="Quorvane"')
        self.assertIn(texts[422], body)
        self.assertEqual(self.origin.requests(), [])

        for wrong in ("ivan:Secret", "petr:secret"):
            self.assertEqual(curl(self.port, self.origin.url("file.bin"), "-U", wrong)[0],
                             b"HTTP/1.0 407 Unauthorized")

        status, headers, body = curl(self.port, self.origin.url("file.bin") + "?a=1", "-U", "IVAN:secret")
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(body, self.body)
        received = self.origin.wait_requests(1)
        self.assertEqual(len(received), 1)
        self.assertEqual(received[0]["request"], "GET /file.bin?a=1 HTTP/1.1")
        self.assertEqual(received[0]["host"], "127.0.0.1:%d" % self.origin.port)
        self.assertEqual(received[0]["connection"], "close")
        self.assertEqual(received[0]["proxy_authorization"], "-")
        self.assertEqual(received[0]["authorization"], "-")
        self.assertEqual(g.stop(), 0)

    def test_the_answer_reaches_the_client_unchanged(self):
        self.start([("ivan", user("Ivan", "secret"))])
        host = b"127.0.0.1:%d" % self.origin.port
        direct = exchange(self.origin.port, b"GET /page.html HTTP/1.1\r\nHost: " + host +
                          b"\r\nConnection: close\r\n\r\n")
        proxied = exchange(self.port, b"GET http://" + host + b"/page.html HTTP/1.0\r\n" +
                           proxy_auth(b"ivan", b"secret") + b"Proxy-Connection: keep-alive\r\n\r\n")
        self.assertTrue(direct.startswith(b"HTTP/1.1 200 OK\r\n"), direct)
        self.assertEqual(without_date(proxied), without_date(direct))

    def test_origin_form_requests_and_credentials_for_the_site(self):
        self.start([("ivan", user("Ivan", "secret"))])
        host = b"127.0.0.1:%d" % self.origin.port
        # Only an Authorization header: it names a user of the gateway and stays here.
        answer = exchange(self.port, b"GET /page.html HTTP/1.1\r\nHost: " + host + b"\r\nAuthorization: Basic " +
                          base64.b64encode(b"ivan:secret") + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        # Credentials for the site beside the proxy's own go on to it.
        site = b"Basic " + base64.b64encode(b"site:pw")
        answer = exchange(self.port, b"GET http://" + host + b"/page.html HTTP/1.1\r\nHost: elsewhere.test\r\n" +
                          proxy_auth(b"ivan", b"secret") + b"Authorization: " + site + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        received = self.origin.wait_requests(2)
        self.assertEqual([(r["request"], r["host"], r["authorization"]) for r in received],
                         [("GET /page.html HTTP/1.1", host.decode(), "-"),
                          ("GET /page.html HTTP/1.1", host.decode(), site.decode())])

    def test_a_windows_1251_login(self):
        self.start([("иван", user("Иван", "пароль"))])
        status, _, body = curl(self.port, self.origin.url("file.bin"), "-U", "иван:пароль".encode("cp1251"))
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(body, self.body)
        status, _, _ = curl(self.port, self.origin.url("file.bin"), "-U", "ИВАН:пароль".encode("cp1251"))
        self.assertEqual(status, b"HTTP/1.1 200 OK")  # logins are case-blind in Windows-1251 too
        # Current browsers, and curl in a UTF-8 locale, send them in UTF-8.
        utf8 = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}
        status, _, body = curl(self.port, self.origin.url("file.bin"), "--proxy-user", "Иван:пароль", env=utf8)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(body, self.body)
        status, _, _ = curl(self.port, self.origin.url("file.bin"), "--proxy-user", "иван:Пароль", env=utf8)
        self.assertEqual(status, b"HTTP/1.0 407 Unauthorized")

    def test_users_by_address_and_by_address_and_mac(self):
        arp = tempfile.NamedTemporaryFile("w", suffix=".arp", delete=False)
        self.addCleanup(os.unlink, arp.name)
        arp.write("IP address       HW type     Flags       HW address            Mask     Device\n"
                  "127.0.0.6        0x1         0x2         00:11:22:33:44:55     *        eth0\n"
                  "127.0.0.7        0x1         0x2         00:11:22:33:44:56     *        eth0\n"
                  "127.0.0.8        0x1         0x0         00:11:22:33:44:55     *        eth0\n")
        arp.close()
        self.start([("127.0.0.5", user("По адресу", by_address=True)),
                    ("127.0.0.6", user("С MAC", "001122334455", by_address=True)),
                    ("127.0.0.7", user("Чужой MAC", "001122334455", by_address=True)),
                    ("127.0.0.8", user("Неполная запись", "001122334455", by_address=True))],
                   env={"QUORVANE_ARP_TABLE": arp.name})
        for source, allowed in (("127.0.0.5", True), ("127.0.0.6", True), ("127.0.0.7", False),
                                ("127.0.0.8", False), ("127.0.0.1", False)):
            status, _, body = curl(self.port, self.origin.url("page.html"), source=source)
            self.assertEqual(status, b"HTTP/1.1 200 OK" if allowed else b"HTTP/1.0 407 Unauthorized", source)


class Charging(ProxyTest):
    def test_the_session_is_charged_every_byte_at_the_groups_prices(self):
        g = self.start([("ivan", user("Ivan", "secret"))],
                       groups=[(0, group(price_in=2.5, price_out=1.25, kurs=30.5, idle=600))])
        # The answers reach the client unchanged, so what the client got is
        # what the gateway received from the server.
        total_in = 0
        for path in ("file.bin", "page.html", "missing.html", "file.bin"):
            answer = exchange(self.port, b"GET " + self.origin.url(path).encode() + b" HTTP/1.1\r\n" +
                              proxy_auth(b"ivan", b"secret") + b"\r\n")
            total_in += len(answer)
        self.assertTrue(answer.endswith(self.body))
        total_out = sum(int(r["length"]) for r in self.origin.wait_requests(4))
        self.assertEqual(g.stop(), 0)

        sessions = []
        logging = os.path.join(g.home, "Logging")
        for name in os.listdir(logging):
            if name.endswith(".lgs"):
                with open(os.path.join(logging, name), "rb") as f:
                    sessions += f.read().decode("cp1251").splitlines()
        self.assertEqual(len(sessions), 1, sessions)
        fields = [f.strip() for f in sessions[0].split(",")]
        time_ms, bytes_in, bytes_out, money, money_nat = (int(f) for f in fields[-5:])
        self.assertEqual((bytes_in, bytes_out), (total_in, total_out))
        self.assertEqual(money, 2500 * bytes_in + 1250 * bytes_out)
        self.assertEqual(money_nat, money * 61 // 2)
        self.assertGreater(time_ms, 0)


class BadRequests(ProxyTest):
    def test_each_bad_request_gets_its_page_and_the_next_request_is_served(self):
        texts = messages()
        self.start([("ivan", user("Ivan", "secret"))])
        auth = proxy_auth(b"ivan", b"secret")
        target = self.origin.url("page.html").encode()
        bad_request = b"HTTP/1.0 400 Failed\r\n" + PAGE_HEADERS
        cases = [
            ("a head over 8 KB without its blank line",
             b"GET " + target + b" HTTP/1.1\r\n" + auth + b"X-Pad: " + b"p" * 9000 + b"\r\n", bad_request, 424),
            ("a malformed request line", b"NONSENSE\r\n\r\n", bad_request, 424),
            ("no version", b"GET " + target + b"\r\n" + auth + b"\r\n", bad_request, 424),
            ("a header line of 100 KB",
             b"GET " + target + b" HTTP/1.1\r\n" + auth + b"X-Long: " + b"v" * 102400 + b"\r\n\r\n", bad_request, 424),
            ("an unresolvable host", b"GET http://no-such-host.invalid/ HTTP/1.1\r\n" + auth + b"\r\n",
             b"HTTP/1.0 404 Not Found\r\n" + PAGE_HEADERS, 421),
        ]
        for name, data, head, text in cases:
            answer = exchange(self.port, data)
            self.assertTrue(answer.startswith(head), (name, answer[:120]))
            self.assertIn(texts[text], answer, name)
            self.assertEqual(curl(self.port, target.decode(), "-U", "ivan:secret")[0], b"HTTP/1.1 200 OK", name)

        # A client that closes in the middle of its head leaves nothing behind.
        for _ in range(20):
            s = connect(self.port)
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n")
            s.close()
        self.assertEqual(curl(self.port, target.decode(), "-U", "ivan:secret")[0], b"HTTP/1.1 200 OK")
        self.assertEqual(len(self.origin.requests()), len(cases) + 1)


class Closing(ProxyTest):
    def test_a_request_without_a_body_closes_with_its_answer_one_with_a_body_lingers(self):
        """Bytes sent after the answer's end meet a reset only where the
        gateway closed at once; while it lingers, it reads and drops them."""
        self.start([("ivan", user("Ivan", "secret"))])
        target = self.origin.url("page.html").encode()
        auth = proxy_auth(b"ivan", b"secret")
        cases = [
            ("no body", b"GET " + target + b" HTTP/1.1\r\n" + auth + b"\r\n", True),
            ("a body", b"POST " + target + b" HTTP/1.1\r\n" + auth + b"Content-Length: 5\r\n\r\nhello", False),
        ]
        for name, request, reset in cases:
            s = connect(self.port)
            s.settimeout(30 * SLOW)
            s.sendall(request)
            answer = read_until_closed(s)
            self.assertTrue(answer.startswith(b"HTTP/1.1 "), (name, answer[:80]))
            got_reset = False
            try:
                s.sendall(b"more")
                s.recv(16)
                s.sendall(b"more")
                s.recv(16)
            except (ConnectionResetError, BrokenPipeError):
                got_reset = True
            s.close()
            self.assertEqual(got_reset, reset, name)
