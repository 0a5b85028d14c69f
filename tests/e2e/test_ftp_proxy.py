"""The FTP proxy with real clients (ftplib, curl, lftp) against a real
server (pyftpdlib) and scripted ones: both login forms, passive and active
transfers, byte-exact files both ways, resumed downloads, the directory in
the request log, rewritten data addresses and refused ones, rights and
limits, and bad input from either side."""

import datetime
import ftplib
import io
import os
import socket
import subprocess
import tempfile
import time
import unittest

from ftpservers import BANNER, PyFtpd, Scripted, commands, passive_reply, read_line
from qvtest import SLOW, GatewayTest, closed_by_peer, connect, flood_unread, free_port, read_exactly
from servers import ALL_HOURS, group, record, user
from test_limits import hours_off_now

MB = 1024 * 1024
BIG = os.urandom(20 * MB)
SMALL = b"hello through the gateway\n"
TIMEOUT = 60 * SLOW

# Fields of a [Users] value.
MAX_DAY_MB, SCHEDULE, DISABLE_FTP = 7, 10, 18


def person(name, fields=()):
    values = {0: name, 1: "pw", SCHEDULE: ALL_HOURS, 13: 0, 29: 1, 30: 1}
    values.update(dict(fields))
    return record(values)


def log_lines(home, kind):
    path = os.path.join(home, "Logging", datetime.date.today().strftime("%d-%m-%y-Quorvane.") + kind)
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return [l.decode("cp1251") for l in f.read().split(b"\r\n") if l]


def request_fields(line):
    """kind, name, login, client, date, time, host, ms, received, sent, url."""
    return [f.strip() for f in line.split(",", 10)]


class FtpTest(GatewayTest):
    files = {"pub/file.txt": SMALL, "pub/big.bin": BIG}

    def setUp(self):
        self.ftpd = PyFtpd(self.files)
        self.addCleanup(self.ftpd.close)
        self.server = "127.0.0.1:%d" % self.ftpd.port

    def start(self, users=None, groups=((0, group()),), extra=()):
        self.http_port, self.ftp_port = free_port(), free_port()
        if users is None:
            users = [("ivan", person("Ivan")), ("127.0.0.1", user("Office", by_address=True))]
        sections = [("System", [("HttpPort", self.http_port), ("EnableFtp", 1), ("FtpPort", self.ftp_port)]),
                    ("Groups", [("%08d" % gid, value) for gid, value in groups]),
                    ("Users", list(users))] + list(extra)
        self.g = self.gateway(sections)
        self.g.wait_port(self.ftp_port)
        return self.g

    def ftp(self):
        f = ftplib.FTP(timeout=TIMEOUT)
        f.connect("127.0.0.1", self.ftp_port)
        self.addCleanup(f.close)
        return f

    def first_form(self, login="user", password="secret"):
        f = self.ftp()
        f.login("%s@%s" % (login, self.server), password)
        return f

    def second_form(self, proxy_login="ivan", proxy_password="pw", command="SITE"):
        f = self.ftp()
        self.assertEqual(f.sendcmd("USER " + proxy_login), "331 Password required.")
        self.assertEqual(f.sendcmd("PASS " + proxy_password), "230 User logged in.")
        return f, f.sendcmd("%s %s" % (command, self.server))

    def retr(self, f, name, rest=None):
        out = []
        f.retrbinary("RETR " + name, out.append, rest=rest)
        return b"".join(out)

    def stop_and_read_log(self):
        self.assertEqual(self.g.stop(), 0)
        return [request_fields(l) for l in log_lines(self.g.home, "log")]


class LoginsAndTransfers(FtpTest):
    def test_first_form_passive_and_active_with_ftplib_and_the_request_log(self):
        self.start()
        f = self.first_form()
        self.assertEqual(f.getwelcome(), "220 Hi! Welcome on Quorvane!")
        f.cwd("pub")
        self.assertEqual(f.pwd(), "/pub")
        self.assertEqual(self.retr(f, "big.bin"), BIG)
        self.assertEqual(self.retr(f, "big.bin", rest=12345678), BIG[12345678:])
        listing = []
        f.retrlines("LIST", listing.append)
        self.assertTrue(any(l.endswith("file.txt") for l in listing), listing)
        f.storbinary("STOR up.bin", io.BytesIO(BIG))
        self.assertEqual(self.ftpd.read("pub/up.bin"), BIG)
        f.set_pasv(False)
        self.assertEqual(self.retr(f, "file.txt"), SMALL)
        f.storbinary("STOR up2.bin", io.BytesIO(BIG))
        self.assertEqual(self.ftpd.read("pub/up2.bin"), BIG)
        self.assertEqual(self.retr(f, "big.bin"), BIG)
        f.quit()

        lines = self.stop_and_read_log()
        data = [l for l in lines if l[0] == "FTP_DATA"]
        comm = [l for l in lines if l[0] == "FTP_COMM"]
        self.assertEqual(len(comm), 1, lines)
        self.assertEqual(comm[0][1:4], ["Office", "127.0.0.1", "127.0.0.1"])
        self.assertEqual(comm[0][10], "ftp://%s/pub/" % self.server)
        by_url = {}
        for l in data:
            by_url.setdefault(l[10], []).append((int(l[8]), int(l[9])))
        big_url = "ftp://%s/pub/big.bin" % self.server
        self.assertEqual(sorted(r for r, _ in by_url[big_url]), [len(BIG) - 12345678, len(BIG), len(BIG)], lines)
        self.assertEqual(by_url["ftp://%s/pub/up.bin" % self.server], [(0, len(BIG))])
        self.assertEqual(by_url["ftp://%s/pub/file.txt" % self.server], [(len(SMALL), 0)])
        # The session charged every byte of the data channels.
        sessions = log_lines(self.g.home, "lgs")
        self.assertEqual(len(sessions), 1, sessions)
        bytes_in, bytes_out = (int(x) for x in sessions[0].split(", ")[6:8])
        self.assertGreaterEqual(bytes_in, 3 * len(BIG) - 12345678)
        self.assertGreaterEqual(bytes_out, 2 * len(BIG))

    def test_second_form_sees_the_servers_greeting_as_its_final_line(self):
        self.start()
        f, greeting = self.second_form()
        self.assertTrue(greeting.startswith("220"), greeting)
        self.assertNotIn(BANNER, greeting)
        f.login("user", "secret")
        # A multi-line reply reaches the client as its final line.
        self.assertEqual(f.sendcmd("FEAT"), "211 End FEAT.")
        self.assertEqual(self.retr(f, "pub/file.txt"), SMALL)
        f.quit()
        f2, greeting = self.second_form(command="OPEN")
        f2.login("anonymous", "me@example.org")
        self.assertEqual(self.retr(f2, "/pub/file.txt"), SMALL)
        f2.quit()
        lines = self.stop_and_read_log()
        self.assertIn(["FTP_DATA", "Ivan", "ivan"], [l[:3] for l in lines])
        self.assertIn("ftp://%s/pub/file.txt" % self.server, [l[10] for l in lines if l[0] == "FTP_DATA"])

    def test_commands_pipelined_in_one_packet_are_answered_one_by_one(self):
        self.start()
        s = connect(self.ftp_port, timeout=TIMEOUT)
        self.addCleanup(s.close)
        self.assertEqual(read_line(s), b"220 Hi! Welcome on Quorvane!\r\n")
        s.sendall(("USER user@%s\r\nPASS secret\r\nCWD pub\r\nPWD\r\nTYPE I\r\nSIZE big.bin\r\n"
                   % self.server).encode())
        replies = [read_line(s) for _ in range(6)]
        codes = [r[:4] for r in replies]
        self.assertEqual(codes, [b"331 ", b"230 ", b"250 ", b"257 ", b"200 ", b"213 "], replies)
        self.assertEqual(replies[5], b"213 %d\r\n" % len(BIG))

    def test_curl_both_ways_and_active(self):
        self.start()
        login = "user%%40%s:secret" % self.server.replace(":", "%3A")
        url = "ftp://%s@127.0.0.1:%d/pub/" % (login, self.ftp_port)

        def curl(*args):
            return subprocess.run(["curl", "-s", "-S", "--noproxy", "*"] + list(args),
                                  capture_output=True, timeout=TIMEOUT)

        out = curl(url + "big.bin")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout == BIG, len(out.stdout))
        out = curl("-P", "127.0.0.1", url + "file.txt")
        self.assertEqual((out.returncode, out.stdout), (0, SMALL), out.stderr)
        out = curl("-C", "1000", url + "big.bin")
        self.assertTrue(out.stdout == BIG[1000:], (out.returncode, len(out.stdout), out.stderr))
        with tempfile.NamedTemporaryFile() as up:
            up.write(BIG)
            up.flush()
            out = curl("-T", up.name, url + "curl.bin")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(self.ftpd.read("pub/curl.bin") == BIG)

    def test_lftp_with_both_proxy_forms(self):
        self.start()
        with tempfile.TemporaryDirectory() as d:
            for proxy, auth in (("ftp://127.0.0.1:%d" % self.ftp_port, "user"),
                                ("ftp://ivan:pw@127.0.0.1:%d" % self.ftp_port, "open")):
                target = os.path.join(d, auth + ".bin")
                script = ("set ftp:proxy %s; set ftp:proxy-auth-type %s; set ftp:ssl-allow no; "
                          "set net:max-retries 1; set net:timeout 20; "
                          "open -u user,secret ftp://%s; get pub/big.bin -o %s; bye" % (proxy, auth, self.server, target))
                out = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=TIMEOUT,
                                     env=dict(os.environ, HOME=d))
                self.assertEqual(out.returncode, 0, (auth, out.stdout, out.stderr))
                with open(target, "rb") as f:
                    self.assertTrue(f.read() == BIG, auth)


class DataAddresses(FtpTest):
    files = {"pub/file.txt": SMALL}

    def logged_in(self):
        self.start()
        f = self.first_form()
        f.sendcmd("TYPE I")
        return f

    def assert_refused_and_closed(self, f, command):
        with self.assertRaises(ftplib.Error) as e:
            f.sendcmd(command)
        self.assertEqual(str(e.exception), "500 Error!")
        self.assertTrue(closed_by_peer(f.sock, 10 * SLOW))

    def test_port_naming_another_host_or_port_0_is_refused(self):
        trap = socket.socket()
        trap.bind(("127.0.0.2", 0))
        trap.listen(1)
        trap.settimeout(1)
        self.addCleanup(trap.close)
        p = trap.getsockname()[1]
        f = self.logged_in()
        self.assert_refused_and_closed(f, "PORT 127,0,0,2,%d,%d" % (p // 256, p % 256))
        with self.assertRaises(socket.timeout):
            trap.accept()
        f = self.first_form()
        self.assert_refused_and_closed(f, "PORT 127,0,0,1,0,0")

    def test_a_data_connection_from_another_address_is_refused_and_the_clients_is_taken(self):
        f = self.logged_in()
        host, port = ftplib.parse227(f.sendcmd("PASV"))
        self.assertEqual(host, "127.0.0.1")
        stranger = socket.socket()
        stranger.bind(("127.0.0.2", 0))
        stranger.settimeout(10 * SLOW)
        stranger.connect((host, port))
        self.assertTrue(closed_by_peer(stranger, 10 * SLOW))
        stranger.close()
        data = socket.create_connection((host, port), timeout=TIMEOUT)
        self.assertTrue(f.sendcmd("RETR pub/file.txt").startswith("1"))
        got = b""
        while chunk := data.recv(65536):
            got += chunk
        data.close()
        self.assertEqual(got, SMALL)
        self.assertTrue(f.voidresp().startswith("226"))

    def test_a_passive_transfer_right_after_an_active_one_of_the_same_client(self):
        # The active control connection ends in each way a client leaves it;
        # its data channel may still be open, or still listening for a
        # server that never came. The next control connection of the client
        # is served at once, in passive mode, for a file and a listing. (A
        # scripted server: pyftpdlib 1.5 itself may stall here, when closing
        # the first session closes an active-mode descriptor the second one
        # has by then been given.)
        def dialogue(c):
            c.sendall(b"220 scripted\r\n")
            back_to, listener = None, None
            replies = {b"USER": b"331 password\r\n", b"PASS": b"230 in\r\n", b"QUIT": b"221 bye\r\n"}
            payloads = {b"RETR": SMALL, b"LIST": b"-rw-r--r-- 1 u g 26 Jan 1 2020 file.txt\r\n"}
            while line := read_line(c):
                word, _, arg = line.strip().partition(b" ")
                word = word.upper()
                if word == b"PORT":
                    nums = arg.split(b",")
                    back_to, listener = int(nums[4]) * 256 + int(nums[5]), None
                    c.sendall(b"200 ok\r\n")
                elif word == b"PASV":
                    listener = socket.socket()
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    c.sendall(passive_reply("127.0.0.1", listener.getsockname()[1]))
                elif word in payloads:
                    c.sendall(b"150 go\r\n")
                    d = listener.accept()[0] if listener else socket.create_connection(("127.0.0.1", back_to))
                    d.sendall(payloads[word])
                    d.close()
                    c.sendall(b"226 done\r\n")
                else:
                    c.sendall(replies.get(word, b"200 ok\r\n"))

        server = Scripted(dialogue)
        self.addCleanup(server.close)
        self.server = "127.0.0.1:%d" % server.port
        self.start(users=[("127.0.0.5", user("Five", by_address=True))])

        def control():
            s = connect(self.ftp_port, source="127.0.0.5", timeout=TIMEOUT)
            read_line(s)
            self.assertTrue(ask(s, "USER anonymous@" + self.server).startswith(b"331"))
            self.assertTrue(ask(s, "PASS x").startswith(b"230"))
            return s

        def ask(s, line):
            s.sendall(line.encode() + b"\r\n")
            return read_line(s)

        def read_all(d):
            got = b""
            while chunk := d.recv(65536):
                got += chunk
            return got

        for leaving in ("quit after the transfer", "close after the transfer", "close with the data unread",
                        "close after PORT", "quit after PORT"):
            s = control()
            listener = socket.socket()
            listener.bind(("127.0.0.5", 0))
            listener.listen(1)
            listener.settimeout(TIMEOUT)
            p = listener.getsockname()[1]
            self.assertTrue(ask(s, "PORT 127,0,0,5,%d,%d" % (p // 256, p % 256)).startswith(b"200"), leaving)
            kept = []
            if leaving.endswith("transfer") or leaving.endswith("unread"):
                self.assertTrue(ask(s, "RETR pub/file.txt").startswith(b"1"), leaving)
                d, _ = listener.accept()
                kept.append(d)
                if leaving.endswith("transfer"):
                    self.assertEqual(read_all(d), SMALL, leaving)
                    self.assertTrue(read_line(s).startswith(b"226"), leaving)
            if leaving.startswith("quit"):
                ask(s, "QUIT")
            s.close()
            for command, wanted in (("RETR pub/file.txt", SMALL), ("LIST pub", b"file.txt")):
                s = control()
                host, port = ftplib.parse227(ask(s, "PASV").decode().strip())
                d = connect(port, host, source="127.0.0.5", timeout=TIMEOUT)
                self.assertTrue(ask(s, command).startswith(b"1"), (leaving, command))
                self.assertIn(wanted, read_all(d), (leaving, command))
                self.assertTrue(read_line(s).startswith(b"226"), (leaving, command))
                d.close()
                s.close()
            for k in kept + [listener]:
                k.close()

    def test_a_passive_reply_naming_a_third_host_goes_to_the_servers_address(self):
        # The trap and the real data port share a port number on two addresses.
        real = socket.socket()
        real.bind(("127.0.0.1", 0))
        real.listen(1)
        port = real.getsockname()[1]
        trap = socket.socket()
        trap.bind(("127.0.0.3", port))
        trap.listen(1)
        trap.settimeout(1)
        for s in (real, trap):
            self.addCleanup(s.close)

        def retr(c):
            d, _ = real.accept()
            c.sendall(b"150 sending\r\n")
            d.sendall(b"the real data\n")
            d.close()
            c.sendall(b"226 done\r\n")

        pasv = {b"PASV": lambda c: c.sendall(passive_reply("127.0.0.3", port)), b"RETR": retr}
        scripted = Scripted(lambda c: commands(c, pasv))
        self.addCleanup(scripted.close)
        self.start()
        f = self.ftp()
        f.login("x@127.0.0.1:%d" % scripted.port, "y")
        self.assertEqual(self.retr(f, "anything"), b"the real data\n")
        with self.assertRaises(socket.timeout):
            trap.accept()


class RightsAndLimits(FtpTest):
    files = {"pub/file.txt": SMALL, "pub/big.bin": os.urandom(300 * 1024)}

    def test_refused_users_get_436_and_the_data_bytes_reach_the_day_counters(self):
        self.start(users=[("noftp", person("No FTP", {DISABLE_FTP: 1})),
                          ("offhours", person("Off hours", {SCHEDULE: hours_off_now()})),
                          ("day", person("Day", {MAX_DAY_MB: 0.1}))])
        for login in ("noftp", "offhours"):
            f = self.ftp()
            f.sendcmd("USER " + login)
            f.sendcmd("PASS pw")
            with self.assertRaises(ftplib.Error) as e:
                f.sendcmd("SITE " + self.server)
            self.assertEqual(str(e.exception), "500 Traffic is limited", login)
            self.assertTrue(closed_by_peer(f.sock, 10 * SLOW), login)

        f, _ = self.second_form("day")
        f.login("user", "secret")
        try:
            self.retr(f, "pub/big.bin")  # past the day's limit: ended on the way
        except (ftplib.Error, OSError, EOFError):
            pass
        f.close()
        f = self.ftp()
        f.sendcmd("USER day")
        f.sendcmd("PASS pw")
        with self.assertRaises(ftplib.Error) as e:
            f.sendcmd("SITE " + self.server)
        self.assertEqual(str(e.exception), "500 Traffic is limited")

        self.assertEqual(self.g.stop(), 0)
        sessions = [l.split(", ") for l in log_lines(self.g.home, "lgs")]
        day = [s for s in sessions if s[1] == "day"]
        self.assertEqual(len(day), 1, sessions)
        self.assertGreater(int(day[0][6]), 0.1 * MB)
        self.assertFalse([s for s in sessions if s[1] in ("noftp", "offhours")], sessions)


class Utf8Logins(FtpTest):
    def test_a_cyrillic_login_and_password_in_utf8_name_the_windows_1251_user(self):
        self.start(users=[("иван", person("Иван", {1: "пароль"}))])
        # ftplib speaks UTF-8, as current FTP clients do.
        f, reply = self.second_form("Иван", "пароль")
        self.assertTrue(reply.startswith("220"), reply)
        f.login("user", "secret")
        self.assertEqual(self.retr(f, "pub/file.txt"), SMALL)
        f.quit()
        f = self.ftp()
        f.sendcmd("USER иван")
        f.sendcmd("PASS wrong")
        with self.assertRaises(ftplib.Error):
            f.sendcmd("SITE " + self.server)
        comm = [l for l in self.stop_and_read_log() if l[0] == "FTP_COMM"]
        self.assertEqual([l[1:3] for l in comm], [["Иван", "иван"]])


class DeniedServer(FtpTest):
    SPELLINGS = ("127.0.0.1", "2130706433", "127.1", "0x7f.0.0.1", "0177.0.0.01")

    def test_a_denied_server_is_refused_in_every_spelling_and_both_login_forms(self):
        self.start(extra=[("Filters", [("Global", "1; 0; 1, 127.0.0.1, 0; ")])])
        for spelling in self.SPELLINGS:
            host = "%s:%d" % (spelling, self.ftpd.port)
            f = self.ftp()
            with self.assertRaises(ftplib.Error) as e:
                f.sendcmd("USER anonymous@" + host)
            self.assertEqual(str(e.exception), "500 Traffic is limited", spelling)
            f = self.ftp()
            f.sendcmd("USER ivan")
            f.sendcmd("PASS pw")
            with self.assertRaises(ftplib.Error) as e:
                f.sendcmd("OPEN " + host)
            self.assertEqual(str(e.exception), "500 Traffic is limited", spelling)
        # A numeric name that is no address is refused before anyone is asked.
        f = self.ftp()
        with self.assertRaises(ftplib.Error) as e:
            f.sendcmd("USER anonymous@127.0.0.256:%d" % self.ftpd.port)
        self.assertEqual(str(e.exception), "500 Error!")
        self.assertEqual(self.stop_and_read_log(), [])


class BadInput(FtpTest):
    files = {"pub/file.txt": SMALL, "pub/big.bin": os.urandom(50 * MB)}

    def served(self):
        """The next client is served."""
        f = self.first_form()
        self.assertEqual(self.retr(f, "pub/file.txt"), SMALL)
        f.quit()

    def test_overlong_and_unfinished_lines(self):
        self.start()
        s = connect(self.ftp_port, timeout=TIMEOUT)
        self.addCleanup(s.close)
        read_line(s)
        s.sendall(b"USER " + b"x" * 10240 + b"@" + self.server.encode() + b"\r\n")
        self.assertEqual(read_line(s), b"500 Error!\r\n")
        self.assertTrue(closed_by_peer(s, 10 * SLOW))

        f = self.first_form()
        f.sock.sendall(b"NOO")
        time.sleep(1)
        f.sock.sendall(b"P\r\n")
        self.assertEqual(f.getresp()[:3], "200")
        self.served()

    def test_a_client_that_never_reads_its_replies_is_not_read_either(self):
        # EPSV is answered by the gateway itself: the replies to 48 MB of it
        # would take some 100 MB.
        self.start()
        f = self.first_form()
        before = self.g.rss_kb()
        lines = flood_unread(f.sock, b"EPSV\r\n", 48 * MB)
        grown = self.g.rss_kb() - before
        self.assertLess(grown, 32 * 1024, "grew by %d KiB after %d lines" % (grown, lines))
        refusal = b"500 Error!\r\n"
        self.assertEqual(read_exactly(f.sock, lines * len(refusal)).count(refusal), lines)
        self.served()

    def test_a_server_that_never_greets_is_given_up_and_others_are_served(self):
        silent = Scripted(lambda c: time.sleep(60))
        self.addCleanup(silent.close)
        self.start()
        s = connect(self.ftp_port, timeout=TIMEOUT)
        self.addCleanup(s.close)
        read_line(s)
        began = time.monotonic()
        s.sendall(b"USER x@127.0.0.1:%d\r\n" % silent.port)
        self.served()
        self.assertEqual(read_line(s), b"500 Error!\r\n")
        self.assertGreater(time.monotonic() - began, 15)
        self.assertTrue(closed_by_peer(s, 10 * SLOW))

    def test_a_server_closing_mid_transfer_and_a_client_vanishing(self):
        data = socket.socket()
        data.bind(("127.0.0.1", 0))
        data.listen(1)
        self.addCleanup(data.close)

        def retr(c):
            d, _ = data.accept()
            c.sendall(b"150 sending\r\n")
            d.sendall(b"x" * 100000)
            d.close()
            c.close()  # gone, control and data, before the end
            return True

        answers = {b"PASV": lambda c: c.sendall(passive_reply("127.0.0.1", data.getsockname()[1])), b"RETR": retr}
        scripted = Scripted(lambda c: commands(c, answers))
        self.addCleanup(scripted.close)
        self.start()
        f = self.ftp()
        f.login("x@127.0.0.1:%d" % scripted.port, "y")
        got = []
        with self.assertRaises((ftplib.Error, EOFError, OSError)):
            f.retrbinary("RETR file", got.append)
        self.assertEqual(len(b"".join(got)), 100000)

        # A client that vanishes in the middle of a long download.
        f = self.first_form()
        f.sendcmd("TYPE I")
        conn = f.transfercmd("RETR pub/big.bin")
        conn.recv(65536)
        conn.close()
        f.sock.close()
        self.served()
        self.assertEqual(self.g.stop(), 0)


if __name__ == "__main__":
    unittest.main()
