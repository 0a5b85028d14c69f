"""Standard output and standard error of the running gateway: a reader that
never reads holds neither the clients nor the stop, and learns later how
many lines it missed, while a file gets every line, even those of a main
thread that was held for seconds; what LAN clients send never reaches the terminal or a
log file as a control character; system error texts stay readable under a
Russian locale."""

import datetime
import fcntl
import http.client
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from qvtest import PROGRAM, PROGRAM_DIR, SLOW, GatewayTest, connect, free_port, read_until_closed
from servers import Origin, config, group
from socks_support import greet, socks_user
from test_logs import day_name, log_lines

# How long the gateway waits for a reader that takes nothing before it drops
# lines, and what it says then.
READER_STALL = 5
DROPPED = "Вывод не читали дольше %d с или не успевали читать, пропущено строк: " % READER_STALL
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


def start_requests(port, origin, path, total, clients):
    """`total` GETs of the origin's `path` (numbered), from `clients`
    threads at once: the threads, started, and the list of failed numbers."""
    failed = []

    def client(first):
        for i in range(first, total, clients):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60 * SLOW)
                c.request("GET", origin.url(path + "&n=%d" % i))
                if c.getresponse().status != 200:
                    failed.append(i)
                c.close()
            except OSError:
                failed.append(i)
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    return threads, failed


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


    def read_fifo_until(self, reader, predicate, timeout=30 * SLOW, got=b""):
        """Reads the FIFO (while the program writes on) until predicate holds
        for what came; what came."""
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


class NobodyReads(ConsoleTest):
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

        # Every request puts a monitor line of some 600 bytes on standard output:
        # 900 KB, far past the pipe and the queue's bound, which keeps lines
        # past it while the reader has been away only a short while.
        long_path = "a?" + "x" * 500
        first = 1500
        codes, errors = self.fetch_all(port, [origin.url(long_path + "&n=%d" % i) for i in range(first)])
        self.assertEqual(codes, ["200"] * first, errors)
        # Away for longer than that: what comes now is dropped.
        time.sleep(READER_STALL + 1)
        second = 100
        codes, errors = self.fetch_all(port, [origin.url(long_path + "&n=%d" % i)
                                              for i in range(first, first + second)])
        self.assertEqual(codes, ["200"] * second, errors)
        total = first + second

        # A reader at last: every line kept comes, and where lines are missing
        # a notice says how many, once the output was read up to there.
        def whole(got):
            if not got.endswith(b"\n"):
                return False
            shown, dropped, _ = accounted(got.decode("utf-8").splitlines())
            return len(shown) + dropped >= total
        lines = self.read_fifo_until(reader, whole).decode("utf-8").splitlines()
        shown, dropped, _ = accounted(lines)
        self.assertEqual(len(shown) + dropped, total, "every line is shown or counted")
        self.assertLessEqual(set(shown), set(range(total)))
        self.assertGreaterEqual(dropped, second)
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


class SlowReader(ConsoleTest):
    def test_a_reader_slower_than_the_clients_gets_what_fits_and_hears_the_count_of_the_rest(self):
        """A terminal over a slow link reads all the time, at 20 KB/s, while 16
        clients make the gateway write 7 KB lines far faster: the queue holds
        its bound, the clients are served, and the lines past it are counted
        to the reader."""
        origin = self.origin()
        port = free_port()
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        fcntl.fcntl(writer, F_SETPIPE_SZ, 65536)
        g = self.started(self.office(port), writer)
        os.close(writer)
        g.wait_port(port)

        got = [b""]
        stop = threading.Event()

        def slow():
            while not stop.is_set():
                ready, _, _ = select.select([reader], [], [], 0.1)
                if ready:
                    got[0] += os.read(reader, 2048)
                time.sleep(0.1)
        reading = threading.Thread(target=slow)
        reading.start()

        total, clients = 1600, 16
        path = "a?" + "x" * 7000  # 11 MB of lines in all
        threads, failed = start_requests(port, origin, path, total, clients)
        for t in threads:
            t.join()
        stop.set()
        reading.join()
        self.assertEqual(failed, [])
        slowly = got[0]

        # Read at full speed now: every line is there or counted.
        def whole(data):
            if not data.endswith(b"\n"):
                return False
            shown, dropped, _ = accounted(data.decode("utf-8").splitlines())
            return len(shown) + dropped >= total
        lines = self.read_fifo_until(reader, whole, got=slowly).decode("utf-8").splitlines()
        shown, dropped, notices = accounted(lines)
        self.assertEqual(len(shown) + dropped, total, "every line is shown or counted")
        self.assertGreater(dropped, 0)
        self.assertGreater(notices, 0)
        self.assertEqual(g.stop(), 0)


class HeldMainThread(ConsoleTest):
    def test_the_lines_of_requests_that_end_during_a_hotswap_all_reach_a_file(self):
        """While a Hotswap of a large file holds the main thread, the lines of
        the requests that end meanwhile wait for it and come to standard output
        in one piece, far past the queue's bound: a file takes them all."""
        origin = self.origin()
        port = free_port()
        out_path = os.path.join(self.tmp, "stdout")
        with open(out_path, "wb") as out:
            g = self.started(self.office(port), out)
        g.wait_port(port)
        big = os.path.join(self.tmp, "users.ini")
        with open(big, "wb") as f:
            f.write(b"[Groups]\r\n00000000=" + group(idle=3600).encode() + b"\r\n[Users]\r\n")
            chunk = "".join("user%07d=%s;\r\n" % (i, "; ".join(["x"] * 38)) for i in range(10000)).encode()
            for _ in range(40 * 1024 * 1024 // len(chunk)):
                f.write(chunk)

        total, clients = 3000, 12
        path = "a?" + "x" * 500  # lines of some 600 bytes: 1.8 MB in all
        threads, failed = start_requests(port, origin, path, total, clients)
        swapped = subprocess.run([os.path.join(PROGRAM_DIR, "Hotswap"), big], env=g.env, capture_output=True,
                                 timeout=300 * SLOW)
        for t in threads:
            t.join()
        self.assertEqual(swapped.returncode, 0, swapped)
        self.assertEqual(failed, [])
        self.assertEqual(g.stop(), 0)
        with open(out_path, "rb") as f:
            lines = f.read().decode("utf-8").splitlines()
        shown, dropped, notices = accounted(lines)
        self.assertEqual((len(shown), dropped, notices), (total, 0, 0), "lines written, dropped, notices")
        self.assertEqual(sorted(shown), list(range(total)))


class HostileClients(ConsoleTest):
    """What a LAN client names is shown, never obeyed: on standard output
    (the terminal, the journal), in the request log and as one line."""

    CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]")

    def assert_clean_output(self, data):
        self.assertIsNone(self.CONTROL.search(data.replace(b"\r\n", b"\n")), data)
        text = data.decode("utf-8")  # the terminal's encoding, whole
        self.assertIsNone(re.search("[\x80-\x9f\u2028-\u202e\u2066-\u2069]", text), "a C1 or bidi control: %r" % text)

    def assert_clean_log(self, data):
        self.assertTrue(data.endswith(b"\r\n"))
        self.assertIsNone(self.CONTROL.search(data.replace(b"\r\n", b"")), data)
        # Windows-1251, where only 0x98 is no letter; and whoever reads the
        # file as UTF-8 must not find a C1 control either.
        self.assertNotIn(b"\x98", data)
        self.assertIsNone(re.search(rb"\xc2[\x80-\x9f]|\xe2\x80[\xa8-\xae]|\xe2\x81[\xa6-\xa9]", data), data)

    def wait_output(self, path, predicate, timeout=20 * SLOW):
        end = time.time() + timeout
        while time.time() < end:
            with open(path, "rb") as f:
                data = f.read()
            if predicate(data):
                return data
            time.sleep(0.1)
        raise AssertionError("not on standard output: %r" % data)

    def test_socks5_names_and_dns_labels_with_control_bytes_are_shown_and_stay_one_line(self):
        http_port, socks_port = free_port(), free_port()
        out_path = os.path.join(self.tmp, "stdout")
        with open(out_path, "wb") as out:
            g = self.started(self.office(http_port, EnableSocks5=1, Socks5Port=socks_port, EnableDns=1,
                                         DnsServer="127.0.0.2; "), out)
        g.wait_port(socks_port)

        # A window title and a cleared screen, then a CSI in UTF-8.
        # A right-to-left override and a "\x0A" of the client's own, which
        # must not read as an escaped line end.
        name = b"evil\x1b]2;owned\x07\x1b[2J\xc2\x9b2J\x7f\xe2\x80\xae\\x0A.test"
        with connect(socks_port) as s:
            greet(s)
            s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", 80))
            self.assertNotEqual(read_until_closed(s)[1:2], b"\x00", "no such host")

        # A DNS label holding a line end and a forged line after it.
        label = b"a\n12.16.26, 00:00:00, FORGED LINE"
        question = bytes([len(label)]) + label + b"\x04test\x00" + struct.pack(">HH", 1, 1)
        deadline = time.time() + 20 * SLOW
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            # The forwarder opens its port shortly after the start: ask until the line is there.
            while True:
                u.sendto(struct.pack(">6H", 0x1234, 0x0100, 1, 0, 0, 0) + question, ("127.0.0.1", 53))
                with open(out_path, "rb") as f:
                    if b"FORGED LINE" in f.read():
                        break
                self.assertLess(time.time(), deadline, "no DNS line")
                time.sleep(1)

        data = self.wait_output(out_path, lambda d: b"Socks5, " in d and b"FORGED LINE" in d and d.endswith(b"\n"))
        self.assertEqual(g.stop(), 0)
        self.assert_clean_output(data)
        text = data.decode("utf-8")
        socks = [l for l in text.splitlines() if l.startswith("Socks5, ")]
        self.assertEqual(len(socks), 1, text)
        # Printable bytes as they came; the others shown as \xNN.
        self.assertIn(r", evil\x1B]2;owned\x07\x1B[2J\xC2\x9B2J\x7F\xE2\x80\xAE\x5Cx0A.test, ", socks[0])
        # The question was asked until its line came: each time one line.
        dns = [l for l in text.splitlines() if "FORGED LINE" in l]
        self.assertTrue(dns)
        for line in dns:
            self.assertTrue(line.startswith("DNS_QUEST, from 127.0.0.1, 'A'-a\\x0A12.16.26, 00:00:00, FORGED LINE"),
                            line)

        with open(os.path.join(g.home, "Logging", day_name(datetime.date.today(), "log")), "rb") as f:
            logged = f.read()
        self.assert_clean_log(logged)
        [line] = [l for l in logged.decode("cp1251").split("\r\n") if l.startswith("Socks5, ")]
        self.assertIn(r", evil\x1B]2;owned\x07\x1B[2J\xC2\x9B2J\x7F\xE2\x80\xAE\x5Cx0A.test, ", line)


class RussianLocale(ConsoleTest):
    def test_a_system_error_on_standard_error_is_readable_in_the_locales_encoding(self):
        missing = os.path.join(self.tmp, "missing", "run")
        g = self.gateway(start=False, env={"LANG": "ru_RU.UTF-8", "LC_ALL": "ru_RU.UTF-8", "LANGUAGE": "",
                                           "QUORVANE_RUNTIME_DIR": missing})
        done = subprocess.run([PROGRAM], env=g.env, cwd=g.home, capture_output=True, timeout=60 * SLOW)
        self.assertEqual(done.returncode, 1)
        said = done.stderr.decode("utf-8")
        self.assertIn("Quorvane: cannot create the runtime folder %s: Нет такого файла или каталога\n" % missing,
                      said)
