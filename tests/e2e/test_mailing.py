"""The statistics mailing with the real program: at SpamTime (a clock moved
by faketime) every user who asked for letters gets one from the Forms
template, sent to aiosmtpd one a second in KOI8-R; the midnight letter
reports the day that ended; a server that never answers does not hold up
the proxy."""

import datetime
import email
import email.header
import email.policy
import os
import subprocess
import time
import unittest

from mail_servers import Scripted, SmtpServer, stall
from qvtest import FAKETIME_LIB, SLOW, FakeClock, GatewayTest, free_port
from servers import ALL_HOURS, config, record


def moment(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")


def mailer(name, mail, daily=1, monthly=0):
    return record({0: name, 2: mail, 8: daily, 9: monthly, 10: ALL_HOURS, 13: 0, 29: 1, 30: 1})


@unittest.skipUnless(os.path.exists(FAKETIME_LIB), "needs the faketime package")
class Mailing(GatewayTest):
    def start(self, smtp_port, users, template, at="2026-12-15 09:59:52", logs=None, hold=True, **keys):
        """The gateway at `at` (before a 10:00 mailing: only a moment that
        passes while it runs mails), with `logs` (file name: bytes) in its
        Logging folder; the test's clock is `self.clock`."""
        port = free_port()
        system = dict(SpamServer="127.0.0.1", SpamPort=smtp_port, EMailAdmin="admin@lan",
                      NameAdmin="Администратор", SpamTime="10:00")
        system.update(keys)
        g = self.gateway(config(port, users, **system), start=False)
        with open(os.path.join(g.home, "Forms", "default.fem"), "wb") as f:
            f.write(template.encode("cp1251"))
        for name, data in (logs or {}).items():
            os.makedirs(os.path.join(g.home, "Logging"), exist_ok=True)
            with open(os.path.join(g.home, "Logging", name), "wb") as f:
                f.write(data)
        self.clock = FakeClock(g.home, moment(at))
        g.env.pop("FAKETIME", None)  # it would take the place of the file
        g.env.update(self.clock.env())
        self.run_from(g, port, at, hold)
        return g, port

    def run_from(self, g, port, at, hold=True):
        """Starts g with its clock at `at`. With `hold`, the clock reads an
        hour earlier until the main thread turns, however long the start
        takes on a loaded machine, so the minutes after `at` pass while the
        program runs."""
        self.clock.set(moment(at) - datetime.timedelta(hours=1) if hold else moment(at))
        g.start()
        g.wait_port(port)
        if hold:
            g.wait_main_loop()
            self.clock.set(moment(at))

    def test_each_user_who_asked_gets_one_letter_a_second_in_koi8r(self):
        smtp = SmtpServer()
        self.addCleanup(smtp.close)
        users = [("anna", mailer("Анна", "anna@lan")), ("boris", mailer("Борис", "boris@lan", 1, 1)),
                 ("vera", mailer("Вера", "vera@lan")), ("quiet", mailer("Тихий", "quiet@lan", 0, 0)),
                 ("nomail", mailer("Без почты", ""))]
        g, _ = self.start(smtp.port, users, "Привет, %DISPL_NAME! Ёлка и ёж (%login).\r\n.\r\nКонец")
        arrived = []
        end = time.time() + 20 * SLOW
        while len(arrived) < 3 and time.time() < end:
            if len(smtp.messages) > len(arrived):
                arrived.append(time.monotonic())
                continue
            time.sleep(0.02)
        self.assertEqual(len(arrived), 3, smtp.messages)
        # The pump takes one letter a second.
        self.assertGreater(arrived[1] - arrived[0], 0.5)
        self.assertGreater(arrived[2] - arrived[1], 0.5)
        time.sleep(2)
        self.assertEqual(len(smtp.messages), 3, "the schedule fires once")
        self.assertEqual(sorted(r[0] for _, r, _ in smtp.messages), ["anna@lan", "boris@lan", "vera@lan"])
        self.assertEqual({f for f, _, _ in smtp.messages}, {"admin@lan"})

        _, rcpt, content = next(m for m in smtp.messages if m[1] == ["anna@lan"])
        msg = email.message_from_bytes(content)
        subject = str(email.header.make_header(email.header.decode_header(msg["Subject"])))
        self.assertEqual(subject, "Сообщение администратора INTERNET")
        sender = str(email.header.make_header(email.header.decode_header(msg["From"])))
        self.assertEqual(sender, "Администратор <admin@lan>")
        self.assertEqual(msg.get_content_charset(), "koi8-r")
        body = msg.get_payload(decode=True)
        self.assertEqual(body, "Привет, Анна! Елка и еж (anna).\r\n.\r\nКонец".encode("koi8-r"))
        self.assertIn(b"\xc5", body)  # ё went as е
        self.assertIsNotNone(msg["Date"])
        self.assertIsNotNone(msg["Message-ID"])
        self.assertEqual(g.stop(), 0)

    def test_the_midnight_letter_reports_the_day_and_month_that_ended_from_a_name_with_brackets(self):
        smtp = SmtpServer()
        self.addCleanup(smtp.close)
        # The day's session, rebuilt at start; the 16th is the accounting day,
        # so the roll-over clears the month too.
        day = "Анна, anna, 127.0.0.1, 12.15.26, 10:00:00, 3600000, 2048, 1024, 0, 0\r\n".encode("cp1251")
        g, _ = self.start(smtp.port, [("anna", mailer("Анна", "anna@lan", 1, 1))],
                          "%TIME_DAY|%RECEIVED_DAY_BT|%RECEIVED_MONTH_BT|%START_DATE-%END_DATE|%CUR_DATE",
                          at="2026-12-15 23:59:52", logs={"15-12-26-Quorvane.lgs": day},
                          SpamTime="00:00", DayOfMontCalc=16, NameAdmin="Иван <Админ>")
        smtp.wait_messages(1)
        self.assertEqual(len(smtp.messages), 1)
        _, rcpt, content = smtp.messages[0]
        self.assertEqual(rcpt, ["anna@lan"])
        msg = email.message_from_bytes(content, policy=email.policy.default)
        sender = msg["From"].addresses[0]
        self.assertEqual((sender.display_name, sender.addr_spec), ("Иван <Админ>", "admin@lan"))
        self.assertEqual(msg["To"].addresses[0].addr_spec, "anna@lan")
        self.assertEqual(msg.get_content(), "1:00:00|2048|2048|16.11.2026-15.12.2026|16.12.2026")
        self.assertEqual(g.stop(), 0)

    def test_a_start_in_the_minute_mails_tomorrow_and_a_days_letters_go_once_across_a_restart(self):
        smtp = SmtpServer()
        self.addCleanup(smtp.close)
        # Started three seconds after a midnight mailing: the roll-over has
        # just cleared the figures, and nobody gets a letter of zeros.
        g, port = self.start(smtp.port, [("anna", mailer("Анна", "anna@lan"))], "%LOGIN",
                             at="2027-01-01 00:00:03", hold=False, SpamTime="00:00")
        time.sleep(4 * SLOW)
        self.assertEqual(smtp.messages, [])
        self.assertEqual(g.stop(), 0)
        # Started before 10:00 with the time moved there: one letter.
        with open(os.path.join(g.home, "Quorvane.ini"), "rb") as f:
            ini = f.read().replace(b"SpamTime=00:00", b"SpamTime=10:00")
        with open(os.path.join(g.home, "Quorvane.ini"), "wb") as f:
            f.write(ini)
        self.run_from(g, port, "2027-01-01 09:59:52")
        smtp.wait_messages(1)
        self.assertEqual(len(smtp.messages), 1)
        self.assertEqual(g.stop(), 0)
        # Restarted with the clock set back before the moment: nothing twice.
        self.run_from(g, port, "2027-01-01 09:59:52")
        time.sleep(12)  # the faked clock runs on past 10:00
        self.assertEqual(len(smtp.messages), 1, smtp.messages)
        self.assertEqual(g.stop(), 0)

    def subscribers(self, smtp):
        """Seven who asked for letters, and one between them whose address the
        server refuses; the gateway is stopped once three letters went."""
        users = [("u%d" % i, mailer("Пользователь %d" % i, "u%d@lan" % i)) for i in range(1, 8)]
        users.insert(1, ("gone", mailer("Ушедший", "gone@lan")))
        g, port = self.start(smtp.port, users, "%LOGIN")
        end = time.time() + 20 * SLOW
        while len(smtp.messages) < 3 and time.time() < end:
            time.sleep(0.01)
        self.assertGreaterEqual(len(smtp.messages), 3)
        return g, port

    def recipients(self, smtp):
        return sorted(r[0] for _, r, _ in smtp.messages)

    def test_a_stop_in_the_middle_of_a_batch_sends_the_rest_at_the_next_start_once(self):
        smtp = SmtpServer(refuse={"gone@lan"})
        self.addCleanup(smtp.close)
        g, port = self.subscribers(smtp)
        self.assertEqual(g.stop(), 0)
        err = g.proc.stderr.read().decode()
        self.assertEqual(err.count("did not go"), 1, err)
        self.assertIn("gone@lan", err)
        went = len(smtp.messages)
        self.assertLess(went, 7, "the stop came after the batch")
        # Started again within the minute: the letters that did not go, once.
        self.run_from(g, port, "2026-12-15 10:00:20", hold=False)
        smtp.wait_messages(7)
        time.sleep(3)
        self.assertEqual(self.recipients(smtp), ["u%d@lan" % i for i in range(1, 8)])
        self.assertEqual(g.stop(), 0)
        self.assertNotIn("did not go", g.proc.stderr.read().decode())

    def test_a_crash_in_the_middle_of_a_batch_resends_at_most_the_letter_it_cut_off(self):
        smtp = SmtpServer()
        self.addCleanup(smtp.close)
        g, port = self.subscribers(smtp)
        g.proc.kill()
        g.proc.wait()
        self.run_from(g, port, "2026-12-15 10:00:40", hold=False)
        end = time.time() + 20 * SLOW
        while len(set(self.recipients(smtp))) < 8 and time.time() < end:
            time.sleep(0.05)
        time.sleep(3)
        self.assertEqual(sorted(set(self.recipients(smtp))), ["gone@lan"] + ["u%d@lan" % i for i in range(1, 8)])
        self.assertLessEqual(len(smtp.messages), 9, self.recipients(smtp))
        self.assertEqual(g.stop(), 0)

    def test_letters_a_stop_left_are_named_not_sent_at_a_start_the_next_day(self):
        smtp = SmtpServer(refuse={"gone@lan"})
        self.addCleanup(smtp.close)
        g, port = self.subscribers(smtp)
        self.assertEqual(g.stop(), 0)
        g.proc.stderr.read()
        went = len(smtp.messages)
        self.run_from(g, port, "2026-12-16 00:00:20", hold=False)
        time.sleep(4 * SLOW)
        self.assertEqual(len(smtp.messages), went)
        self.assertEqual(g.stop(), 0)
        err = g.proc.stderr.read().decode()
        self.assertEqual(err.count("did not go"), 7 - went, err)
        self.assertIn("u7", err)
        # Named once: a later start says nothing more.
        self.run_from(g, port, "2026-12-16 00:01:20", hold=False)
        time.sleep(2 * SLOW)
        self.assertEqual(g.stop(), 0)
        self.assertNotIn("did not go", g.proc.stderr.read().decode())

    def test_a_server_that_never_answers_does_not_hold_up_the_proxy(self):
        server = Scripted(stall)
        self.addCleanup(server.close)
        g, port = self.start(server.port, [("anna", mailer("Анна", "anna@lan"))], "%LOGIN")
        end = time.time() + 25 * SLOW
        while server.accepted == 0 and time.time() < end:
            time.sleep(0.05)
        self.assertEqual(server.accepted, 1, "the letter went to the silent server")
        # The gateway's own page through the proxy, while the exchange hangs.
        for _ in range(3):
            t0 = time.monotonic()
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                  "http://127.0.0.1:%d" % port, "http://quorvane/"],
                                 capture_output=True, timeout=30 * SLOW)
            self.assertIn(out.stdout, (b"200", b"404"))
            self.assertLess(time.monotonic() - t0, 2 * SLOW)
            time.sleep(0.5)
        # The stop ends the hung exchange at once.
        t0 = time.monotonic()
        self.assertEqual(g.stop(), 0)
        self.assertLess(time.monotonic() - t0, 5 * SLOW)


if __name__ == "__main__":
    unittest.main()
