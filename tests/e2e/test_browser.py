"""A real browser through the gateway: Debian's headless chromium with the
gateway as its proxy and a user known by its address loads a page from
nginx and the gateway's statistics page, and the rendered pages show the
Cyrillic texts and the user's figures. The browser no longer speaks ftp://
at all, so an FTP listing page is fetched through the gateway by curl and
the browser renders that page from a file."""

import os
import shutil
import subprocess
import tempfile
import unittest

from ftpservers import PyFtpd
from qvtest import SLOW, GatewayTest, free_port
from servers import Origin, config, user
from test_http_proxy import curl

BROWSERS = ("chromium-headless-shell", "chromium")


def browser():
    for name in BROWSERS:
        path = shutil.which(name) or shutil.which(name, path="/usr/lib/chromium")
        if path:
            return path
    return None


class Browser(GatewayTest):
    def setUp(self):
        self.program = browser()
        if not self.program:
            self.skipTest("no chromium installed")
        page = '<html><head><meta charset="utf-8"></head><body><p>Привет из nginx</p></body></html>'
        self.origin = Origin({"page.html": page.encode("utf-8")})
        self.addCleanup(self.origin.close)
        self.port = free_port()
        self.g = self.gateway(config(self.port, [("127.0.0.1", user("Пётр Иванов", by_address=True))]))
        self.g.wait_port(self.port)

    def dump(self, url):
        profile = tempfile.mkdtemp(prefix="qv-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        out = subprocess.run([self.program, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--user-data-dir=" + profile, "--proxy-server=http://127.0.0.1:%d" % self.port,
                              "--proxy-bypass-list=<-loopback>", "--dump-dom", url],
                             capture_output=True, timeout=120 * SLOW)
        return out.stdout.decode("utf-8", "replace")

    def test_pages_through_the_gateway(self):
        self.assertIn("Привет из nginx", self.dump(self.origin.url("page.html")))
        page = self.dump("http://quorvane/stat.html")
        self.assertIn("Статистика пользователя Пётр Иванов", page)
        self.assertIn("<td>Пн", page.replace("</td>", ""))  # the work-time table's weekdays
        self.assertNotIn("%USER_NAME%", page)
        home = self.dump("http://quorvane/")
        self.assertIn("шлюз в Интернет", home)

    def test_an_ftp_listing_page(self):
        ftpd = PyFtpd({"pub/Отчёт за май.txt": b"x" * 3000, "pub/Архив/a": b"a"})
        self.addCleanup(ftpd.close)
        _, _, body = curl(self.port, "ftp://127.0.0.1:%d/pub/" % ftpd.port, source="127.0.0.1")
        page = os.path.join(tempfile.mkdtemp(prefix="qv-listing-"), "listing.html")
        self.addCleanup(shutil.rmtree, os.path.dirname(page), True)
        with open(page, "wb") as f:
            f.write(body)
        dom = self.dump("file://" + page)
        self.assertIn("Отчёт за май.txt</a>", dom)
        self.assertIn("[Архив]</a>", dom)
        self.assertIn("FTP: /pub/", dom)


if __name__ == "__main__":
    unittest.main()
