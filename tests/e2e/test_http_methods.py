"""Requests with a body and requests without an answer body through the HTTP
proxy: a large POST (curl asks "Expect: 100-continue") reaches the server
byte for byte and is charged as sent, and a HEAD answer ends without a body."""

import hashlib
import http.server
import os
import threading
import time

from qvtest import SLOW, GatewayTest, free_port
from servers import Origin, config, user
from test_http_proxy import curl, exchange, proxy_auth


class Upload(http.server.BaseHTTPRequestHandler):
    """Answers a POST with the SHA-256 and length of the body it read."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        digest, left = hashlib.sha256(), length
        while left:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        answer = ("%s %d" % (digest.hexdigest(), length - left)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class Methods(GatewayTest):
    def setUp(self):
        self.port = free_port()
        self.g = self.gateway(config(self.port, [("ivan", user("Ivan", "secret"))]))
        self.g.wait_port(self.port)

    def test_a_large_post_reaches_the_server_whole(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upload)
        self.addCleanup(server.server_close)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        body = os.urandom(3 << 20)
        path = os.path.join(self.g.home, "upload.bin")
        with open(path, "wb") as f:
            f.write(body)
        url = "http://127.0.0.1:%d/upload" % server.server_address[1]
        status, _, answer = curl(self.port, url, "-U", "ivan:secret", "--data-binary", "@" + path)
        self.assertEqual(status, b"HTTP/1.1 100 Continue")  # then the answer
        self.assertEqual(answer.decode(), "%s %d" % (hashlib.sha256(body).hexdigest(), len(body)))
        self.assertEqual(self.g.stop(), 0)
        logs = os.path.join(self.g.home, "Logging")
        [name] = [n for n in os.listdir(logs) if n.endswith(".log")]
        with open(os.path.join(logs, name), "rb") as f:
            [line] = f.read().decode("cp1251").splitlines()
        sent = int(line.split(", ")[-2])
        self.assertGreater(sent, len(body), line)  # the body and the head
        self.assertLess(sent, len(body) + 1024, line)

    def test_a_head_answer_ends_without_a_body(self):
        origin = Origin({"big.bin": os.urandom(1 << 20)})
        self.addCleanup(origin.close)
        began = time.monotonic()
        answer = exchange(self.port, b"HEAD " + origin.url("big.bin").encode() + b" HTTP/1.1\r\n" +
                          proxy_auth(b"ivan", b"secret") + b"\r\n")
        self.assertLess(time.monotonic() - began, 10 * SLOW)  # the gateway closed; no wait for a body
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        self.assertIn(b"\r\nContent-Length: %d\r\n" % (1 << 20), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n"), answer[-100:])
        self.assertEqual(self.g.stop(), 0)
