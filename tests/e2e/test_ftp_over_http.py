"""ftp:// URLs through the HTTP proxy with curl against pyftpdlib: a
directory's listing page, a large file byte-exact, with credentials in the
URL, a missing directory and wrong credentials (the error page with the
server's reply), and a server that refuses passive mode. Each data
connection has its own request-log line with the data's bytes."""

import ftplib
import os
import time
import urllib.parse

from ftpservers import PyFtpd, Scripted, commands, data_listener, read_line
from qvtest import SLOW, GatewayTest, connect, free_port, read_exactly
from servers import config, user
from test_ftp_proxy import log_lines, request_fields
from test_http_proxy import curl

OK_HEAD = b"HTTP/1.0 200 OK"


class FtpOverHttp(GatewayTest):
    def setUp(self):
        self.big = os.urandom(20 * 1024 * 1024)
        self.ftpd = PyFtpd({"pub/big.bin": self.big, "pub/small.txt": b"hello\n", "pub/sub dir/x": b"x",
                            "pub/<b>.txt": b"b", "pub/Отчёт.txt": b"otchet",
                            "pub/Папка/f": b"f"})
        self.addCleanup(self.ftpd.close)
        self.port = free_port()
        self.g = self.gateway(config(self.port, [("127.0.0.5", user("Пётр", by_address=True))]))
        self.g.wait_port(self.port)

    def get(self, url):
        return curl(self.port, url, source="127.0.0.5")

    def listing_size(self, directory):
        """The bytes of the directory's LIST as the server sends them."""
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftpd.port)
        ftp.login()
        ftp.cwd(directory)
        listing = []
        ftp.retrbinary("LIST", listing.append)
        ftp.quit()
        return len(b"".join(listing))

    def stop_and_read_log(self):
        """The request lines by kind and URL: [(received, sent)]. Every byte
        of them is charged to the session once."""
        self.assertEqual(self.g.stop(), 0)
        lines = {}
        for l in log_lines(self.g.home, "log"):
            f = request_fields(l)
            lines.setdefault((f[0], f[10]), []).append((int(f[8]), int(f[9])))
        sessions = log_lines(self.g.home, "lgs")
        self.assertEqual(len(sessions), 1, sessions)
        self.assertEqual(tuple(int(x) for x in sessions[0].split(", ")[6:8]),
                         tuple(sum(m[i] for moved in lines.values() for m in moved) for i in (0, 1)), lines)
        return lines

    def test_listing_files_and_errors(self):
        base = "ftp://127.0.0.1:%d" % self.ftpd.port
        status, headers, body = self.get(base + "/pub/")
        self.assertEqual(status, OK_HEAD, body[:300])
        self.assertIn(b"FTP: /pub/", body)
        self.assertIn(b'<a href="/pub/big.bin">big.bin</A>', body)
        self.assertIn(b"20.00M", body)
        self.assertIn(b'<a href="/pub/small.txt">small.txt</A>', body)
        self.assertIn(b'<a href="/pub/sub%20dir/">[sub dir]</A>', body)
        self.assertIn(b"&lt;b&gt;.txt</A>", body)
        self.assertTrue(body.rstrip().endswith(b"</html>"), body[-200:])
        # The server's UTF-8 name in the page's Windows-1251, linked by its own bytes.
        link = "/pub/" + urllib.parse.quote("Отчёт.txt")
        self.assertIn(('<a href="%s">Отчёт.txt</A>' % link).encode("cp1251"), body)
        self.assertEqual(self.get(base + link)[2], b"otchet")
        body = self.get(base + "/pub/" + urllib.parse.quote("Папка") + "/")[2]
        self.assertIn("FTP: /pub/Папка/".encode("cp1251"), body)

        status, _, body = self.get(base + "/pub/big.bin")
        self.assertEqual(status, OK_HEAD)
        self.assertTrue(body == self.big, "the file differs (%d bytes)" % len(body))
        status, _, body = self.get("ftp://user:secret@127.0.0.1:%d/pub/small.txt" % self.ftpd.port)
        self.assertEqual((status, body), (OK_HEAD, b"hello\n"))

        status, _, body = self.get(base + "/missing/")
        self.assertEqual(status, OK_HEAD)
        self.assertIn(b"CWD /missing/", body)
        self.assertIn(b"550", body)
        status, _, body = self.get("ftp://user:wrong@127.0.0.1:%d/pub/" % self.ftpd.port)
        self.assertIn(b"530", body)
        self.assertIn(b"PASS ****", body)
        self.assertNotIn(b"wrong", body)
        status, _, body = self.get(base + "/pub/%0d%0aDELE%20small.txt")
        self.assertEqual(status, b"HTTP/1.0 400 Failed")
        self.assertTrue(os.path.exists(self.ftpd.path("pub/small.txt")))

        folder = "/pub/" + urllib.parse.quote("Папка") + "/"
        listed = {d: self.listing_size(d) for d in ("/pub/", "/pub/Папка/")}
        lines = self.stop_and_read_log()
        data = {url: moved for (kind, url), moved in lines.items() if kind == "HTTP_FTP_DATA"}
        self.assertEqual(data, {
            base + "/pub/": [(listed["/pub/"], 0)],
            base + folder: [(listed["/pub/Папка/"], 0)],
            base + link: [(len(b"otchet"), 0)],
            base + "/pub/big.bin": [(len(self.big), 0)],
            # The password is not kept in the log.
            "ftp://user:***@127.0.0.1:%d/pub/small.txt" % self.ftpd.port: [(len(b"hello\n"), 0)],
            # Made for the transfer, ended by the server's refusal of CWD.
            base + "/missing/": [(0, 0)],
        }, lines)
        # The HTTP line of a transfer keeps the dialogue's bytes only.
        (received, sent), = lines[("HTTP", base + "/pub/big.bin")]
        self.assertTrue(0 < received < 1000 and 0 < sent < 200, (received, sent))

    def test_a_client_gone_mid_file_ends_the_data_connection(self):
        base = "ftp://127.0.0.1:%d/pub/" % self.ftpd.port
        s = connect(self.port, source="127.0.0.5")
        s.sendall(("GET %sbig.bin HTTP/1.0\r\n\r\n" % base).encode())
        self.assertEqual(len(read_exactly(s, 1 << 20)), 1 << 20)
        s.close()
        self.assertEqual(self.get(base + "small.txt")[2], b"hello\n")
        lines = self.stop_and_read_log()
        (received, sent), = lines[("HTTP_FTP_DATA", base + "big.bin")]
        self.assertTrue((1 << 20) - 100 < received <= len(self.big) and sent == 0, received)

    def test_listings_kept_in_the_cache_only_with_cach_ftp_dir(self):
        cache = dict(EnableCach=1, CachLocalHosts=1, CachLengthMax=1)
        users = [("127.0.0.5", user("Пётр", by_address=True))]
        base = "ftp://127.0.0.1:%d/pub/" % self.ftpd.port
        for keep in (1, 0):
            port = free_port()
            g = self.gateway(config(port, users, CachFtpDir=keep, **cache))
            g.wait_port(port)
            fetch = lambda url: curl(port, url, source="127.0.0.5")
            added = "new-%d.txt" % keep
            status, _, first = fetch(base)
            self.assertEqual(status, OK_HEAD)
            self.assertNotIn(added.encode(), first)
            with open(self.ftpd.path("pub/" + added), "wb") as f:
                f.write(b"n")
            _, headers, second = fetch(base)
            # Kept: the second page comes from the cache, without the new file.
            self.assertEqual(added.encode() in second, not keep, second[-400:])
            self.assertEqual("age" in headers, bool(keep), headers)
            if keep:
                self.assertEqual(second, first)
                # A listing asked with a password is never kept (its URL, the
                # key of the cache list, would hold the password).
                secret = "ftp://user:secret@127.0.0.1:%d/pub/" % self.ftpd.port
                fetch(secret)
                with open(self.ftpd.path("pub/late.txt"), "wb") as f:
                    f.write(b"l")
                self.assertIn(b"late.txt", fetch(secret)[2])
        # A file's answer says no-cache: it is fetched anew each time.
        with open(self.ftpd.path("pub/small.txt"), "wb") as f:
            f.write(b"changed\n")
        self.assertEqual(fetch(base + "small.txt")[2], b"changed\n")
        with open(self.ftpd.path("pub/small.txt"), "wb") as f:
            f.write(b"again\n")
        self.assertEqual(fetch(base + "small.txt")[2], b"again\n")

    def test_active_mode_when_passive_is_refused(self):
        seen = []
        data_port = {}

        def dialogue(conn):
            conn.sendall(b"220 hi\r\n")
            while True:
                line = read_line(conn)
                if not line:
                    return
                seen.append(line.strip().decode())
                word = line.split()[0].upper()
                if word == b"USER":
                    conn.sendall(b"230 in\r\n")
                elif word == b"PASV":
                    conn.sendall(b"502 no\r\n")
                elif word == b"PORT":
                    nums = line.split()[1].split(b",")
                    data_port["p"] = int(nums[4]) * 256 + int(nums[5])
                    conn.sendall(b"200 ok\r\n")
                elif word == b"RETR":
                    conn.sendall(b"150 go\r\n")
                    import socket
                    d = socket.create_connection(("127.0.0.1", data_port["p"]))
                    d.sendall(b"active bytes")
                    d.close()
                    conn.sendall(b"226 done\r\n")
                else:
                    conn.sendall(b"200 ok\r\n")

        server = Scripted(dialogue)
        self.addCleanup(server.close)
        status, _, body = self.get("ftp://127.0.0.1:%d/f.bin" % server.port)
        self.assertEqual((status, body), (OK_HEAD, b"active bytes"))
        self.assertEqual(seen[:4], ["USER anonymous", "PASV", seen[2], "TYPE I"])
        self.assertTrue(seen[2].startswith("PORT 127,0,0,1,"), seen)
        self.assertEqual(seen[4], "RETR /f.bin")
        # A passive listing right after the active transfer is whole.
        status, _, body = self.get("ftp://127.0.0.1:%d/pub/" % self.ftpd.port)
        self.assertEqual(status, OK_HEAD, body[:300])
        self.assertIn(b"small.txt</A>", body)
        lines = self.stop_and_read_log()
        self.assertEqual(lines[("HTTP_FTP_DATA", "ftp://127.0.0.1:%d/f.bin" % server.port)], [(12, 0)])

    def test_a_dos_listing_keeps_its_times_whole(self):
        data, pasv = data_listener(self)

        def listing(c):
            d, _ = data.accept()
            c.sendall(b"150 here\r\n")
            d.sendall(b"03-05-26  07:08AM       <DIR>          Folder\r\n"
                      b"03-05-26  11:59PM             1234 readme.txt\r\n")
            d.close()
            c.sendall(b"226 done\r\n")

        answers = {b"PASS": lambda c: c.sendall(b"230 in\r\n"),
                   b"PASV": lambda c: c.sendall(pasv),
                   b"CWD": lambda c: c.sendall(b"250 ok\r\n"),
                   b"PWD": lambda c: c.sendall(b'257 "/pub/"\r\n'),
                   b"LIST": listing}
        server = Scripted(lambda c: commands(c, answers))
        self.addCleanup(server.close)
        status, _, body = self.get("ftp://127.0.0.1:%d/pub/" % server.port)
        self.assertEqual(status, OK_HEAD, body[:300])
        self.assertIn(b"[Folder]</A>" + b" " * 32 + b"Directory 03-05-26   07:08AM\r\n", body)
        self.assertIn(b"readme.txt</A>" + b" " * 30 + b"       1K 03-05-26   11:59PM\r\n", body)

    def test_a_silent_server_gets_the_error_page(self):
        def dialogue(conn):
            conn.sendall(b"220 hi\r\n")
            read_line(conn)
            time.sleep(120)

        server = Scripted(dialogue)
        self.addCleanup(server.close)
        start = time.time()
        status, _, body = self.get("ftp://127.0.0.1:%d/pub/" % server.port)
        self.assertEqual(status, OK_HEAD)
        self.assertIn(b"USER anonymous", body)
        self.assertLess(time.time() - start, 90 * SLOW)


if __name__ == "__main__":
    import unittest
    unittest.main()
