"""Quorvane.ini while the gateway runs: a file another program is filling is
never written over (the write waits for a later save), and a write that the
file-size limit refuses fails like any failed write."""

import os
import queue
import resource
import subprocess
import threading
import time
import unittest

from qvtest import PROGRAM, SLOW, Gateway, GatewayTest, free_port, ini_text
from servers import ALL_HOURS, config, record

# Written otherwise than the program writes it ("46000.0"), so the first
# ticket save has a value to write.
TICKET = "1; 46000.0; 46000; 0; 1000; 0; 0; 0; 0; 2000; 0; 0; 0;"


def sections(port, marker, ticket=True):
    ivan = record({0: "Ivan", 1: "pw", 10: ALL_HOURS, 13: 0, 26: 1, 29: 1, 30: 1})
    out = config(port, [("ivan", ivan)], Marker=marker)
    return out + [("Tickets", [("ivan", TICKET)])] if ticket else out


class ErrorLines:
    """The program's standard error, line by line, as it comes."""

    def __init__(self, proc):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(proc.stderr,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait(self, predicate, timeout):
        return Gateway.wait_line(self, predicate, timeout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class RestoredWhileRunning(GatewayTest):
    def test_a_file_refilled_through_a_redirect_survives_and_gets_the_ticket_at_a_later_save(self):
        port = free_port()
        g = self.gateway(sections(port, "before"))
        err = ErrorLines(g.proc)
        g.wait_port(port)
        ini = os.path.join(g.home, "Quorvane.ini")
        good = ini_text(sections(port, "restored", ticket=False))
        # (sleep 12; cat good.ini) > Quorvane.ini: emptied at once, filled
        # through the same descriptor once a ticket save has come and gone.
        with open(ini, "wb") as f:
            err.wait(lambda l: "Quorvane.ini" in l and "put off" in l, 30 * SLOW)
            f.write(good)
        end = time.time() + 30 * SLOW
        while b"[Tickets]" not in read(ini) and time.time() < end:
            time.sleep(0.2)
        after = read(ini)
        self.assertTrue(after.startswith(good), after)
        self.assertIn(b"[Tickets]\r\nivan=1; 46000; 46000; 0; 1000;", after[len(good):])
        self.assertEqual(g.stop(), 0)


class FileSizeLimit(GatewayTest):
    def test_a_save_past_the_limit_fails_like_any_write_and_leftovers_go_at_the_start(self):
        port = free_port()
        # Larger than the limit, so no copy of it can be written.
        g = self.gateway(sections(port, "x" * 3000), start=False)
        ini = os.path.join(g.home, "Quorvane.ini")
        before = read(ini)
        left = os.path.join(g.home, ".Quorvane.ini.AbC123")  # a write of ours, cut short
        other = os.path.join(g.home, ".Quorvane.ini.bak")  # not ours
        for path in (left, other):
            with open(path, "wb") as f:
                f.write(b"[Users]\r\nivan=Ivan; *secret;\r\n")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, resource.RLIM_INFINITY))

        g.proc = subprocess.Popen([PROGRAM], env=g.env, cwd=g.home, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=limit)
        threading.Thread(target=g._read, args=(g.proc.stdout,), daemon=True).start()
        err = ErrorLines(g.proc)
        g.wait_port(port)
        self.assertFalse(os.path.exists(left))
        self.assertTrue(os.path.exists(other))
        err.wait(lambda l: "Quorvane.ini" in l and "File too large" in l, 30 * SLOW)
        self.assertIsNone(g.proc.poll())
        self.assertEqual(read(ini), before)
        temps = sorted(n for n in os.listdir(g.home) if n.startswith(".Quorvane.ini."))
        self.assertEqual(temps, [".Quorvane.ini.bak"])
        self.assertEqual(g.stop(), 1)  # the stop's ticket save fails too, and says so


if __name__ == "__main__":
    unittest.main()
