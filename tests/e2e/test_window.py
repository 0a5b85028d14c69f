"""The windowed program: without a display it runs on Qt's offscreen
platform and says so, with a display (Xvfb) it runs on it; either way the
gateway serves and stops in order."""

import glob
import os
import subprocess
import unittest

from qvtest import GatewayTest, free_port
from servers import Origin, config, user
from test_http_proxy import curl

DISPLAY_VARS = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")


class WindowedProgram(GatewayTest):
    def setUp(self):
        self.origin = Origin({"page.html": b"<p>hello</p>\n"})
        self.addCleanup(self.origin.close)
        self.port = free_port()

    def start(self, users, **env):
        g = self.gateway(config(self.port, users), start=False)
        for name in DISPLAY_VARS:
            g.env.pop(name, None)
        g.env.update(env)
        g.start()
        g.wait_port(self.port)
        return g

    def session_lines(self, g):
        text = ""
        for path in glob.glob(os.path.join(g.home, "Logging", "*.lgs")):
            with open(path, "rb") as f:
                text += f.read().decode("cp1251")
        return text

    def serve_and_stop(self, g, login, name):
        status, _, body = curl(self.port, self.origin.url("page.html"), "-U", login + ":pw")
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(body, b"<p>hello</p>\n")
        self.assertNotIn(name, self.session_lines(g))
        self.assertEqual(g.stop(), 0)
        self.assertIn(name, self.session_lines(g))

    def test_without_a_display_it_says_so_and_serves_500_users(self):
        users = [("user%d" % i, user("Пользователь %d" % i, "pw")) for i in range(500)]
        g = self.start(users)
        g.wait_line(lambda l: "no display" in l and "offscreen" in l)
        self.serve_and_stop(g, "user321", "Пользователь 321")

    def test_a_display_that_cannot_be_opened_falls_back_to_offscreen(self):
        g = self.start([("ivan", user("Иван", "pw"))], DISPLAY=":%d" % (free_port() % 5000 + 1000))
        g.wait_line(lambda l: "no display" in l and "offscreen" in l)
        self.serve_and_stop(g, "ivan", "Иван")

    @unittest.skipUnless(os.path.exists("/usr/bin/Xvfb"), "Xvfb is not installed")
    def test_on_a_display_the_window_runs_there(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                                 "-screen", "0", "1024x768x24"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)

        def stop_xvfb():
            xvfb.terminate()
            xvfb.wait()
        self.addCleanup(stop_xvfb)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        g = self.start([("ivan", user("Иван", "pw"))], DISPLAY=":" + number)
        self.serve_and_stop(g, "ivan", "Иван")
        self.assertFalse(any("no display" in l for l in g.seen + list(g.lines.queue)))


if __name__ == "__main__":
    unittest.main()
