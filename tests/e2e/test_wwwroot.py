"""The gateway's own site through curl: templates for a user known by address
and one with credentials, the administrators' folder, CGI programs with their
limits, and paths that try to leave wwwroot."""

import os
import subprocess
import time

from qvtest import SLOW, GatewayTest, free_port
from servers import config, user
from test_http_proxy import curl, exchange, messages

OK_HEAD = b"HTTP/1.0 200 OK"


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def admin_user(name, password):
    fields = user(name, password).split("; ")
    fields[14] = "1"
    return "; ".join(fields)


class Site(GatewayTest):
    def setUp(self):
        self.port = free_port()
        self.g = self.gateway(config(self.port, [
            ("127.0.0.5", user("Пётр", by_address=True)),
            ("ivan", user("Иван <i>", "secret")),
            ("boss", admin_user("Начальник", "topsecret"))]), start=False)
        www = os.path.join(self.g.home, "wwwroot")
        self.www = www
        write(os.path.join(www, "stat.htm"), "Имя=%USER_NAME%; день=%STAT_DAY_SEND%; %HOST%%URL%".encode("cp1251"))
        write(os.path.join(www, "plain.txt"), b"%USER_NAME% stays")
        write(os.path.join(www, "big.bin"), os.urandom(3 * 1024 * 1024))
        write(os.path.join(www, "admin", "x.html"), b"<p>%USER_NAME%</p>")
        write(os.path.join(www, "echo.exe"), b"#!/bin/sh\nread q\necho \"query=$q\"\n", 0o755)
        # Dots before the extension: still programs, never sent as text.
        for name in ("report.v2.exe", "tool-1.0.exe"):
            write(os.path.join(www, name), b"#!/bin/sh\nPASSWORD=hunter2\nread q\necho \"ran $q\"\n", 0o755)
        write(os.path.join(www, "endless.exe"), b"#!/bin/sh\necho started\nexec sleep 1000\n", 0o755)
        write(os.path.join(www, "flood.exe"), b"#!/bin/sh\nexec yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
              0o755)
        write(os.path.join(self.g.home, "secret.txt"), b"not for you")
        os.symlink(os.path.join(self.g.home, "secret.txt"), os.path.join(www, "out.txt"))
        self.g.start()
        self.g.wait_port(self.port)

    def get(self, url, *extra, source=None):
        return curl(self.port, url, *extra, source=source)

    def test_pages_templates_and_files(self):
        own = "http://127.0.0.1:%d/" % self.port
        for url in ("http://quorvane/", "http://QUORVANE:81/", own):
            status, headers, body = self.get(url, source="127.0.0.5")
            self.assertEqual(status, OK_HEAD, url)
            self.assertIn("шлюз в Интернет".encode("cp1251"), body)
            self.assertNotIn(b"%CUR_DATE%", body)
            self.assertEqual(headers["content-type"], b"text/html")
        # The gateway's own port asked directly, as a browser asks a site.
        answer = exchange(self.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port)
        self.assertTrue(answer.startswith(OK_HEAD + b"\r\n"), answer[:100])

        status, _, body = self.get("http://quorvane/stat.htm?x", source="127.0.0.5")
        self.assertEqual(status, OK_HEAD)
        self.assertTrue(body.startswith("Имя=Пётр; день=0".encode("cp1251")), body)
        self.assertTrue(body.endswith(b"quorvane/stat.htm?x"), body)
        status, headers, _ = self.get("http://quorvane/stat.htm")
        self.assertEqual(status, b"HTTP/1.0 401 Unauthorized")
        self.assertEqual(headers["www-authenticate"], b'Basic realm="Quorvane"')
        # Credentials for the site, as the browser sends them after the 401.
        status, _, body = self.get("http://quorvane/stat.htm", "-u", "ivan:secret")
        self.assertEqual(status, OK_HEAD)
        self.assertIn("Имя=Иван &lt;i&gt;;".encode("cp1251"), body)

        status, _, body = self.get("http://quorvane/plain.txt")
        self.assertEqual((status, body), (OK_HEAD, b"%USER_NAME% stays"))
        status, headers, body = self.get("http://quorvane/big.bin")
        with open(os.path.join(self.www, "big.bin"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(headers["content-type"], b"application/octet-stream")

    def test_the_administrators_folder(self):
        texts = messages()
        status, _, _ = self.get("http://quorvane/admin/x.html")
        self.assertEqual(status, b"HTTP/1.0 401 Unauthorized")
        status, _, body = self.get("http://quorvane/admin/x.html", "-u", "ivan:secret")
        self.assertEqual(status, OK_HEAD)
        self.assertIn(texts[496], body)
        status, _, body = self.get("http://quorvane/admin/x.html", source="127.0.0.5")
        self.assertIn(texts[496], body)
        status, _, body = self.get("http://quorvane/admin/x.html", "-u", "boss:topsecret")
        self.assertEqual((status, body), (OK_HEAD, b"<p>%USER_NAME%</p>"))  # served as it stands

    def test_paths_out_of_wwwroot(self):
        for path in ("/../secret.txt", "/%2e%2e%2fsecret.txt", "/..%5csecret.txt", "/out.txt", "/admin",
                     "/missing.html"):
            answer = exchange(self.port, b"GET http://quorvane%s HTTP/1.0\r\n\r\n" % path.encode())
            self.assertTrue(answer.startswith(b"HTTP/1.0 404 Not Found\r\n"), (path, answer[:100]))
            self.assertNotIn(b"not for you", answer)

    def test_cgi_programs(self):
        status, _, body = self.get("http://quorvane/echo.exe?a=1&b=2")
        self.assertEqual((status, body), (OK_HEAD, b"query=a=1&b=2\n"))
        status, _, body = self.get("http://quorvane/echo.exe")
        self.assertEqual((status, body), (OK_HEAD, b"query=null\n"))
        for name in ("report.v2.exe", "tool-1.0.exe"):
            status, _, body = self.get("http://quorvane/%s?x=1" % name)
            self.assertEqual((status, body), (OK_HEAD, b"ran x=1\n"), name)

        start = time.time()
        status, _, body = self.get("http://quorvane/endless.exe")
        self.assertEqual((status, body), (OK_HEAD, b"started\n"))
        self.assertLess(time.time() - start, 30 * SLOW)
        status, _, body = self.get("http://quorvane/flood.exe")
        self.assertEqual(status, OK_HEAD)
        self.assertEqual(len(body), 4 << 20)
        # Every program was ended and reaped: none is left, not even a zombie.
        time.sleep(0.5)
        children = subprocess.run(["ps", "--ppid", str(self.g.proc.pid), "-o", "pid=,stat=,comm="],
                                  capture_output=True, text=True).stdout
        self.assertEqual(children.strip(), "")
        self.assertEqual(self.g.stop(), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
