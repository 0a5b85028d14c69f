"""Rights and limits through the HTTP proxy: every refusal page with its
reason, URL filters, traffic limits and tickets, the document size, users
allowed past their limits, speeds held per session and per connection, and
the day and month counters rebuilt from the session logs at a restart."""

import datetime
import os
import threading
import time
import unittest

from qvtest import SLOW, GatewayTest, free_port
from servers import ALL_HOURS, Origin, config, group, record
from test_http_proxy import curl, messages

MB = 1024 * 1024
OK = b"HTTP/1.1 200 OK"

# Fields of a [Users] value.
MAX_DOC, MAX_MONTH_MB, MAX_DAY_MB, SCHEDULE, SPEED_NORM, SPEED_EX, GROUP = 3, 5, 7, 10, 11, 12, 13
DISABLE_HTTP, EN_ENDING, TICKET, SPEED_TRAFF_LIM, SPEED_TRAFF, RESTRICT_HTTP = 17, 23, 26, 27, 28, 31
# Fields of a [Groups] value.
GROUP_SCHEDULE = 9

DENY_ALL = "1; 0; 0, *, 0; "


def person(name, fields=()):
    """A [Users] value with password "pw", every hour allowed, both directions
    counted; fields by index on top."""
    values = {0: name, 1: "pw", SCHEDULE: ALL_HOURS, GROUP: 0, 29: 1, 30: 1}
    values.update(dict(fields))
    return record(values)


def hours_off_now():
    """A schedule without today and tomorrow, so the hour stays forbidden
    whenever the test runs."""
    today = datetime.datetime.now().weekday()  # Monday = 0, as the schedule counts
    days = ["1-24"] * 7
    days[today] = days[(today + 1) % 7] = ""
    return "/".join(days)


def group_with(name, fields=()):
    values = {0: name, GROUP_SCHEDULE: ALL_HOURS, 16: 60, 17: 1, 18: 1}
    values.update(dict(fields))
    return record(values)


class LimitTest(GatewayTest):
    files = {}

    def setUp(self):
        self.texts = messages()
        self.origin = Origin(self.files)
        self.addCleanup(self.origin.close)
        self.port = free_port()

    def start(self, users, groups=((0, group()),), extra=(), **system):
        g = self.gateway(config(self.port, users, groups, **system) + list(extra))
        g.wait_port(self.port)
        return g

    def get(self, login, path, source=None):
        return curl(self.port, self.origin.url(path), "-U", login + ":pw", source=source)

    def timed(self, login, path, source=None):
        """(seconds, status, body) of one download."""
        began = time.monotonic()
        status, _, body = self.get(login, path, source)
        return time.monotonic() - began, status, body

    def parallel(self, *downloads):
        """timed() of each (login, path, source) at the same time."""
        results = [None] * len(downloads)

        def run(i, args):
            results[i] = self.timed(*args)

        threads = [threading.Thread(target=run, args=(i, d)) for i, d in enumerate(downloads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def assert_whole(self, status, body, name, what=""):
        self.assertEqual(status, OK, what)
        self.assertTrue(body == self.files[name], "%s: %d of %d bytes" % (what, len(body), len(self.files[name])))

    def assert_refused(self, answer, reason, what):
        status, _, body = answer
        self.assertEqual(status, b"HTTP/1.0 200 OK", what)
        self.assertTrue(self.texts[reason] in body, "%s: %r" % (what, body[:300]))


class Refusals(LimitTest):
    files = {"file.bin": os.urandom(100000), "page.html": b"<p>hello</p>\n"}

    def test_each_refusal_carries_its_reason(self):
        small = 0.05  # MB: less than file.bin
        ticket = "1; 46000; 46000; 0; 1000; 0; 0; 0; 0; 2000; 0; 0; 0;"
        self.start(
            [("plain", person("Plain")),
             ("nohttp", person("No HTTP", {DISABLE_HTTP: 1})),
             ("outside", person("Outside")),
             ("groupout", person("Group outside", {GROUP: 1})),
             ("offhours", person("Off hours", {SCHEDULE: hours_off_now()})),
             ("groupoff", person("Group off hours", {GROUP: 2})),
             ("denied", person("Denied host")),
             ("denyoff", person("Deny entry off")),
             ("day", person("Day", {MAX_DAY_MB: small})),
             ("month", person("Month", {MAX_MONTH_MB: small})),
             ("both", person("Month and day", {MAX_MONTH_MB: small, MAX_DAY_MB: small})),
             ("restricted", person("Past its limits", {MAX_DAY_MB: small, RESTRICT_HTTP: 1})),
             ("ending", person("Ends its downloads", {MAX_DAY_MB: small, EN_ENDING: 1})),
             ("noticket", person("No ticket", {TICKET: 1})),
             ("spent", person("Ticket spent", {TICKET: 1})),
             ("bigdoc", person("Document size", {MAX_DOC: small}))],
            groups=[(0, group()), (1, group_with("Elsewhere")),
                    (2, group_with("Off hours", {GROUP_SCHEDULE: hours_off_now()}))],
            extra=[("UsersAddr", [("outside", "10.0.0.1-10.0.0.9; "), ("g00000001", "10.0.0.1-10.0.0.9; ")]),
                   ("Filters", [("denied", "1; 0; 1, 127.0.0.1, 0; "), ("denyoff", "1; 0; 1, 127.0.0.1, 1; ")]),
                   ("Tickets", [("spent", ticket)])])

        # Traffic first: each of these downloads goes past the user's limit
        # and is ended there.
        for login in ("day", "month", "both"):
            self.assertLess(len(self.get(login, "file.bin")[2]), len(self.files["file.bin"]), login)
        for _ in range(2):
            status, _, body = self.get("restricted", "file.bin")
            self.assert_whole(status, body, "file.bin", "RestrictProto lets it through")
        status, _, body = self.get("ending", "file.bin")
        self.assert_whole(status, body, "file.bin", "EnEnding lets the running download end")

        cases = [("plain", "page.html", None),
                 ("nohttp", "page.html", 494),
                 ("outside", "page.html", 495),
                 ("groupout", "page.html", 495),
                 ("offhours", "page.html", 491),
                 ("groupoff", "page.html", 491),
                 ("denied", "page.html", 493),
                 ("denyoff", "page.html", None),
                 ("day", "page.html", 489),
                 ("month", "page.html", 487),
                 ("both", "page.html", 489),  # the day's, checked later
                 ("ending", "page.html", 489),
                 ("noticket", "page.html", 497),
                 ("spent", "page.html", 497),
                 ("bigdoc", "page.html", None),
                 ("bigdoc", "file.bin", 492)]
        for login, path, reason in cases:
            with self.subTest(login=login, path=path):
                answer = self.get(login, path)
                if reason is None:
                    self.assert_whole(answer[0], answer[2], path, login)
                else:
                    self.assert_refused(answer, reason, login)
        # Refused requests never reached the origin: it saw the seven downloads
        # and the three pages served.
        requests = [r["request"].split()[1] for r in self.origin.wait_requests(10)]
        self.assertEqual(sorted(requests), ["/file.bin"] * 7 + ["/page.html"] * 3)

    def test_a_host_the_user_allows_beats_a_global_deny_of_everything(self):
        self.start([("allowed", person("Allowed")), ("other", person("Other")), ("alloff", person("Entry off"))],
                   extra=[("Filters", [("Global", DENY_ALL)]),
                          ("FiltersW", [("allowed", "1; 0; 1, 127.0.0.1, 0; "),
                                        ("alloff", "1; 0; 1, 127.0.0.1, 1; ")])])
        self.assertEqual(self.get("allowed", "page.html")[0], OK)
        self.assert_refused(self.get("other", "page.html"), 493, "other")
        self.assert_refused(self.get("alloff", "page.html"), 493, "switched off")


class Speeds(LimitTest):
    files = {"one.bin": os.urandom(MB), "half.bin": os.urandom(MB // 2), "quarter.bin": os.urandom(MB // 4)}

    def test_a_session_speed_of_64_kb_s_takes_about_16_s_for_1_mb(self):
        self.start([("slow", person("Slow", {SPEED_NORM: 64}))])
        seconds, status, body = self.timed("slow", "one.bin")
        self.assert_whole(status, body, "one.bin")
        self.assertGreater(seconds, 14)
        self.assertLess(seconds, 16 + 10 * SLOW)

    def test_connections_of_one_session_share_its_speed_other_addresses_do_not(self):
        # 128 KB/s: half a MB alone takes 4 s, two sharing take 8 s each.
        self.start([("ann", person("Ann", {SPEED_NORM: 128})), ("bob", person("Bob", {SPEED_NORM: 128}))])
        shared = self.parallel(("ann", "half.bin", None), ("ann", "half.bin", None))
        apart = self.parallel(("ann", "half.bin", "127.0.0.1"), ("bob", "half.bin", "127.0.0.2"))
        for seconds, status, body in shared + apart:
            self.assert_whole(status, body, "half.bin")
        # Together the two of one session take as long as one MB alone would;
        # which of them ends first is not fixed.
        shared = [s for s, _, _ in shared]
        apart = [s for s, _, _ in apart]
        self.assertGreater(max(shared), 7, shared)
        self.assertLess(max(apart), 6.5, apart)

    def test_a_tunnel_keeps_the_session_speed(self):
        # 128 KB/s: half a MB through a CONNECT tunnel takes about 4 s.
        self.start([("ann", person("Ann", {SPEED_NORM: 128}))])
        began = time.monotonic()
        _, _, body = curl(self.port, self.origin.url("half.bin"), "-U", "ann:pw", "--proxytunnel")
        seconds = time.monotonic() - began
        self.assertTrue(body == self.files["half.bin"], "%d bytes" % len(body))
        self.assertGreater(seconds, 3)
        self.assertLess(seconds, 4 + 10 * SLOW)

    def test_the_tail_of_a_long_download_is_slowed(self):
        # 0.75 MB at full speed, then 64 KB/s: about 4 s (the whole at 64 KB/s would take 16).
        self.start([("tail", person("Tail", {SPEED_TRAFF_LIM: 0.75, SPEED_TRAFF: 64}))])
        seconds, status, body = self.timed("tail", "one.bin")
        self.assert_whole(status, body, "one.bin")
        self.assertGreater(seconds, 3)
        self.assertLess(seconds, 14)

    def test_past_its_day_limit_a_user_with_speed_ex_goes_on_at_that_speed(self):
        self.start([("ex", person("Ex", {MAX_DAY_MB: 0.75, SPEED_EX: 64, EN_ENDING: 1}))])
        seconds, status, body = self.timed("ex", "one.bin")
        self.assert_whole(status, body, "one.bin")
        # The limit is seen at the next look at the counters, one per 64 KB
        # moved, so up to two relay steps pass at full speed first: the last
        # quarter MB takes 1.5 to 4 s at 64 KB/s, the whole MB at full speed
        # well under one.
        self.assertGreater(seconds, 1.5)
        self.assertLess(seconds, 14)
        # Past the limit now: admitted, at 64 KB/s.
        seconds, status, body = self.timed("ex", "quarter.bin")
        self.assert_whole(status, body, "quarter.bin")
        self.assertGreater(seconds, 3)


def session_line(login, day, bytes_in):
    return ("Имя, %s, 127.0.0.1, %s, 10:00:00, 1000, %d, 0, 0, 0\r\n" % (
        login, day.strftime("%m.%d.%y"), bytes_in)).encode("cp1251")


class Restart(LimitTest):
    files = {"five.bin": os.urandom(5 * MB), "page.html": b"<p>hello</p>\n"}

    def test_the_day_used_before_a_restart_counts_after_it(self):
        g = self.start([("ivan", person("Ivan"))])
        status, _, body = self.get("ivan", "five.bin")
        self.assert_whole(status, body, "five.bin")
        self.assertEqual(g.stop(), 0)
        g.proc.stdout.close()
        g.proc.stderr.close()
        g.write_ini(config(self.port, [("ivan", person("Ivan", {MAX_DAY_MB: 4}))]))
        g.start()
        g.wait_port(self.port)
        self.assert_refused(self.get("ivan", "page.html"), 489, "after the restart")

    def test_the_month_is_rebuilt_from_earlier_days_logs(self):
        today = datetime.date.today()
        earlier = today - datetime.timedelta(days=1)
        # An accounting month that holds yesterday too.
        month_start = 1 if today.day > 1 else 20
        users = [("ivan", person("Ivan", {MAX_MONTH_MB: 4})), ("petr", person("Petr", {MAX_DAY_MB: 4}))]
        g = self.gateway(config(self.port, users, DayOfMontCalc=month_start), start=False)
        logging = os.path.join(g.home, "Logging")
        os.makedirs(logging, exist_ok=True)
        with open(os.path.join(logging, earlier.strftime("%d-%m-%y") + "-Quorvane.lgs"), "wb") as f:
            f.write(session_line("ivan", earlier, 5 * MB) + session_line("petr", earlier, 5 * MB))
        g.start()
        g.wait_port(self.port)
        self.assert_refused(self.get("ivan", "page.html"), 487, "month")
        self.assertEqual(self.get("petr", "page.html")[0], OK)


if __name__ == "__main__":
    unittest.main()
