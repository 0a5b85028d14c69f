"""The daily request and session logs written by the running gateway: their
lines after real requests, separators and passwords in them, the end of an
idle session, the day roll-over and the purge of old logs."""

import concurrent.futures
import datetime
import glob
import os
import re
import signal
import subprocess
import time
import unittest

import ctlchannel as ctl
from qvtest import FAKETIME_LIB, SLOW, FakeClock, GatewayTest, connect, free_port, read_until_closed
from servers import Origin, config, group, user, wait_count


def curl(proxy_port, url, *extra):
    """Fetches url through the gateway; returns the bytes curl received
    (head and body) and the body."""
    out = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-x", "http://127.0.0.1:%d" % proxy_port,
                          "-o", "-", "-D", "/dev/stderr", url] + list(extra),
                         capture_output=True, timeout=60 * SLOW)
    return out.stderr, out.stdout


def log_lines(home, name):
    path = os.path.join(home, "Logging", name)
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\r\n"), data[-40:]
    return [line.decode("cp1251") for line in data[:-2].split(b"\r\n")]


def day_name(day, kind):
    return day.strftime("%d-%m-%y-Quorvane.") + kind


STAMP = r"(\d\d\.\d\d\.\d\d), (\d\d:\d\d:\d\d)"


def request_re(kind, name, login, url):
    return re.compile(r"^%s, %s, %s, 127\.0\.0\.1, %s, ([^,\r\n]*), (\d+), (\d+), (\d+), %s$"
                      % (re.escape(kind), re.escape(name), re.escape(login), STAMP, re.escape(url)))


def session_re(name, login):
    return re.compile(r"^%s, %s, 127\.0\.0\.1, %s, (\d+), (\d+), (\d+), (-?\d+), (-?\d+)$"
                      % (re.escape(name), re.escape(login), STAMP))


def parse_stamp(date, clock):
    return datetime.datetime.strptime(date + " " + clock, "%m.%d.%y %H:%M:%S")


class LogTest(GatewayTest):
    def origin(self, files, limit_rate=None):
        o = Origin(files, limit_rate)
        self.addCleanup(o.close)
        return o

    def by_address(self, name, idle=300, **group_prices):
        """Sections with one user, known by the client address 127.0.0.1."""
        return [(0, group(idle=idle, **group_prices))], [("127.0.0.1", user(name, by_address=True))]

    def today(self):
        return datetime.datetime.now().date()


class RequestAndSessionLines(LogTest):
    def test_each_request_and_the_session_get_one_exact_line_and_the_money_follows_the_prices(self):
        body = os.urandom(150000)
        origin = self.origin({"file.bin": body, "small.txt": b"hello\n"})
        port = free_port()
        name = "Иван, отдел"
        groups, users = self.by_address(name, price_in=2.5, price_out=1.25, kurs=30.5)
        g = self.gateway(config(port, users, groups))
        g.wait_port(port)
        urls = [origin.url("file.bin"), origin.url("small.txt"), origin.url("missing,comma?a=1,2")]
        received = []
        for url in urls:
            raw, got = curl(port, url)
            received.append(len(raw) + len(got))
            if url.endswith("file.bin"):
                self.assertEqual(got, body)
        self.assertEqual(g.stop(), 0)

        logged_name = "Иван_ отдел"
        lines = log_lines(g.home, day_name(self.today(), "log"))
        self.assertEqual(len(lines), len(urls), lines)
        recv_total = sent_total = 0
        for url, got in zip(urls, received):
            # Lines follow the ends of the connections, which may overtake one another.
            found = [m for m in (request_re("HTTP", logged_name, "127.0.0.1", url).match(l) for l in lines) if m]
            self.assertEqual(len(found), 1, (url, lines))
            m, line = found[0], found[0].group(0)
            self.assertTrue(m.group(3).startswith("127.0.0.1"), line)
            self.assertEqual(int(m.group(5)), got, line)
            recv_total += int(m.group(5))
            sent_total += int(m.group(6))
        sessions = log_lines(g.home, day_name(self.today(), "lgs"))
        self.assertEqual(len(sessions), 1, sessions)
        m = session_re(logged_name, "127.0.0.1").match(sessions[0])
        self.assertIsNotNone(m, sessions[0])
        time_ms, bytes_in, bytes_out, money, money_nat = (int(m.group(i)) for i in range(3, 8))
        self.assertEqual((bytes_in, bytes_out), (recv_total, sent_total))
        self.assertEqual(money, 2500 * bytes_in + 1250 * bytes_out)
        self.assertEqual(money_nat, money * 61 // 2)
        stamp = parse_stamp(m.group(1), m.group(2))
        self.assertLess(abs((datetime.datetime.now() - stamp).total_seconds()), 120)
        self.assertLess(time_ms, 120000)


class SeparatorsAndPasswords(LogTest):
    def test_a_comma_in_a_host_or_name_never_shifts_a_field_and_url_passwords_are_masked(self):
        # (A login can hold no comma, CR or LF: the configuration refuses it.)
        port = free_port()
        groups, users = self.by_address("a, b")
        g = self.gateway(config(port, users, groups))
        g.wait_port(port)
        for request in (b"GET http://ho,st.invalid/x,y HTTP/1.0\r\n\r\n",
                        b"GET http://user:secret@127.0.0.1:1/dir/ HTTP/1.0\r\n\r\n"):
            s = connect(port)
            s.sendall(request)
            s.settimeout(30 * SLOW)
            while s.recv(4096):
                pass
            s.close()
        curl(port, "ftp://user:secret@127.0.0.1:1/")
        self.assertEqual(g.stop(), 0)
        lines = log_lines(g.home, day_name(self.today(), "log"))
        self.assertEqual(len(lines), 3, lines)
        for line in lines:
            self.assertNotIn("secret", line)
            self.assertEqual(line.split(", ")[1:4], ["a_ b", "127.0.0.1", "127.0.0.1"], line)
        # Lines follow the ends of the connections, which may overtake one another.
        by_url = {line.rsplit(", ", 1)[1]: line for line in lines}
        self.assertEqual(sorted(by_url), ["ftp://user:***@127.0.0.1:1/", "http://ho,st.invalid/x,y",
                                          "http://user:***@127.0.0.1:1/dir/"], lines)
        self.assertRegex(by_url["http://ho,st.invalid/x,y"], r", ho_st\.invalid, \d+, \d+, \d+, http://ho,st\.invalid/x,y$")
        self.assertFalse(any("secret" in line for line in g.seen))


class LoggingFolder(LogTest):
    def test_a_file_in_place_of_the_logging_folder_is_reported_and_the_gateway_serves(self):
        origin = self.origin({"small.txt": b"hello\n"})
        port = free_port()
        groups, users = self.by_address("Ivan")
        g = self.gateway(config(port, users, groups), start=False)
        with open(os.path.join(g.home, "Logging"), "wb") as f:
            f.write(b"not a folder")
        g.start()
        g.wait_port(port)
        self.assertEqual(curl(port, origin.url("small.txt"))[1], b"hello\n")
        self.assertEqual(g.stop(), 0)
        errors = g.proc.stderr.read().decode("utf-8", "replace")
        self.assertIn("/Logging is not a folder the program can write to", errors)


class IdleSession(LogTest):
    def test_with_idle_client_2_the_session_ends_2_to_3_seconds_after_its_last_connection(self):
        origin = self.origin({"small.txt": b"hello\n"})
        port = free_port()
        groups, users = self.by_address("Idle", idle=2)
        g = self.gateway(config(port, users, groups))
        g.wait_port(port)
        curl(port, origin.url("small.txt"))
        done = time.time()
        g.wait_line(lambda l: l.startswith("CLOSE_SESSION, Idle, 127.0.0.1, 127.0.0.1, "), timeout=10 * SLOW)
        waited = time.time() - done
        self.assertGreaterEqual(waited, 1.5)
        self.assertLessEqual(waited, 3 + 2 * SLOW)
        # The line is shown first, then written.
        self.assertEqual(len(wait_count(lambda: log_lines(g.home, day_name(self.today(), "lgs")), 1)), 1)
        self.assertEqual(g.stop(), 0)
        self.assertEqual(len(log_lines(g.home, day_name(self.today(), "lgs"))), 1, "no second line at the stop")


def fetch_status(proxy_port, url):
    """One request on its own connection, closed by the answer; [status code]."""
    s = connect(proxy_port)
    try:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        data = read_until_closed(s)
    finally:
        s.close()
    return data.split(b"\r\n", 1)[0].split(b" ")[1:2]


class StopAfterBurst(LogTest):
    """The ends of the last connections may still wait for the main thread
    when the stop comes: their lines are written all the same."""

    COUNT = 1000

    def burst_then_stop(self, stop):
        origin = self.origin({"small.txt": b"hello\n"})
        port = free_port()
        groups, users = self.by_address("Burst")
        g = self.gateway(config(port, users, groups))
        g.wait_port(port)
        url = origin.url("small.txt")
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(lambda _: fetch_status(port, url), range(self.COUNT)))
        stop(g)
        self.assertEqual(g.proc.wait(timeout=30 * SLOW), 0)
        self.assertEqual(statuses.count([b"200"]), self.COUNT, statuses[:5])
        lines = []
        for path in sorted(glob.glob(os.path.join(g.home, "Logging", "*.log"))):  # midnight may split them
            lines += log_lines(g.home, os.path.basename(path))
        self.assertEqual(len(lines), self.COUNT)
        pattern = request_re("HTTP", "Burst", "127.0.0.1", url)
        self.assertEqual([l for l in lines if not pattern.match(l)], [])

    def test_sigterm_right_after_1000_requests_leaves_1000_lines(self):
        self.burst_then_stop(lambda g: g.proc.send_signal(signal.SIGTERM))

    def test_an_orderly_stop_right_after_1000_requests_leaves_1000_lines(self):
        def terminate(g):
            ch = ctl.Channel(g.runtime)
            try:
                ch.call(ctl.POST, ctl.WM_APPTERMINATE)
            finally:
                ch.close()
        self.burst_then_stop(terminate)


@unittest.skipUnless(os.path.exists(FAKETIME_LIB), "needs the faketime package")
class DayRollOver(LogTest):
    def test_midnight_splits_a_live_download_between_the_two_days(self):
        # However long the start takes, midnight comes only once the main
        # thread turns and the download runs: 400 KB at 20 KB/s last 20 s,
        # and the clock is moved to 5 s before midnight after its first bytes.
        body = os.urandom(400000)
        origin = self.origin({"slow.bin": body, "small.txt": b"hello\n"}, limit_rate="20k")
        port = free_port()
        groups, users = self.by_address("Night")
        g = self.gateway(config(port, users, groups), start=False)
        clock = FakeClock(g.home, datetime.datetime(2026, 3, 5, 23, 50))
        g.env.pop("FAKETIME", None)  # it would take the place of the file
        g.env.update(clock.env())
        g.start()
        g.wait_port(port)
        # The line of a first request is written by the main thread, which
        # builds the window first: on a loaded machine that may take long.
        warm_url, url = origin.url("small.txt"), origin.url("slow.bin")
        warm_raw, warm_got = curl(port, warm_url)
        self.assertEqual(warm_got, b"hello\n")
        g.wait_line(lambda l: l.startswith("HTTP, Night, ") and l.endswith(warm_url), timeout=60 * SLOW)

        head, saved = os.path.join(g.home, "slow.head"), os.path.join(g.home, "slow.bin")
        download = subprocess.Popen(["curl", "-s", "-S", "--noproxy", "", "-x", "http://127.0.0.1:%d" % port,
                                     "-o", saved, "-D", head, url])
        self.addCleanup(lambda: download.poll() is None and (download.kill(), download.wait()))
        end = time.time() + 30 * SLOW
        while not (os.path.exists(saved) and os.path.getsize(saved) > 0):
            self.assertLess(time.time(), end, "the download never began")
            self.assertIsNone(download.poll(), "curl ended before the first bytes")
            time.sleep(0.05)
        clock.set(datetime.datetime(2026, 3, 5, 23, 59, 55))
        self.assertEqual(download.wait(timeout=120 * SLOW), 0)
        with open(head, "rb") as f:
            raw = f.read()
        with open(saved, "rb") as f:
            got = f.read()
        self.assertEqual(got, body)
        self.assertEqual(g.stop(), 0)

        before = log_lines(g.home, "05-03-26-Quorvane.log")
        after = log_lines(g.home, "06-03-26-Quorvane.log")
        self.assertEqual((len(before), len(after)), (2, 1), (before, after))
        warm = request_re("HTTP", "Night", "127.0.0.1", warm_url).match(before[0])
        first = request_re("HTTP", "Night", "127.0.0.1", url).match(before[1])
        second = request_re("HTTP", "Night", "127.0.0.1", url).match(after[0])
        self.assertIsNotNone(warm, before[0])
        self.assertIsNotNone(first, before[1])
        self.assertIsNotNone(second, after[0])
        self.assertEqual(int(warm.group(5)), len(warm_raw) + len(warm_got))
        self.assertEqual(first.group(1), "03.05.26")
        self.assertEqual(second.group(1), "03.06.26")
        self.assertEqual(second.group(2), "00:00:00")
        self.assertGreater(int(first.group(5)), 0)
        self.assertGreater(int(second.group(5)), 0)
        self.assertEqual(int(first.group(5)) + int(second.group(5)), len(raw) + len(got))
        # The session's line for the day at midnight holds the bytes up to it;
        # its line at the stop holds the rest. (That one is stamped with the
        # stop time less the time charged since the last line, which began
        # with the second before midnight, so it may land in either file.)
        sessions = log_lines(g.home, "05-03-26-Quorvane.lgs") + log_lines(g.home, "06-03-26-Quorvane.lgs")
        self.assertEqual(len(sessions), 2, sessions)
        ins = [int(session_re("Night", "127.0.0.1").match(l).group(4)) for l in sessions]
        self.assertEqual(ins, [int(warm.group(5)) + int(first.group(5)), int(second.group(5))])


class Purge(LogTest):
    def test_store_logs_3_deletes_older_daily_logs_and_nothing_else(self):
        port = free_port()
        g = self.gateway(config(port, [], StoreLogs=3), start=False, env={"TZ": "UTC"})
        logging = os.path.join(g.home, "Logging")
        os.mkdir(logging)
        today = datetime.datetime.now(datetime.timezone.utc).date()
        old = [day_name(today - datetime.timedelta(days=4), "log"),
               day_name(today - datetime.timedelta(days=40), "lgs")]
        kept = [day_name(today - datetime.timedelta(days=3), "log"), day_name(today, "lgs"),
                "Quorvane.lgt", "." + old[0], "notes.txt"]
        for name in old + kept:
            with open(os.path.join(logging, name), "wb") as f:
                f.write(b"x\r\n")
        folder = day_name(today - datetime.timedelta(days=50), "log")
        os.mkdir(os.path.join(logging, folder))
        target = os.path.join(g.home, "target.txt")
        with open(target, "wb") as f:
            f.write(b"keep")
        link = day_name(today - datetime.timedelta(days=60), "lgs")
        os.symlink(target, os.path.join(logging, link))
        g.start()
        g.wait_port(port)
        self.assertEqual(g.stop(), 0)
        left = set(os.listdir(logging))
        for name in old:
            self.assertNotIn(name, left)
        for name in kept + [folder, link]:
            self.assertIn(name, left)
        self.assertTrue(os.path.exists(target))


if __name__ == "__main__":
    unittest.main()
