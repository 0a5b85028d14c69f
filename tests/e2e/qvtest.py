"""Helpers of the end-to-end tests: a temporary program directory with its own
Quorvane.ini (Windows-1251, CR LF), free loopback ports, and the real program
started and stopped the way an administrator would."""

import atexit
import datetime
import os
import queue
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import ctlchannel as ctl

PROGRAM_DIR = os.environ.get("QV_PROGRAM_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
PROGRAM = os.path.join(PROGRAM_DIR, "Quorvane")

# Sanitizer builds and 2-core CI machines are slow: every wait is generous.
SLOW = 1.0 if os.environ.get("QV_FAST") else 3.0


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
_font_conf = None


def faked_clock(**settings):
    """The environment of a program whose wall clock libfaketime sets
    (`settings`: FAKETIME, or FAKETIME_TIMESTAMP_FILE and the like);
    monotonic time stays real. Its font caches are its own: fontconfig takes
    the machine's caches, written after the faked "now", for stale and
    rewrites them all under their lock, which holds up every other program
    starting meanwhile."""
    global _font_conf
    if _font_conf is None:
        folder = tempfile.mkdtemp(prefix="qv-fonts-")
        atexit.register(shutil.rmtree, folder, True)
        _font_conf = os.path.join(folder, "fonts.conf")
        with open(_font_conf, "w") as f:
            f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
                    "<fontconfig>\n  <cachedir>%s</cachedir>\n"
                    '  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>\n</fontconfig>\n'
                    % os.path.join(folder, "cache"))
    env = {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FONTCONFIG_FILE": _font_conf,
           "ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")}
    env.update(settings)
    return env


class FakeClock:
    """A program's wall clock, set by the test while it runs: libfaketime
    reads the offset from real time out of a file again each second.
    Monotonic time stays real."""

    def __init__(self, folder, at):
        self.path = os.path.join(folder, "faketime.rc")
        self.set(at)

    def set(self, at):
        """From now on the clock reads `at` (a UTC datetime), and runs on from
        there."""
        offset = round(at.replace(tzinfo=datetime.timezone.utc).timestamp() - time.time())
        with open(self.path + ".new", "w") as f:
            f.write("%+d\n" % offset)
        os.replace(self.path + ".new", self.path)

    def env(self):
        return faked_clock(FAKETIME_TIMESTAMP_FILE=self.path, FAKETIME_CACHE_DURATION="1", TZ="UTC")


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    """A port for a server of the test: below the kernel's range of ephemeral
    ports, so no client connection of a test running beside it takes it
    between this check and the server's bind."""
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below 32000")


def ini_text(sections):
    """sections: list of (name, [(key, value), ...]) -> Windows-1251 bytes, CR LF."""
    lines = []
    for name, items in sections:
        lines.append("[%s]" % name)
        for key, value in items:
            lines.append("%s=%s" % (key, value))
        lines.append("")
    return "\r\n".join(lines).encode("cp1251")


def cpu_seconds_of(pid):
    """User and system time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Gateway:
    """The program in its own temporary program directory."""

    def __init__(self, sections=(), env=None):
        self.home = tempfile.mkdtemp(prefix="qv-e2e-")
        self.runtime = os.path.join(self.home, "run")
        os.mkdir(self.runtime, 0o700)
        for folder in ("wwwroot", "Forms", "help"):
            src = os.path.join(PROGRAM_DIR, folder)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(self.home, folder))
        self.write_ini(sections)
        self.env = dict(os.environ)
        self.env.update({"QUORVANE_HOME": self.home, "QUORVANE_INI_DIR": self.home,
                         "QUORVANE_RUNTIME_DIR": self.runtime})
        self.env.update(env or {})
        self.proc = None
        self.lines = queue.Queue()
        self.seen = []

    def write_ini(self, sections):
        with open(os.path.join(self.home, "Quorvane.ini"), "wb") as f:
            f.write(ini_text(sections))

    def start(self):
        self.proc = subprocess.Popen([PROGRAM], env=self.env, cwd=self.home,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True).start()
        return self

    def _read(self, stream):
        for raw in stream:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def wait_line(self, predicate, timeout=10 * SLOW):
        """The first monitor line (seen before or coming) that predicate accepts."""
        for line in self.seen:
            if predicate(line):
                return line
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            self.seen.append(line)
            if predicate(line):
                return line
        raise AssertionError("no such monitor line; seen: %r" % self.seen)

    def wait_main_loop(self, timeout=60 * SLOW):
        """Returns once the program's main thread turns (it builds the window
        first, which may take long on a loaded machine): a reload of its own
        file through the control channel is answered from there."""
        path = os.path.join(self.home, "Quorvane.ini").encode() + b"\0"
        end = time.time() + timeout
        while time.time() < end:
            try:
                ch = ctl.Channel(self.runtime, timeout=timeout)
            except OSError:
                time.sleep(0.05)
                continue
            try:
                if ch.call(ctl.SEND, ctl.WM_CONFIGRELOAD, 0, ch.block(path)) == (ctl.OK, 0):
                    return
            finally:
                ch.close()
        raise AssertionError("the main thread never turned")

    def wait_port(self, port, host="127.0.0.1", timeout=10 * SLOW):
        end = time.time() + timeout
        while time.time() < end:
            try:
                socket.create_connection((host, port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("port %d never opened" % port)

    def stop(self, timeout=10 * SLOW):
        """SIGTERM, then the exit code (the test fails if it hangs)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the program did not stop within %.0f s" % timeout)

    def cpu_seconds(self):
        """User and system time the program has used so far."""
        return cpu_seconds_of(self.proc.pid)

    def cpu_beside_busy_loop(self, seconds):
        """(CPU the program used, CPU a busy loop got) over the same seconds:
        a loaded machine gives both less, so a busy loop of the program shows
        as a share of the yardstick's, whatever the load."""
        spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        try:
            time.sleep(0.2)
            before, ref_before = self.cpu_seconds(), cpu_seconds_of(spinner.pid)
            time.sleep(seconds)
            return self.cpu_seconds() - before, cpu_seconds_of(spinner.pid) - ref_before
        finally:
            spinner.kill()
            spinner.wait()

    def _memory_kb(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def peak_rss_kb(self):
        return self._memory_kb("VmHWM")

    def rss_kb(self):
        """The program's resident memory now."""
        return self._memory_kb("VmRSS")

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.home, ignore_errors=True)


class GatewayTest(unittest.TestCase):
    """Each test gets started gateways closed for it at the end."""

    def gateway(self, sections=(), start=True, env=None):
        g = Gateway(sections, env)
        self.addCleanup(g.close)
        return g.start() if start else g


def connect(port, host="127.0.0.1", source=None, timeout=5 * SLOW):
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect((host, port))
    return s


def read_until_closed(sock):
    """Everything the peer sends until it closes its side."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def closed_by_peer(sock, timeout):
    """True when the peer closes (EOF or reset) within timeout, False when it stays open."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def flood_unread(sock, line, total, stall=3 * SLOW):
    """Sends line over and over, up to total bytes, never reading what comes
    back; stops once the peer has taken nothing for stall seconds. The
    number of whole lines sent."""
    chunk = line * (65536 // len(line))
    sent = 0
    sock.settimeout(stall)
    try:
        while sent < total:
            sent += sock.send(chunk)
    except socket.timeout:
        pass
    return sent // len(line)


def read_exactly(sock, n, timeout=60 * SLOW):
    """n bytes from sock (fewer when it closes or goes quiet for timeout)."""
    sock.settimeout(timeout)
    out = bytearray()
    try:
        while len(out) < n:
            data = sock.recv(min(1 << 20, n - len(out)))
            if not data:
                break
            out += data
    except socket.timeout:
        pass
    return bytes(out)
