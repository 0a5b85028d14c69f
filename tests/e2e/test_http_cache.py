"""The HTTP cache between curl and nginx: what is stored and served (and
what never is), freshness and revalidation, the client's conditions, the
cache list surviving a restart or being damaged, eviction and expiry,
interrupted answers, and the charging of cached bytes."""

import glob
import gzip
import os
import re
import struct
import subprocess
import time
import unittest

from cache_servers import CacheOrigin, ScriptedOrigin
from qvtest import FAKETIME_LIB, SLOW, GatewayTest, faked_clock, free_port
from servers import config, record, user, ALL_HOURS


def fetch(port, url, *extra, source=None):
    """(status code, headers by lower-case name, body, curl's exit code)."""
    args = ["curl", "-s", "--noproxy", "", "-x", "http://127.0.0.1:%d" % port, "-D", "/dev/stderr", "-o", "-"]
    if source:
        args += ["--interface", source]
    out = subprocess.run(args + list(extra) + [url], capture_output=True, timeout=60 * SLOW)
    lines = out.stderr.split(b"\r\n")
    status = int(lines[0].split(b" ")[1]) if lines[0].startswith(b"HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if sep:
            headers.setdefault(name.strip().lower().decode(), value.strip().decode("latin-1"))
    return status, headers, out.stdout, out.returncode


def by_address(name, cach_traffic=0):
    return record({0: name, 10: ALL_HOURS, 16: 1, 25: cach_traffic, 29: 1, 30: 1})


def object_files(home):
    """{id: bytes} of the cache folder's object files."""
    out = {}
    for path in glob.glob(os.path.join(home, "cache", "*.ch")):
        try:
            with open(path, "rb") as f:
                out[int(os.path.basename(path)[:-3], 16)] = f.read()
        except FileNotFoundError:  # the cache thread deleted it since the listing
            pass
    return out


def wait_until(check, timeout=15 * SLOW):
    end = time.time() + timeout
    while not check():
        if time.time() > end:
            return False
        time.sleep(0.1)
    return True


class CacheTest(GatewayTest):
    def setUp(self):
        self.port = free_port()

    def origin(self, files):
        o = CacheOrigin(files)
        self.addCleanup(o.close)
        return o

    def start(self, users=None, env=None, **system):
        settings = dict(EnableCach=1, CachTimeStored=24, CachSizeMax=10, CachLengthMax=1)
        settings.update(system)
        users = users or [("127.0.0.1", by_address("Кэш"))]
        g = self.gateway(config(self.port, users, **settings), env=env)
        g.wait_port(self.port)
        return g

    def restart(self, g, env=None):
        self.assertEqual(g.stop(), 0)
        if env is not None:
            g.env.update(env)
        g.start()
        g.wait_port(self.port)

    def test_stored_then_served_with_date_and_age_also_after_a_restart_and_new_ids_follow(self):
        body = os.urandom(200000)
        o = self.origin({"fresh/a.bin": body, "fresh/b.bin": b"second object"})
        g = self.start()
        status, first, got, _ = fetch(self.port, o.url("fresh/a.bin"))
        self.assertEqual((status, got), (200, body))
        time.sleep(0.2)
        status, headers, got, _ = fetch(self.port, o.url("fresh/a.bin"))
        self.assertEqual((status, got), (200, body))
        self.assertIn("age", headers)
        self.assertEqual(headers["date"], first["date"])
        self.assertEqual(headers["etag"], first["etag"])
        self.assertEqual(len(o.settled_requests("fresh/a.bin")), 1)

        self.restart(g)
        status, _, got, _ = fetch(self.port, o.url("fresh/a.bin"))
        self.assertEqual((status, got), (200, body))
        self.assertEqual(len(o.requests("fresh/a.bin")), 1)
        fetch(self.port, o.url("fresh/b.bin"))
        self.assertEqual(g.stop(), 0)
        files = object_files(g.home)
        self.assertEqual(len(files), 2, sorted(files))
        a_id = next(i for i, data in files.items() if data.endswith(body))
        b_id = next(i for i, data in files.items() if data.endswith(b"second object"))
        self.assertGreater(b_id, a_id)
        head = files[a_id][:-len(body)]
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n") and head.endswith(b"\r\n\r\n"), head)
        self.assertNotIn(b"\r\nDate:", head)
        with open(os.path.join(g.home, "Quorvane.ini"), "rb") as f:
            # The end of the block of ids reserved: past every id given.
            self.assertGreater(int(re.search(rb"\r\nCurIdCach=(\d+)", f.read()).group(1)), b_id)

    def test_answers_relayed_whole_and_never_stored(self):
        big = os.urandom(1200 * 1024)
        o = self.origin({"private/p.bin": b"p" * 500, "nostore/n.bin": b"n" * 500, "pragma/g.bin": b"g" * 500,
                         "cookie/c.bin": b"c" * 500, "fresh/auth.bin": b"a" * 500, "fresh/big.bin": big})
        scripted = ScriptedOrigin({"nolength": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big})
        self.addCleanup(scripted.close)
        self.start(users=[("127.0.0.1", by_address("Кэш")), ("ivan", user("Иван", "pw"))])
        cases = [("private/p.bin", b"p" * 500, ()), ("nostore/n.bin", b"n" * 500, ()),
                 ("pragma/g.bin", b"g" * 500, ()), ("cookie/c.bin", b"c" * 500, ()),
                 ("fresh/missing.bin", None, ()), ("fresh/big.bin", big, ()),
                 ("fresh/auth.bin", b"a" * 500, ("-U", "ivan:pw", "-H", "Authorization: Basic Zm9vOmJhcg=="))]
        for path, body, extra in cases:
            for _ in range(2):
                status, _, got, _ = fetch(self.port, o.url(path), *extra)
                if body is None:
                    self.assertEqual(status, 404, path)
                else:
                    self.assertEqual((status, got), (200, body), path)
                time.sleep(0.1)
            self.assertEqual(len(o.wait_requests(path, 2)), 2, path)
        for _ in range(2):
            status, _, got, _ = fetch(self.port, scripted.url("nolength"))
            self.assertEqual(got, big)
        self.assertEqual(scripted.counts["nolength"], 2)

    def test_answers_that_vary_by_request_headers_are_never_stored(self):
        text = b"compressible text " * 300
        o = self.origin({"gzip/t.txt": text})
        g = self.start(CachCookie=1)
        status, headers, got, _ = fetch(self.port, o.url("gzip/t.txt"), "-H", "Accept-Encoding: gzip")
        self.assertEqual((status, headers.get("content-encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(got), text)
        time.sleep(0.2)
        # A client that never asked for gzip gets the text as it is.
        status, headers, got, _ = fetch(self.port, o.url("gzip/t.txt"))
        self.assertEqual((status, got), (200, text))
        self.assertNotIn("content-encoding", headers)
        # With cookies allowed in the cache, each user still gets their own page.
        for name in ("alice", "bob"):
            status, _, got, _ = fetch(self.port, o.url("vary/page"), "-H", "Cookie: user=" + name)
            self.assertEqual((status, got), (200, b"page of %s\n" % name.encode()))
            time.sleep(0.2)
        self.assertEqual(len(o.settled_requests("vary/page")), 2)
        self.assertEqual(object_files(g.home), {})

    def test_interrupted_answers_are_never_served(self):
        body = os.urandom(300000)
        o = self.origin({"slow/s.bin": body})
        scripted = ScriptedOrigin({"cut": b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + b"c" * 100000})
        self.addCleanup(scripted.close)
        g = self.start()
        for _ in range(2):
            _, _, got, code = fetch(self.port, scripted.url("cut"))
            self.assertNotEqual(code, 0)
            self.assertLess(len(got), 200000)
        self.assertEqual(scripted.counts["cut"], 2)
        # The client gives up half way: the next client gets the whole body.
        _, _, got, code = fetch(self.port, o.url("slow/s.bin"), "--max-time", "2")
        self.assertNotEqual(code, 0)
        self.assertLess(len(got), len(body))
        status, _, got, _ = fetch(self.port, o.url("slow/s.bin"))
        self.assertEqual((status, got), (200, body))
        status, _, got, _ = fetch(self.port, o.url("slow/s.bin"))
        self.assertEqual((status, got), (200, body))
        self.assertEqual(len(o.settled_requests("slow/s.bin")), 2)
        self.assertTrue(all(data.endswith(body) for data in object_files(g.home).values() if len(data) > 300000))

    def test_max_age_0_revalidates_and_a_304_or_a_200_follow(self):
        o = self.origin({})
        o.put("fresh/r.bin", b"1" * 3000, mtime=time.time() - 1000)
        self.start()
        _, first, got, _ = fetch(self.port, o.url("fresh/r.bin"))
        self.assertEqual(got, b"1" * 3000)
        status, headers, got, _ = fetch(self.port, o.url("fresh/r.bin"), "-H", "Cache-Control: max-age=0")
        self.assertEqual((status, got), (200, b"1" * 3000))
        self.assertEqual(headers["age"], "0")
        asked = o.wait_requests("fresh/r.bin", 2)
        self.assertEqual(len(asked), 2)
        self.assertEqual(asked[1]["if_modified_since"], first["last-modified"])
        self.assertEqual(asked[1]["if_none_match"], first["etag"])
        self.assertEqual(asked[1]["status"], "304")

        o.put("fresh/r.bin", b"2" * 2000, mtime=time.time() - 500)
        status, _, got, _ = fetch(self.port, o.url("fresh/r.bin"), "-H", "Cache-Control: max-age=0")
        self.assertEqual((status, got), (200, b"2" * 2000))
        time.sleep(0.2)
        status, _, got, _ = fetch(self.port, o.url("fresh/r.bin"))
        self.assertEqual((status, got), (200, b"2" * 2000))
        self.assertEqual([r["status"] for r in o.settled_requests("fresh/r.bin")], ["200", "304", "200"])

    def test_client_conditions_answered_from_the_copy(self):
        o = self.origin({"fresh/c.bin": b"conditional"})
        self.start()
        _, headers, _, _ = fetch(self.port, o.url("fresh/c.bin"))
        time.sleep(0.2)
        status, _, got, _ = fetch(self.port, o.url("fresh/c.bin"), "-H", "If-None-Match: " + headers["etag"])
        self.assertEqual((status, got), (304, b""))
        status, _, _, _ = fetch(self.port, o.url("fresh/c.bin"), "-H", 'If-Match: "other"')
        self.assertEqual(status, 412)
        status, _, got, _ = fetch(self.port, o.url("fresh/c.bin"), "-H", 'If-None-Match: "other"')
        self.assertEqual((status, got), (200, b"conditional"))
        self.assertEqual(len(o.settled_requests("fresh/c.bin")), 1)

    def test_an_answer_without_any_lifetime_is_served_with_the_heuristic_warning(self):
        o = self.origin({})
        self.start()
        status, headers, got, _ = fetch(self.port, o.url("plain"))
        self.assertEqual((status, got), (200, b"no dates here\n"))
        self.assertNotIn("warning", headers)
        time.sleep(0.2)
        status, headers, got, _ = fetch(self.port, o.url("plain"))
        self.assertEqual((status, got), (200, b"no dates here\n"))
        self.assertEqual(headers.get("warning"), "13 Quorvane Heuristic expiration")
        self.assertEqual(len(o.settled_requests("plain")), 1)

    def test_a_damaged_list_starts_empty_and_its_files_and_strays_are_deleted(self):
        o = self.origin({"fresh/d1.bin": b"1" * 1000, "fresh/d2.bin": b"2" * 1000})
        g = self.start()
        lst = os.path.join(g.home, "cache", "cache.lst")

        def flip_last(data):
            return data[:-1] + bytes([data[-1] ^ 1])

        def zero_length_inside(data):
            second = 256 + struct.unpack_from("<H", data, 256)[0]
            area = bytearray(data[256:])
            area[second - 256:second - 254] = b"\0\0"
            total = sum(b - 256 if b > 127 else b for b in area) & 0xFFFFFFFF
            return data[:92] + struct.pack("<I", total) + data[96:256] + bytes(area)

        damages = [("last byte changed", flip_last), ("truncated", lambda d: d[:-5]),
                   ("wrong mark", lambda d: d[:80] + struct.pack("<i", 281) + d[84:]),
                   ("zero length inside", zero_length_inside)]
        for number, (what, damage) in enumerate(damages):
            for name in ("d1", "d2"):
                fetch(self.port, o.url("fresh/%s.bin" % name))
            self.assertEqual(g.stop(), 0)
            self.assertEqual(len(object_files(g.home)), 2, what)
            with open(lst, "rb") as f:
                data = f.read()
            with open(lst, "wb") as f:
                f.write(damage(data))
            with open(os.path.join(g.home, "cache", "0000ABCD.ch"), "wb") as f:
                f.write(b"stray")
            g.start()
            g.wait_port(self.port)
            self.assertTrue(wait_until(lambda: not object_files(g.home)), what)
            status, _, got, _ = fetch(self.port, o.url("fresh/d1.bin"))
            self.assertEqual((status, got), (200, b"1" * 1000), what)
            self.assertEqual(len(o.wait_requests("fresh/d1.bin", number + 2)), number + 2, what)

    def test_eviction_least_recently_used_first_and_expiry(self):
        o = self.origin({"fresh/%d.bin" % i: bytes([48 + i]) * 30000 for i in range(1, 5)})
        g = self.start(CachSizeMax="0.1")  # 104857 bytes; eviction stops at 99614
        for i in (1, 2, 3):
            fetch(self.port, o.url("fresh/%d.bin" % i))
            time.sleep(1.1)
        fetch(self.port, o.url("fresh/1.bin"))  # used again: now the newest
        self.assertEqual(len(o.requests("fresh/1.bin")), 1)
        time.sleep(1.1)
        fetch(self.port, o.url("fresh/4.bin"))

        def left():
            return sorted(data[-1] - 48 for data in object_files(g.home).values())
        self.assertTrue(wait_until(lambda: left() == [1, 3, 4]), left())
        total = sum(len(d) for d in object_files(g.home).values())
        self.assertLessEqual(total, 104857 - 104857 // 20)

        if not os.path.exists(FAKETIME_LIB):
            return
        # Three hours later, with objects kept for one: all of them leave.
        g.write_ini(config(self.port, [("127.0.0.1", by_address("Кэш"))], EnableCach=1, CachTimeStored=1,
                           CachSizeMax=10, CachLengthMax=1))
        env = faked_clock(FAKETIME="+3h")
        self.restart(g, env)
        self.assertTrue(wait_until(lambda: not object_files(g.home)), left())

    def test_cached_bytes_are_charged_and_logged_only_with_cach_traffic(self):
        body = os.urandom(50000)
        o = self.origin({"fresh/m.bin": body})
        g = self.start(users=[("127.0.0.2", by_address("Платит", cach_traffic=1)),
                              ("127.0.0.3", by_address("Бесплатно"))])
        for source in ("127.0.0.2", "127.0.0.2", "127.0.0.3"):
            _, _, got, _ = fetch(self.port, o.url("fresh/m.bin"), source=source)
            self.assertEqual(got, body)
            time.sleep(0.2)
        self.assertEqual(len(o.settled_requests("fresh/m.bin")), 1)

        def received(name, count):
            def lines():
                self._drain(g)
                return [l for l in g.seen if l.startswith("HTTP, %s, " % name)]
            wait_until(lambda: len(lines()) >= count)
            return [int(l.split(", ")[8]) for l in lines()]
        paid = received("Платит", 2)
        free = received("Бесплатно", 1)
        self.assertEqual(len(paid), 2, g.seen)
        self.assertTrue(all(n > len(body) for n in paid), paid)
        self.assertEqual(free, [0])

    @staticmethod
    def _drain(g):
        try:
            g.wait_line(lambda l: False, timeout=0.2)
        except AssertionError:
            pass
        return False


if __name__ == "__main__":
    unittest.main()
