#!/usr/bin/env python3
"""A stand-in for pppd: records how it was called and how it got the
password, then brings a point-to-point (tun) interface up (FAKE_PPPD_MODE=up, the default)
or reports a busy line (busy: exit 8, as pppd does when its connect script
fails). Once up it detaches like "updetach": the daemon keeps the link (its
pid file in QUORVANE_PPP_RUNDIR names it and its interface) until SIGTERM."""

import json
import os
import signal
import subprocess
import sys
import time

args = sys.argv[1:]
log = os.environ["FAKE_PPPD_LOG"]
mode = os.environ.get("FAKE_PPPD_MODE", "up")
password = None
if "passwordfd" in args and args[args.index("passwordfd") + 1] == "0":
    password = sys.stdin.read()
with open("/proc/self/cmdline", "rb") as f:
    cmdline = f.read()
with open("/proc/self/environ", "rb") as f:
    environ = f.read()
secret = os.environ.get("FAKE_PPPD_SECRET", "").encode()
environ = environ.replace(b"FAKE_PPPD_SECRET=" + secret, b"")  # the test's own hint
record = {"args": args, "password": password, "time": time.time(),
          "secret_in_cmdline": bool(secret) and secret in cmdline,
          "secret_in_environ": bool(secret) and secret in environ}
with open(log, "a") as f:
    f.write(json.dumps(record) + "\n")

if mode == "busy":
    sys.exit(8)

link = args[args.index("linkname") + 1]
pidfile = os.path.join(os.environ["QUORVANE_PPP_RUNDIR"], "ppp-%s.pid" % link)
ifname = os.environ.get("FAKE_PPPD_IF", "qvppp0")

if os.fork() > 0:
    for _ in range(500):  # the caller returns once the link is up
        if os.path.exists(pidfile):
            sys.exit(0)
        time.sleep(0.01)
    sys.exit(1)

os.setsid()
for fd in (0, 1):
    os.dup2(os.open(os.devnull, os.O_RDWR), fd)
subprocess.run(["ip", "tuntap", "add", "dev", ifname, "mode", "tun"], check=True)
subprocess.run(["ip", "link", "set", ifname, "up"], check=True)


def hang_up(*_):
    subprocess.run(["ip", "link", "del", ifname])
    try:
        os.unlink(pidfile)
    except FileNotFoundError:
        pass
    os._exit(0)


signal.signal(signal.SIGTERM, hang_up)
with open(pidfile + ".tmp", "w") as f:
    f.write("%d\n%s\n" % (os.getpid(), ifname))
os.rename(pidfile + ".tmp", pidfile)
while True:
    signal.pause()
