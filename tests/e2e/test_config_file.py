"""Quorvane.ini while the gateway runs: a file another program is filling is
never written over (the write waits for a later save), a file that lost the
configuration gets it back whole, a stop writes what it owes once the other
program is done (or names what it could not write), and a write that the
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


def running(test):
    """A gateway with an open ticket, serving: its port, itself, its standard
    error and the path of its Quorvane.ini."""
    port = free_port()
    g = test.gateway(sections(port, "before"))
    err = ErrorLines(g.proc)
    g.wait_port(port)
    return port, g, err, os.path.join(g.home, "Quorvane.ini")


class RestoredWhileRunning(GatewayTest):
    def test_a_file_refilled_through_a_redirect_survives_and_gets_the_ticket_at_a_later_save(self):
        port, g, err, ini = running(self)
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


TICKET_SAVED = b"[Tickets]\r\nivan=1; 46000; 46000; 0; 1000;"


def shell(command, g):
    """The command in sh, in the program directory; $QV is the gateway's pid."""
    env = dict(g.env, QV=str(g.proc.pid))
    return subprocess.run(["sh", "-c", command], cwd=g.home, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60 * SLOW)


class StopAfterAnOutsideWrite(GatewayTest):
    def test_the_stop_waits_for_the_other_writer_then_writes_the_open_tickets_and_ends_with_0(self):
        cases = [
            # A backup without [Tickets], then a restart, as `cp ... && systemctl restart`.
            ("restored backup", "cp backup.ini Quorvane.ini && sleep 2 && kill -TERM $QV", "backup"),
            # The shell empties the file; cat finds nothing to write.
            ("emptied", "cat missing.ini > Quorvane.ini; sleep 2; kill -TERM $QV", "before"),
            # Still filling the file when the stop comes.
            ("writer still at work", "(sleep 3; cat backup.ini) > Quorvane.ini & sleep 0.5; kill -TERM $QV; wait",
             "backup"),
        ]
        for what, command, marker in cases:
            with self.subTest(what):
                port, g, err, ini = running(self)
                with open(os.path.join(g.home, "backup.ini"), "wb") as f:
                    f.write(ini_text(sections(port, "backup", ticket=False)))
                shell(command, g)
                self.assertEqual(g.proc.wait(timeout=30 * SLOW), 0)
                after = read(ini)
                self.assertIn(b"Marker=" + marker.encode(), after)
                self.assertIn(b"[Users]\r\nivan=", after)
                self.assertIn(TICKET_SAVED, after)
                if marker == "before":
                    err.wait(lambda l: "Quorvane.ini had lost" in l and "written back" in l, 5 * SLOW)
                # The next start has the users, the HTTP port and the ticket.
                g.start()
                g.wait_port(port)
                self.assertEqual(g.stop(), 0)
                self.assertIn(TICKET_SAVED, read(ini))

    def test_a_writer_holding_the_file_past_the_wait_gets_each_ticket_named_with_its_balance(self):
        port = free_port()
        g = self.gateway(sections(port, "before"), start=False)
        ini = os.path.join(g.home, "Quorvane.ini")
        before = read(ini)
        with open(ini, "ab"):  # exec 3>>Quorvane.ini, never closed in time
            g.start()
            err = ErrorLines(g.proc)
            g.wait_port(port)
            started = time.time()
            self.assertEqual(g.stop(timeout=60 * SLOW), 1)
            self.assertGreater(time.time() - started, 9)  # it waited for the writer first
        line = err.wait(lambda l: "ticket of ivan" in l, 5 * SLOW)
        self.assertIn("not written", line)
        self.assertIn("left:", line)
        self.assertIn("[Tickets] ivan=1; 46000; 46000; 0; 1000;", line)
        self.assertEqual(read(ini), before)


class EmptiedWhileRunning(GatewayTest):
    def test_an_emptied_file_gets_the_whole_configuration_back_not_the_tickets_alone(self):
        port, g, err, ini = running(self)
        shell("cat missing.ini > Quorvane.ini", g)
        err.wait(lambda l: "Quorvane.ini" in l and "put off" in l and "[users]" in l, 30 * SLOW)
        # Taken as deliberate after 30 s of standing still: then written back whole.
        err.wait(lambda l: "Quorvane.ini had lost" in l and "written back" in l, 60 * SLOW)
        after = read(ini)
        self.assertIn(b"HttpPort=%d" % port, after)
        self.assertIn(b"Marker=before", after)
        self.assertIn(b"[Users]\r\nivan=", after)
        self.assertIn(b"[Tickets]\r\nivan=1; 46000", after)
        # The ticket as read at the start, or already as the 10-s save writes it.
        end = time.time() + 20 * SLOW
        while TICKET_SAVED not in read(ini) and time.time() < end:
            time.sleep(0.2)
        self.assertIn(TICKET_SAVED, read(ini))
        self.assertEqual(g.stop(), 0)
        g.start()
        g.wait_port(port)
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
