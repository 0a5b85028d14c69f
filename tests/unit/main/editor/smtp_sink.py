"""aiosmtpd (the end-to-end tests' SMTP server) for a C++ test of the
window: smtp_sink.py HOST PORT LOG (PORT 0: a free one). Prints its process
id and port on one line, then appends the sender of every message it
accepts to LOG, one a line, until it is ended."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "e2e"))
from mail_servers import SmtpServer  # noqa: E402

host, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
server = SmtpServer(host, port or None)
print(os.getpid(), server.port, flush=True)
written = 0
while True:
    while written < len(server.messages):
        with open(log, "a") as f:
            f.write(server.messages[written][0] + "\n")
        written += 1
    time.sleep(0.02)
