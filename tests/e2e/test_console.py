"""Standard output and standard error of the running gateway: a reader that
never reads holds neither the clients nor the stop, and learns later how
many lines it missed."""

import datetime
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from qvtest import PROGRAM, SLOW, GatewayTest, free_port
from servers import Origin, config, group
from socks_support import socks_user
from test_logs import day_name, log_lines

DROPPED = "Вывод не читался, пропущено строк: "
F_SETPIPE_SZ = 1031


def accounted(lines):
    """Monitor lines of requests numbered "&n=<i>" and notices of lines
    dropped: (the numbers shown, the lines counted as dropped, the notices).
    The ends of connections, and so their lines, may overtake one another."""
    shown, dropped, notices = [], 0, 0
    for line in lines:
        if line.startswith(DROPPED):
            count = int(line[len(DROPPED):])
            assert count > 0, line
            dropped += count
            notices += 1
            continue
        m = re.search(r"^HTTP, .*&n=(\d+)$", line)
        if m:
            shown.append(int(m.group(1)))
    assert len(set(shown)) == len(shown), "a line twice"
    return shown, dropped, notices


class ConsoleTest(GatewayTest):
    def origin(self):
        o = Origin({"a": b"ok\n"})
        self.addCleanup(o.close)
        return o

    def office(self, http_port, **system):
        """Sections: one user known by the client address, every service allowed."""
        return config(http_port, [("127.0.0.1", socks_user("Office", by_address=True))],
                      ((0, group(idle=3600)),), **system)

    def started(self, sections, stdout, env=None):
        """The program with its standard output and error on the descriptor given."""
        g = self.gateway(sections, start=False, env=env)
        g.proc = subprocess.Popen([PROGRAM], env=g.env, cwd=g.home, stdout=stdout, stderr=stdout)
        return g

    def fetch_all(self, port, urls):
        """curl fetches the URLs one after the other, each within its time, and
        stops at the first that fails; the HTTP codes it got."""
        listing = os.path.join(self.tmp, "urls")
        with open(listing, "w") as f:
            for url in urls:
                f.write('url = "%s"\noutput = "/dev/null"\n' % url)
        out = subprocess.run(["curl", "-s", "-S", "-f", "--fail-early", "--noproxy", "", "-x",
                              "http://127.0.0.1:%d" % port, "-m", str(int(10 * SLOW)), "-w", "%{http_code}\\n",
                              "-K", listing], capture_output=True, text=True, timeout=600)
        return out.stdout.split(), out.stderr

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-console-")
        self.addCleanup(shutil.rmtree, self.tmp, True)


class NobodyReads(ConsoleTest):
    def read_fifo_until(self, reader, predicate, timeout=30 * SLOW):
        """Reads the FIFO (while the program writes on) until predicate holds
        for what came; what came."""
        got = b""
        end = time.time() + timeout
        while time.time() < end:
            ready, _, _ = select.select([reader], [], [], 0.1)
            if ready:
                try:
                    got += os.read(reader, 1 << 16)
                except BlockingIOError:
                    pass
                if predicate(got):
                    return got
        raise AssertionError("not in what came: %r" % got[-2000:])

    def test_a_fifo_nobody_reads_holds_neither_the_clients_nor_the_stop_and_hears_the_count_later(self):
        origin = self.origin()
        port = free_port()
        fifo = os.path.join(self.tmp, "out")
        os.mkfifo(fifo)
        # Opened for reading and never read: the reader that went away.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        writer = os.open(fifo, os.O_WRONLY)
        fcntl.fcntl(writer, F_SETPIPE_SZ, 65536)
        g = self.started(self.office(port), writer)
        os.close(writer)
        g.wait_port(port)

        # Every request puts a monitor line of some 600 bytes on standard output.
        long_path = "a?" + "x" * 500
        # The pipe, the queue and the piece being written hold some 950 of them.
        first = 1500
        codes, errors = self.fetch_all(port, [origin.url(long_path + "&n=%d" % i) for i in range(first)])
        self.assertEqual(codes, ["200"] * first, errors)

        # A reader at last: every line kept comes, and where lines are missing
        # a notice says how many, once the output was read up to there.
        def whole(got):
            if not got.endswith(b"\n"):
                return False
            shown, dropped, _ = accounted(got.decode("utf-8").splitlines())
            return len(shown) + dropped >= first
        lines = self.read_fifo_until(reader, whole).decode("utf-8").splitlines()
        shown, dropped, _ = accounted(lines)
        self.assertEqual(len(shown) + dropped, first, "every line is shown or counted")
        self.assertLessEqual(set(shown), set(range(first)))
        self.assertGreater(dropped, 0)
        self.assertTrue(lines[-1].startswith(DROPPED), "the last lines were dropped: %r" % lines[-1])
        # While the reader reads, nothing is lost.
        codes, errors = self.fetch_all(port, [origin.url("a?more=%d" % i) for i in range(5)])
        self.assertEqual(codes, ["200"] * 5, errors)
        more = self.read_fifo_until(reader, lambda got: got.count(b"a?more=") == 5 and got.endswith(b"\n"))
        self.assertNotIn(DROPPED.encode(), more)

        # Away again: the output fills, the clients are served, and SIGTERM
        # stops the program in order at once.
        codes, errors = self.fetch_all(port, [origin.url(long_path + "&again=%d" % i) for i in range(first)])
        self.assertEqual(codes, ["200"] * first, errors)
        began = time.monotonic()
        g.proc.send_signal(signal.SIGTERM)
        self.assertEqual(g.proc.wait(timeout=30 * SLOW), 0)
        took = time.monotonic() - began
        # Within the 2 s; a sanitizer build on a busy machine gets half as much again.
        self.assertLess(took, 2.0 if SLOW == 1.0 else 3.0, "the stop took %.2f s" % took)
        # In order: the open session got its line at the stop.
        sessions = log_lines(g.home, day_name(datetime.date.today(), "lgs"))
        self.assertEqual(len(sessions), 1, sessions)
        self.assertTrue(sessions[0].startswith("Office, 127.0.0.1, 127.0.0.1, "), sessions[0])
