"""The start-up rebuild of the users' counters from the session logs: damaged
logs never stop the program."""

import os
import time
import unittest

from qvtest import GatewayTest, free_port


def system(**keys):
    return ("System", sorted(keys.items()))


def session_line(login, hms, time_ms, bytes_in):
    return ("Имя, %s, 127.0.0.1, %s, %s, %d, %d, 0, 0, 0" % (
        login, time.strftime("%m.%d.%y"), hms, time_ms, bytes_in)).encode("cp1251")


class DamagedLogs(GatewayTest):
    def test_the_program_starts_and_serves_over_damaged_logs(self):
        port = free_port()
        g = self.gateway([system(HttpPort=port)], start=False)
        logging = os.path.join(g.home, "Logging")
        os.makedirs(logging, exist_ok=True)
        stamp = time.strftime("%d-%m-%y")
        damaged = b"\r\n".join([
            session_line("ann", "08:00:00", 1000, 1),
            b"ann, " + b"x" * 9000,
            session_line("ann", "09:00:00", 0, 2),
            b"no fields at all",
            bytes(range(256)),
            session_line("незнакомец", "10:00:00", 5000, 4),
            b"\x00" * 20000,
            session_line("ann", "25:99", 1000, 8),
        ]) + b"\r\n" + b"a last line without its end"
        paths = {os.path.join(logging, stamp + "-Quorvane.lgs"): damaged,
                 os.path.join(logging, stamp + "-Quorvane.log"): b"\xff\xfe,,,\r\n" + b"," * 9000 + b"\r\n"}
        for path, data in paths.items():
            with open(path, "wb") as f:
                f.write(data)
        g.start()
        g.wait_port(port)
        self.assertIsNone(g.proc.poll())
        self.assertEqual(g.stop(), 0)
        for path, data in paths.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, "the start-up changed a log")


if __name__ == "__main__":
    unittest.main()
