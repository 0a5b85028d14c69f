"""The SMTP and POP3 relays with real clients (smtplib, curl, poplib) and
real servers (aiosmtpd, dovecot), plus scripted servers that refuse, stall
or never end their greeting: messages arrive byte-exact, the server is
chosen by the rule of the address's domain, rights and limits refuse with
the relay's own replies, and bad input gets a clear reply or a close."""

import poplib
import smtplib
import socket
import subprocess
import unittest

from mail_servers import Dovecot, Scripted, SmtpServer, endless_reply, greeting, stall
from qvtest import SLOW, Gateway, closed_by_peer, free_port
from servers import config, record, ALL_HOURS

MB = 1024 * 1024

# Fields of a [Users] value.
MAX_DAY_MB, SMTP_OFF, POP3_OFF = 7, 19, 20

T447 = b"550 Quorvane: Error reply from client\r\n"
T451 = b"250 Quorvane: pleased to meet you\r\n"
T452 = b"550 Quorvane: Unauthorized\r\n"
T453 = b"550 Quorvane: Error connected\r\n"
T438 = b"550 Quorvane: Traffic is limited\r\n"
T439 = b"+OK Quorvane: forward ready\r\n"
T440 = b"-ERR Quorvane: Mistake of the protocol\r\n"
T441 = b"-ERR Quorvane: Limiter not found\r\n"
T442 = b"-ERR Quorvane: E-mail is empty\r\n"
T443 = b"-ERR Quorvane: Unauthorized\r\n"
T444 = b"-ERR Quorvane: Traffic is limited\r\n"
T445 = b"-ERR Quorvane: Error connected\r\n"


def person(name, fields=()):
    values = {0: name, 10: ALL_HOURS, 13: 0, 29: 1, 30: 1}
    values.update(dict(fields))
    return record(values)


def relay(smtp_port, pop_port, disabled=0):
    return "127.0.0.1; %d; 127.0.0.1; %d; %d;" % (smtp_port, pop_port, disabled)


class Dialog:
    """A raw client: each say() sends bytes and reads one whole reply (up to
    the line whose code is not followed by "-")."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW)
        self.buf = b""
        self.greeting = self.reply()

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def reply(self):
        out = b""
        while True:
            line = self.line()
            out += line
            if not (len(line) > 3 and line[3:4] == b"-"):
                return out

    def say(self, data):
        self.sock.sendall(data)
        return self.reply()

    def closed(self):
        return closed_by_peer(self.sock, 10 * SLOW)

    def close(self):
        self.sock.close()


def message_bytes(size):
    """A message of about `size` bytes with a UTF-8 Cyrillic subject, 8-bit
    lines, and lines that begin with a dot; CR LF line ends."""
    head = ("From: ivan@mail.test\r\nTo: friend@example.org\r\n"
            "Subject: Отчёт за декабрь\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n").encode("utf-8")
    lines = [head]
    total = len(head)
    n = 0
    while total < size:
        if n % 50 == 0:
            line = (".точка в начале строки %d\r\n" % n).encode("utf-8")
        else:
            line = ("Строка %06d: съешь же ещё этих мягких французских булок " % n).encode("utf-8") + \
                   bytes(range(0xC0, 0x100)) + b"\r\n"
        lines.append(line)
        total += len(line)
        n += 1
    return b"".join(lines)


class MailRelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.smtp = SmtpServer()
        cls.addClassCleanup(cls.smtp.close)
        cls.pop = Dovecot({"box": "secret", "curlbox": "curl-pw"})
        cls.addClassCleanup(cls.pop.close)
        cls.refuser = Scripted(greeting(b"554 no service here\r\n"))
        cls.pop_refuser = Scripted(greeting(b"-ERR busy\r\n"))
        cls.endless = Scripted(endless_reply)
        cls.stalled = Scripted(stall)
        for s in (cls.refuser, cls.pop_refuser, cls.endless, cls.stalled):
            cls.addClassCleanup(s.close)
        cls.smtp_port, cls.pop3_port = free_port(), free_port()
        rules = [
            ("mail.test", relay(cls.smtp.port, cls.pop.port)),
            ("off.test", relay(cls.smtp.port, cls.pop.port, disabled=1)),
            ("refuse.test", relay(cls.refuser.port, cls.pop_refuser.port)),
            ("endless.test", relay(cls.endless.port, cls.endless.port)),
            ("stall.test", relay(cls.stalled.port, cls.stalled.port)),
        ]
        ivan_mail = ["ivan@%s" % d for d in ("mail.test", "off.test", "nowhere.invalid", "refuse.test",
                                               "endless.test", "stall.test")]
        users = [("ivan", person("Иван Петров")),
                 ("petr", person("Пётр", {SMTP_OFF: 1, POP3_OFF: 1})),
                 ("lim", person("Лимит", {MAX_DAY_MB: 1}))]
        mails = [("ivan", "; ".join(ivan_mail) + "; "), ("petr", "petr@mail.test; "), ("lim", "lim@mail.test; ")]
        sections = config(free_port(), users, EnablePost=1, SmtpPort=cls.smtp_port, Pop3Port=cls.pop3_port)
        sections += [("EMails", mails), ("PostRelays", rules)]
        cls.g = Gateway(sections).start()
        cls.addClassCleanup(cls.g.close)
        cls.g.wait_port(cls.smtp_port)
        cls.g.wait_port(cls.pop3_port)

    def dialog(self, port=None):
        d = Dialog(port or self.smtp_port)
        self.addCleanup(d.close)
        return d

    def smtp_client(self):
        s = smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30 * SLOW)
        self.addCleanup(s.close)
        return s

    def assert_served(self):
        """A plain dialogue still goes through: nothing of the last test is in the way."""
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO again\r\n"), T451)
        self.assertTrue(d.say(b"MAIL FROM:<ivan@mail.test>\r\n").startswith(b"250"))
        self.assertTrue(d.say(b"QUIT\r\n").startswith(b"221"))

    # ---- SMTP -------------------------------------------------------------

    def test_a_5_mb_message_with_a_cyrillic_subject_and_8_bit_body_arrives_byte_exact(self):
        msg = message_bytes(5 * MB)
        before = len(self.smtp.messages)
        s = self.smtp_client()
        self.assertEqual(s.ehlo("client.lan"), (250, b"Quorvane: pleased to meet you"))
        self.assertEqual(s.sendmail("ivan@mail.test", ["friend@example.org"], msg), {})
        s.quit()
        got = self.smtp.wait_messages(before + 1)[before]
        self.assertEqual(got[:2], ("ivan@mail.test", ["friend@example.org"]))
        self.assertEqual(len(got[2]), len(msg))
        self.assertTrue(got[2] == msg, "the message changed on its way")
        line = self.g.wait_line(lambda l: l.startswith("SMTP, Иван Петров, ivan, 127.0.0.1, ") and
                                int(l.split(", ")[9]) > 5 * MB)
        fields = line.split(", ")
        self.assertEqual((fields[6], fields[10]), ("127.0.0.1", "127.0.0.1"))

    def test_curl_sends_through_the_relay(self):
        before = len(self.smtp.messages)
        body = b"Subject: curl\r\n\r\nHello from curl\r\n"
        out = subprocess.run(["curl", "-sS", "smtp://127.0.0.1:%d" % self.smtp_port, "--mail-from", "ivan@mail.test",
                              "--mail-rcpt", "friend@example.org", "-T", "-"],
                             input=body, capture_output=True, timeout=60 * SLOW)
        self.assertEqual(out.returncode, 0, out.stderr)
        got = self.smtp.wait_messages(before + 1)[before]
        self.assertEqual(got[:2], ("ivan@mail.test", ["friend@example.org"]))
        self.assertEqual(got[2], body)

    def test_commands_out_of_order_get_their_replies(self):
        d = self.dialog()
        self.assertEqual(d.greeting, b"220 Quorvane: SMTP service ready\r\n")
        self.assertEqual(d.say(b"RCPT TO:<friend@example.org>\r\n"), T447)
        self.assertTrue(d.closed())

        s = self.smtp_client()
        self.assertEqual(s.ehlo("client.lan")[0], 250)
        self.assertEqual(s.rcpt("friend@example.org"), (550, b"Quorvane: Error reply from client"))

        # Past MAIL FROM the server answers for itself.
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        self.assertTrue(d.say(b"MAIL FROM:<ivan@mail.test>\r\n").startswith(b"250 "))
        self.assertTrue(d.say(b"DATA\r\n").startswith(b"503 "))
        self.assertTrue(d.say(b"MAIL FROM:<ivan@mail.test>\r\n").startswith(b"503 "))  # nested MAIL

    def test_every_mail_from_is_checked_as_the_first(self):
        # smtplib sending twice on one connection: the second sender is another user's.
        s = self.smtp_client()
        self.assertEqual(s.sendmail("ivan@mail.test", ["friend@example.org"], b"Subject: a\r\n\r\none\r\n"), {})
        with self.assertRaises(smtplib.SMTPSenderRefused) as e:
            s.sendmail("petr@mail.test", ["friend@example.org"], b"Subject: b\r\n\r\ntwo\r\n")
        self.assertEqual((e.exception.smtp_code, e.exception.smtp_error), (550, b"Quorvane: Unauthorized"))

        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        self.assertTrue(d.say(b"MAIL FROM:<ivan@mail.test>\r\n").startswith(b"250 "))
        self.assertTrue(d.say(b"RCPT TO:<friend@example.org>\r\n").startswith(b"250 "))
        self.assertTrue(d.say(b"DATA\r\n").startswith(b"354 "))
        # A body line that reads like a command belongs to the body.
        self.assertTrue(d.say(b"Subject: one\r\n\r\nMAIL FROM:<petr@mail.test>\r\n.\r\n").startswith(b"250 "))
        # Another address of the user's own goes on, in any letter case.
        self.assertTrue(d.say(b"MAIL FROM:<IVAN@off.test>\r\n").startswith(b"250 "))
        self.assertTrue(d.say(b"RSET\r\n").startswith(b"250 "))
        # A DATA the server refuses starts no body: what follows is a command.
        self.assertTrue(d.say(b"DATA\r\n").startswith(b"503 "))
        self.assertEqual(d.say(b"MAIL FROM:<petr@mail.test>\r\n"), T452)
        self.assertTrue(d.closed())
        # A foreign address sent in one packet behind another command; a MAIL
        # that is not "MAIL FROM:"; commands after which the relay could no
        # longer follow the dialogue.
        cases = [(b"NOOP\r\nMAIL FROM:<someone@foreign.example>\r\n", T452),
                 (b"MAIL  FROM:<ivan@mail.test>\r\n", T447), (b"STARTTLS\r\n", T447),
                 (b"BDAT 16 LAST\r\nMAIL FROM:<a@b.c>\r\n", T447)]
        for late, refusal in cases:
            d = self.dialog()
            self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
            self.assertTrue(d.say(b"MAIL FROM:<ivan@mail.test>\r\n").startswith(b"250 "))
            self.assertTrue(d.say(b"RSET\r\n").startswith(b"250 "))
            d.sock.sendall(late)
            reply = d.reply()
            if late.startswith(b"NOOP"):
                self.assertTrue(reply.startswith(b"250 "), reply)
                reply = d.reply()
            self.assertEqual(reply, refusal, late)
            self.assertTrue(d.closed(), late)
        self.assertNotIn("petr@mail.test", self.smtp.senders)
        self.assertNotIn("someone@foreign.example", self.smtp.senders)
        self.assertIn("IVAN@off.test", self.smtp.senders)

    def test_a_greeting_of_554_gives_453_and_the_end(self):
        d = self.dialog()
        self.assertEqual(d.say(b"HELO client.lan\r\n"), T451)
        self.assertEqual(d.say(b"MAIL FROM:<ivan@refuse.test>\r\n"), T453)
        self.assertTrue(d.closed())
        self.refuser.wait_closed(1)
        self.assertEqual(self.refuser.received, b"")

    # ---- POP3 -------------------------------------------------------------

    def test_pop3_through_dovecot_the_server_gets_the_mailbox_alone(self):
        # Stored with LF ends; the server sends CR LF and stuffs the dots.
        stored = message_bytes(5 * MB).replace(b"\r\n", b"\n")
        self.pop.deliver("box", "1.big", stored)
        self.pop.deliver("box", "2.small", b"Subject: small\n\nsmall\n")
        p = poplib.POP3("127.0.0.1", self.pop3_port, timeout=30 * SLOW)
        self.addCleanup(p.close)
        self.assertEqual(p.getwelcome(), T439.rstrip())
        self.assertTrue(p.user("box#ivan@mail.test").startswith(b"+OK"))
        self.assertTrue(p.pass_("secret").startswith(b"+OK"))
        count, size = p.stat()
        self.assertEqual(count, 2)
        listing = p.list()[1]
        self.assertEqual(len(listing), 2)
        sizes = sorted(int(item.split()[1]) for item in listing)
        self.assertGreater(sizes[1], 5 * MB)
        big = max(listing, key=lambda item: int(item.split()[1])).split()[0].decode()
        _, lines, _ = p.retr(int(big))
        self.assertTrue(b"\n".join(lines) + b"\n" == stored, "the message changed on its way")
        self.assertTrue(p.dele(int(big)).startswith(b"+OK"))
        self.assertTrue(p.quit().startswith(b"+OK"))
        self.assertEqual(self.pop.logins()[-1:], ["box"])
        left = self.pop.messages("box")
        self.assertEqual(len(left), 1)
        self.assertIn("2.small", left[0])
        self.g.wait_line(lambda l: l.startswith("POP3, Иван Петров, ivan, 127.0.0.1, ") and
                         int(l.split(", ")[8]) > 5 * MB)

    def test_curl_lists_and_reads_a_mailbox(self):
        self.pop.deliver("curlbox", "1.one", b"Subject: one\n\nfirst message\n")
        base = ["curl", "-sS", "-u", "curlbox#ivan@mail.test:curl-pw"]
        url = "pop3://127.0.0.1:%d/" % self.pop3_port
        out = subprocess.run(base + [url], capture_output=True, timeout=60 * SLOW)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.split(), [b"1", b"31"])
        out = subprocess.run(base + [url + "1"], capture_output=True, timeout=60 * SLOW)
        self.assertEqual(out.stdout, b"Subject: one\r\n\r\nfirst message\r\n")
        self.assertEqual(self.pop.logins()[-1], "curlbox")

    def test_pop3_logins_the_relay_refuses(self):
        for line, reply in ((b"USER box\r\n", T441), (b"USER box#\r\n", T442), (b"PASS x\r\n", T440),
                            (b"USER box#nobody@mail.test\r\n", T443),
                            (b"USER box#ivan@refuse.test\r\n", T445)):
            d = self.dialog(self.pop3_port)
            self.assertEqual(d.greeting, T439)
            self.assertEqual(d.say(line), reply, line)
            self.assertTrue(d.closed(), line)
        self.pop_refuser.wait_closed(1)
        self.assertEqual(self.pop_refuser.received, b"")  # the server got nothing

    # ---- rules, rights and limits -----------------------------------------

    def test_a_disabled_rule_is_skipped_and_an_unknown_domain_fails_to_connect(self):
        sessions = self.smtp.sessions
        for domain in (b"off.test", b"nowhere.invalid"):
            d = self.dialog()
            self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
            self.assertEqual(d.say(b"MAIL FROM:<ivan@" + domain + b">\r\n"), T453)
            self.assertTrue(d.closed())
            d = self.dialog(self.pop3_port)
            self.assertEqual(d.say(b"USER box#ivan@" + domain + b"\r\n"), T445)
            self.assertTrue(d.closed())
        self.assertEqual(self.smtp.sessions, sessions)
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        self.assertEqual(d.say(b"MAIL FROM:<nobody@mail.test>\r\n"), T452)
        self.assertTrue(d.closed())

    def test_users_without_the_right_or_past_a_limit_are_refused(self):
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        self.assertEqual(d.say(b"MAIL FROM:<petr@mail.test>\r\n"), T438)
        self.assertTrue(d.closed())
        d = self.dialog(self.pop3_port)
        self.assertEqual(d.say(b"USER box#petr@mail.test\r\n"), T444)
        self.assertTrue(d.closed())

        # 2 MB against a day limit of 1 MB: the send is cut or goes through,
        # and the next connection is refused.
        s = self.smtp_client()
        try:
            s.sendmail("lim@mail.test", ["friend@example.org"], message_bytes(2 * MB))
        except smtplib.SMTPException:
            pass
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        self.assertEqual(d.say(b"MAIL FROM:<lim@mail.test>\r\n"), T438)
        self.assertTrue(d.closed())

    # ---- bad input ---------------------------------------------------------

    def test_long_commands_endless_lines_and_bare_line_feeds(self):
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO " + b"x" * 10240 + b"\r\n"), T447)
        self.assertTrue(d.closed())
        d = self.dialog(self.pop3_port)
        self.assertEqual(d.say(b"USER " + b"b" * 10240 + b"#ivan@mail.test\r\n"), T440)
        self.assertTrue(d.closed())

        # Once relaying, the server judges a long line itself.
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        self.assertTrue(d.say(b"MAIL FROM:<ivan@mail.test>\r\n").startswith(b"250 "))
        self.assertTrue(d.say(b"RCPT TO:<" + b"r" * 10240 + b"@example.org>\r\n").startswith(b"5"))
        self.assertTrue(d.say(b"RCPT TO:<friend@example.org>\r\n").startswith(b"250 "))

        # A line that never ends is waited for, and costs nothing once the client goes.
        d = self.dialog()
        d.sock.sendall(b"EHLO client.lan")
        self.assertFalse(closed_by_peer(d.sock, 1.0))
        d.close()

        # Bare LF ends lines too, even for lines sent together.
        d = self.dialog()
        d.sock.sendall(b"EHLO client.lan\nMAIL FROM:<ivan@mail.test>\n")
        self.assertEqual(d.reply(), T451)
        self.assertTrue(d.reply().startswith(b"250 "))
        self.assert_served()

    def test_a_server_that_never_ends_its_greeting_or_stalls(self):
        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        self.assertEqual(d.say(b"MAIL FROM:<ivan@endless.test>\r\n"), T453)
        self.assertTrue(d.closed())
        self.assertEqual(self.endless.wait_closed(1), 1)

        d = self.dialog()
        self.assertEqual(d.say(b"EHLO client.lan\r\n"), T451)
        d.sock.sendall(b"MAIL FROM:<ivan@stall.test>\r\n")
        self.assertFalse(closed_by_peer(d.sock, 1.0))  # waits with the server
        d.close()
        # The client gave up: the gateway lets the server go too.
        self.assertEqual(self.stalled.wait_closed(1), 1)
        self.assertEqual(self.stalled.received, b"")
        self.assert_served()


if __name__ == "__main__":
    unittest.main()
