"""Dial-on-demand through the HTTP proxy, with a stand-in for pppd that
brings a tun interface up in the test's own network namespace: a request
while the line is down dials it, the line hangs up after the idle time, a
busy line is not redialled during its pause, the password never reaches a
command line or an environment, and without pppd the gateway says so once
and goes on serving."""

import json
import os
import subprocess
import time
import unittest

from qvtest import SLOW, GatewayTest, connect, free_port
from servers import Origin, config, user
from test_http_proxy import curl

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_pppd.py")
SECRET = "s3cret-dial"


def interfaces():
    """The interfaces of this network namespace (sysfs may show another's)."""
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    return [line.split(":")[1].strip().split("@")[0] for line in out.splitlines() if ":" in line]


class DialUpTest(GatewayTest):
    def setUp(self):
        self.origin = Origin({"a.txt": b"through the line\n"})
        self.addCleanup(self.origin.close)
        self.port = free_port()

    def start(self, mode="up", pppd=FAKE, **system):
        base = {"EnableDialUp": 1, "DialUpConnection": "isp", "DialUpUser": "du",
                "DialUpPassword": SECRET, "DialUpIdleTime": 2, "DialUpWaitRepet": 30}
        base.update(system)
        g = self.gateway(config(self.port, [("127.0.0.1", user("Office", by_address=True))], **base),
                         start=False)
        peers = os.path.join(g.home, "peers")
        rundir = os.path.join(g.home, "pppd-run")
        os.mkdir(peers)
        os.mkdir(rundir)
        with open(os.path.join(peers, "isp"), "w") as f:
            f.write("/dev/ttyS0 115200\n")
        self.log = os.path.join(g.home, "pppd.log")
        self.rundir = rundir
        g.env.update({"QUORVANE_PPPD": pppd, "QUORVANE_PPP_PEERS": peers, "QUORVANE_PPP_RUNDIR": rundir,
                      "FAKE_PPPD_LOG": self.log, "FAKE_PPPD_MODE": mode, "FAKE_PPPD_SECRET": SECRET})
        self.addCleanup(self.hang_up_leftovers)
        g.start()
        g.wait_port(self.port)
        return g

    def hang_up_leftovers(self):
        if "qvppp0" in interfaces():
            os.system("ip link del qvppp0")

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def session_log(self, g):
        logging = os.path.join(g.home, "Logging")
        text = ""
        for name in sorted(os.listdir(logging)):
            if name.endswith(".lgs"):
                with open(os.path.join(logging, name), "rb") as f:
                    text += f.read().decode("cp1251")
        return text

    def wait_for(self, predicate, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return True
            time.sleep(0.1)
        return predicate()

    def test_a_request_dials_and_the_idle_line_hangs_up(self):
        # Idle long enough that a loaded machine looks at the line before it goes.
        g = self.start(DialUpIdleTime=8)
        self.assertNotIn("qvppp0", interfaces())
        status, _, body = curl(self.port, self.origin.url("a.txt", host="localhost"))
        self.assertIn(b"200", status)
        self.assertEqual(body, b"through the line\n")
        self.assertIn("qvppp0", interfaces())
        calls = self.calls()
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0]["args"][:3], ["call", "isp", "updetach"])
        self.assertIn("du", calls[0]["args"])
        self.assertEqual(calls[0]["password"], SECRET)  # through the pipe only
        self.assertFalse(calls[0]["secret_in_cmdline"])
        self.assertFalse(calls[0]["secret_in_environ"])
        self.assertTrue(self.wait_for(lambda: "DIALUP_CONNECT: OK" in self.session_log(g), 5 * SLOW))
        # The line goes down a little after the idle time.
        self.assertTrue(self.wait_for(lambda: "qvppp0" not in interfaces(), 10 * SLOW))
        self.assertTrue(self.wait_for(lambda: "DIALUP_DISCONNECT" in self.session_log(g), 5 * SLOW))
        self.assertEqual(g.stop(), 0)
        log = self.session_log(g)
        self.assertNotIn(SECRET, log)
        line = [l for l in log.split("\r\n") if l.startswith("DIALUP_CONNECT")][0]
        self.assertRegex(line, r"^DIALUP_CONNECT: OK, , , \d\d\.\d\d\.\d\d, \d\d:\d\d:\d\d, , , $")

    def test_a_busy_line_is_not_redialled_during_its_pause(self):
        g = self.start(mode="busy", DialUpWaitRepet=3)
        # An idle client keeps a connection open, so the pause holds.
        idle = connect(self.port)
        self.addCleanup(idle.close)
        status, _, _ = curl(self.port, self.origin.url("a.txt"))
        self.assertIn(b"200", status)  # released after the failed attempt
        started = time.time()
        status, _, _ = curl(self.port, self.origin.url("a.txt"))
        self.assertIn(b"200", status)  # it waited for the next attempt, not for ever
        self.assertLess(time.time() - started, 30 * SLOW)
        calls = self.calls()
        self.assertEqual(len(calls), 2)
        self.assertGreaterEqual(calls[1]["time"] - calls[0]["time"], 3)
        self.assertTrue(self.wait_for(lambda: "DIALUP_CONNECT: The line is busy." in self.session_log(g), 5 * SLOW))
        self.assertEqual(g.stop(), 0)

    def test_stop_hangs_up_a_line_that_is_up(self):
        g = self.start(DialUpIdleTime=600)
        curl(self.port, self.origin.url("a.txt", host="localhost"))
        self.assertIn("qvppp0", interfaces())
        self.assertEqual(g.stop(), 0)
        self.assertNotIn("qvppp0", interfaces())
        self.assertIn("DIALUP_DISCONNECT", self.session_log(g))

    def test_without_pppd_the_error_is_said_once_and_local_servers_are_served(self):
        g = self.start(pppd=os.path.join(os.path.dirname(FAKE), "no-such-pppd"), DialUpCheckNecessity=1)
        for _ in range(2):
            status, _, body = curl(self.port, self.origin.url("a.txt"))
            self.assertIn(b"200", status)
        self.assertEqual(g.stop(), 0)
        err = g.proc.stderr.read().decode("utf-8", "replace")
        self.assertEqual(err.count("rasapi32.dll"), 1, err)


if __name__ == "__main__":
    unittest.main()
