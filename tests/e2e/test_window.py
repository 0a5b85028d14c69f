"""The windowed program: without a display it runs on Qt's offscreen
platform and says so, with a display (Xvfb) it runs on it; either way the
gateway serves and stops in order. Under Xvfb with a window manager and a
tray host, the tray drives the window as an administrator would."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from qvtest import SLOW, GatewayTest, free_port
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

    def background(self, args, **kw):
        """A helper program, ended when the test ends."""
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)

        def stop():
            # twm takes SIGTERM only with its next X event: killed if it waits.
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.addCleanup(stop)
        return p

    def xvfb(self):
        """A fresh X server; its display name."""
        read, write = os.pipe()
        self.background(["/usr/bin/Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                         "-screen", "0", "1024x768x24"], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        return ":" + number

    @unittest.skipUnless(os.path.exists("/usr/bin/Xvfb"), "Xvfb is not installed")
    def test_on_a_display_the_window_runs_there(self):
        g = self.start([("ivan", user("Иван", "pw"))], DISPLAY=self.xvfb())
        self.serve_and_stop(g, "ivan", "Иван")
        self.assertFalse(any("no display" in l for l in g.seen + list(g.lines.queue)))

    @unittest.skipUnless(all(shutil.which(t) for t in ("Xvfb", "twm", "trayer", "xdotool", "xwininfo")),
                         "Xvfb, twm, trayer, xdotool or xwininfo is not installed")
    def test_the_close_question_leaves_the_tray_icon_live(self):
        display = self.xvfb()
        env = dict(os.environ, DISPLAY=display)
        rc = tempfile.NamedTemporaryFile("w", suffix=".twmrc", delete=False)
        self.addCleanup(os.unlink, rc.name)
        rc.write("".join('%s "fixed"\n' % f for f in ("TitleFont", "ResizeFont", "MenuFont", "IconFont",
                                                     "IconManagerFont")) + "RandomPlacement\n")
        rc.close()
        self.background(["twm", "-f", rc.name], env=env)
        self.close_question_with_tray(display, env)

    @unittest.skipUnless(all(shutil.which(t) for t in ("Xvfb", "openbox", "trayer", "xdotool", "xwininfo")),
                         "Xvfb, openbox, trayer, xdotool or xwininfo is not installed")
    def test_under_another_window_manager_too(self):
        # A window manager of another kind (focus, stacking, minimising of
        # its own): the question still never blocks the tray.
        display = self.xvfb()
        env = dict(os.environ, DISPLAY=display)
        self.background(["openbox", "--sm-disable"], env=env)
        self.close_question_with_tray(display, env)

    def close_question_with_tray(self, display, env):
        """With a window manager running: a tray host, then the close question
        minimised, the window opened from the tray, the same question brought
        back by Close, and Да ending the program."""
        self.background(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                         "--width", "120", "--heighttype", "pixel", "--height", "24"], env=env)

        def xdo(*args):
            return subprocess.run(["xdotool"] + list(args), env=env, capture_output=True,
                                  text=True).stdout.split()

        def viewable(w):
            out = subprocess.run(["xwininfo", "-id", w], env=env, capture_output=True, text=True).stdout
            return "IsViewable" in out

        def until(what, check, act=None, timeout=10 * SLOW):
            end = time.time() + timeout
            while time.time() < end:
                if act:
                    act()
                got = check()
                if got:
                    return got
                time.sleep(0.5)
            self.fail(what)

        def named(title):
            return [w for w in xdo("search", "--name", "^%s$" % re.escape(title)) if viewable(w)]

        def icon():
            # The program's window inside the tray: small, near the bottom right.
            for w in xdo("search", "--class", "Quorvane"):
                geo = dict(kv.split("=") for kv in xdo("getwindowgeometry", "--shell", w))
                if viewable(w) and int(geo["WIDTH"]) <= 32 and int(geo["Y"]) > 700:
                    return int(geo["X"]) + int(geo["WIDTH"]) // 2, int(geo["Y"]) + int(geo["HEIGHT"]) // 2
            return None

        def tray_close():
            xdo("mousemove", str(x), str(y), "click", "3")
            time.sleep(0.5)
            xdo("key", "Down", "Down", "Return")  # Закрыть

        g = self.start([("ivan", user("Иван", "pw"))], DISPLAY=display)
        x, y = until("no tray icon", icon)
        tray_close()
        question = until("no question", lambda: named("Quor Vane V2.8 "))[0]
        # Minimised, the question is out of sight; the tray still answers.
        xdo("windowminimize", question)
        until("the question stayed", lambda: not viewable(question))
        until("a double click did not open the window", lambda: named("Quor Vane V2.8"),
              lambda: xdo("mousemove", str(x), str(y), "click", "--repeat", "2", "--delay", "100", "1"))
        until("Close did not bring the question back", lambda: viewable(question), tray_close)
        self.assertEqual(named("Quor Vane V2.8 "), [question])  # the same one, not a second
        self.assertIsNone(g.proc.poll())
        # Да (the default button) ends the program in order.
        geo = dict(kv.split("=") for kv in xdo("getwindowgeometry", "--shell", question))
        xdo("mousemove", str(int(geo["X"]) + 20), str(int(geo["Y"]) + 20))
        xdo("windowfocus", "--sync", question)
        xdo("key", "Return")
        self.assertEqual(g.proc.wait(timeout=10 * SLOW), 0)


if __name__ == "__main__":
    unittest.main()
