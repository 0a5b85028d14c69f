"""A real browser through the gateway: Debian's headless chromium with the
gateway as its proxy and a user known by its address loads a page from
nginx and the gateway's statistics page, and the rendered pages show the
Cyrillic texts and the user's figures. (The browser no longer speaks ftp://
at all, so listings are left to curl.)"""

import os
import shutil
import subprocess
import tempfile
import unittest

from qvtest import SLOW, GatewayTest, free_port
from servers import Origin, config, user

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


if __name__ == "__main__":
    unittest.main()
