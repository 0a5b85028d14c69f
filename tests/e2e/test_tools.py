"""The console tools beside the gateway: Daemonize installing and removing
the systemd unit (against a unit folder and a recording systemctl given by
the test) and running as the service; Hotswap handing the running gateway a
second INI file; and hostile local clients of the control channel."""

import datetime
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import ctlchannel as ctl
from qvtest import PROGRAM_DIR, SLOW, GatewayTest, free_port, ini_text
from servers import ALL_HOURS, Origin, config, group, record
from test_logs import day_name, log_lines, request_re, session_re

DAEMONIZE = os.path.realpath(os.path.join(PROGRAM_DIR, "Daemonize"))
HOTSWAP = os.path.join(PROGRAM_DIR, "Hotswap")
BANNER = b"- Quorvane service installer. -\r\n"
USAGE = b"\r\nDaemonize /install\r\nDaemonize /uninstall"
HOTSWAP_HEAD = (b"Hotswap.exe path_ini_file\r\n\r\n"
                b"The utility of \"hot\" loading of a configuration Quorvane.\r\n")


def console_env(env, **extra):
    """env as a console has it: none of systemd's service variables."""
    out = {k: v for k, v in env.items() if k not in ("INVOCATION_ID", "NOTIFY_SOCKET")}
    out.update(extra)
    return out


def login_user(name, password, disabled=False):
    return record({0: name, 1: password, 10: ALL_HOURS, 15: int(disabled), 29: 1, 30: 1})


def proxy_status(port, url, login=None):
    """The HTTP status curl gets through the gateway (as login:password)."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "", "-x",
            "http://127.0.0.1:%d" % port, url]
    if login:
        args += ["-U", login]
    out = subprocess.run(args, capture_output=True, timeout=60 * SLOW)
    return int(out.stdout or b"0")


def alive(pid):
    """True while pid runs (a zombie waiting for its reaper has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def wait_until(predicate, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(what)


class Install(unittest.TestCase):
    """Daemonize from a console, with a temporary unit folder and a systemctl
    stand-in first on PATH that records its arguments."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qv-unit-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.units = os.path.join(self.root, "units")
        os.mkdir(self.units)
        bindir = os.path.join(self.root, "bin")
        os.mkdir(bindir)
        self.calls = os.path.join(self.root, "calls")
        standin = os.path.join(bindir, "systemctl")
        with open(standin, "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> %s\necho chatter\nexit ${STANDIN_EXIT:-0}\n"
                    % shlex.quote(self.calls))
        os.chmod(standin, 0o755)
        self.unit = os.path.join(self.units, "QuorvaneService.service")
        # A root service is installed only from folders root alone can
        # change: a copy in the test's own folder, wherever the build lies.
        self.sbin = os.path.join(self.root, "sbin")
        os.mkdir(self.sbin, 0o755)
        self.program = os.path.join(self.sbin, "Daemonize")
        shutil.copy(DAEMONIZE, self.program)
        self.env = console_env(os.environ, QUORVANE_UNIT_DIR=self.units,
                               PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                               QUORVANE_HOME="/srv/quorvane 100%")
        self.env.pop("QUORVANE_INI_DIR", None)
        self.env.pop("QUORVANE_RUNTIME_DIR", None)

    def daemonize(self, *args, program=None, cwd=None, **extra):
        env = dict(self.env, **extra)
        out = subprocess.run([program or self.program] + list(args), env=env, capture_output=True, cwd=cwd,
                             stdin=subprocess.DEVNULL, timeout=30 * SLOW)
        self.errors = out.stderr.decode(errors="replace")
        return out.returncode, out.stdout

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            calls = f.read().splitlines()
        os.remove(self.calls)
        return calls

    def test_install_and_uninstall_write_enable_stop_and_remove_the_unit(self):
        self.assertEqual(self.daemonize("/INSTALL"), (0, BANNER + b"Install successful."))
        self.assertEqual(self.recorded(), ["daemon-reload", "enable QuorvaneService.service"])
        with open(self.unit) as f:
            unit = f.read()
        self.assertIn('\nExecStart="%s"\n' % self.program, unit)
        self.assertIn('\nEnvironment="QUORVANE_HOME=/srv/quorvane 100%%"\n', unit)
        self.assertIn("\nWorkingDirectory=/srv/quorvane 100%%\n", unit)
        self.assertIn("\nType=notify\n", unit)
        self.assertIn("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n", unit)
        self.assertIn("\nRestart=no\n", unit)
        self.assertIn("\nWantedBy=multi-user.target\n", unit)

        self.assertEqual(self.daemonize("/install"), (0, BANNER + b"ERROR_SERVICE_EXISTS!"))
        self.assertEqual(self.recorded(), [])

        self.assertEqual(self.daemonize("/UnInstall"), (0, BANNER + b"Uninstall successful."))
        self.assertEqual(self.recorded(), ["stop QuorvaneService.service", "disable QuorvaneService.service",
                                           "daemon-reload"])
        self.assertFalse(os.path.exists(self.unit))
        self.assertEqual(self.daemonize("/uninstall"), (0, BANNER + b"ERROR_SERVICE_DOES_NOT_EXIST!"))
        self.assertEqual(self.recorded(), [])

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_the_written_unit_passes_systemd_analyze_verify(self):
        self.assertEqual(self.daemonize("/install"), (0, BANNER + b"Install successful."))
        out = subprocess.run(["systemd-analyze", "verify", "--man=no", self.unit],
                             capture_output=True, timeout=60 * SLOW, env=self.env)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        self.assertNotIn(b"QuorvaneService", out.stderr, out.stderr.decode(errors="replace"))

    def test_failures_are_reported_and_leave_nothing_behind(self):
        # systemctl cannot enable it: the unit is taken back.
        self.assertEqual(self.daemonize("/install", STANDIN_EXIT="1"), (0, BANNER + b"Install error!!"))
        self.assertFalse(os.path.exists(self.unit))
        self.assertEqual(self.daemonize("/install"), (0, BANNER + b"Install successful."))
        # No unit folder.
        missing = os.path.join(self.root, "none")
        self.assertEqual(self.daemonize("/install", QUORVANE_UNIT_DIR=missing), (0, BANNER + b"Install error!!"))
        self.assertEqual(self.daemonize("/uninstall", QUORVANE_UNIT_DIR=missing),
                         (0, BANNER + b"Uninstall error!"))

    def test_relative_folders_are_written_as_the_installer_meant_them(self):
        code, out = self.daemonize("/install", cwd=self.root, QUORVANE_HOME="home", QUORVANE_INI_DIR="./etc/",
                                   QUORVANE_RUNTIME_DIR="run")
        self.assertEqual((code, out), (0, BANNER + b"Install successful."))
        with open(self.unit) as f:
            unit = f.read()
        for name, folder in (("HOME", "home"), ("INI_DIR", "./etc"), ("RUNTIME_DIR", "run")):
            self.assertIn('\nEnvironment="QUORVANE_%s=%s/%s"\n' % (name, self.root, folder), unit)
        self.assertIn("\nWorkingDirectory=%s/home\n" % self.root, unit)
        self.assertEqual(self.daemonize("/uninstall")[0], 0)
        # Without a program directory given, the service works in the program's folder.
        env = {k: v for k, v in self.env.items() if k != "QUORVANE_HOME"}
        out = subprocess.run([self.program, "/install"], env=env, capture_output=True, timeout=30 * SLOW)
        self.assertTrue(out.stdout.endswith(b"Install successful."), out.stdout)
        with open(self.unit) as f:
            self.assertIn("\nWorkingDirectory=%s\n" % self.sbin, f.read())

    def test_a_root_service_from_what_others_can_change_is_refused(self):
        folder, program = self.sbin, self.program
        home = os.path.join(self.root, "home")
        os.mkdir(home, 0o755)
        cases = [(folder, 0o775, folder), (folder, 0o757, folder), (program, 0o777, program),
                 (self.root, 0o770, self.root), (home, 0o777, home)]
        for path, mode, named in cases:
            os.chmod(path, mode)
            code, out = self.daemonize("/install", QUORVANE_HOME=home)
            self.assertEqual((code, out), (1, BANNER + b"Install error!!"), path)
            self.assertIn("a root service must not run what other users can change: %s can be written"
                          % named, self.errors)
            self.assertFalse(os.path.exists(self.unit), path)
            self.assertEqual(self.recorded(), [], path)
            os.chmod(path, 0o755 if path != self.root else 0o700)
        # Another account's service is not root's: its own folders are fine.
        os.chmod(folder, 0o775)
        self.assertEqual(self.daemonize("/install", QUORVANE_SERVICE_USER="nobody"),
                         (0, BANNER + b"Install successful."))
        self.assertEqual(self.daemonize("/uninstall"), (0, BANNER + b"Uninstall successful."))
        os.chmod(folder, 0o755)
        self.recorded()
        self.assertEqual(self.daemonize("/install", QUORVANE_HOME=home),
                         (0, BANNER + b"Install successful."))

    def test_anything_else_prints_the_usage_and_starts_nothing(self):
        for args in ([], ["/help"], ["install"], ["/installx", "/install"]):
            self.assertEqual(self.daemonize(*args), (0, BANNER + USAGE), args)
        self.assertEqual(self.recorded(), [])


class ServiceRun(GatewayTest):
    """Daemonize started the way systemd starts the unit's service: its
    environment holds INVOCATION_ID and NOTIFY_SOCKET, where the test listens
    for its state reports."""

    def setUp(self):
        self.origin = Origin({"page.html": b"<p>served</p>\n"})
        self.addCleanup(self.origin.close)
        self.port = free_port()
        self.sections = config(self.port, [("127.0.0.1", record({0: "Иван", 10: ALL_HOURS, 16: 1, 29: 1, 30: 1}))],
                               [(0, group(idle=300))])

    def start_service(self, g, program=DAEMONIZE):
        folder = tempfile.mkdtemp(prefix="qv-notify-")
        self.addCleanup(shutil.rmtree, folder, True)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(os.path.join(folder, "notify"))
        env = dict(g.env, INVOCATION_ID="6d1c2b0e8f3a4d5e9c7b1a2f3e4d5c6b",
                   NOTIFY_SOCKET=os.path.join(folder, "notify"))
        proc = subprocess.Popen([program], env=env, cwd="/", stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.kill_all, proc, g)
        out = []
        threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True).start()
        proc.out = out
        proc.states = []

        def read_states():
            while True:
                try:
                    proc.states.append(notify.recv(4096).decode())
                except OSError:
                    return
        threading.Thread(target=read_states, daemon=True).start()
        wait_until(lambda: any("READY=1" in s for s in proc.states), 15 * SLOW, "no READY=1 from the runner")
        self.assertEqual(proc.states[0], "STATUS=Starting")
        return proc

    def kill_all(self, proc, g):
        pid = ctl.running_pid(g.runtime)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        proc.stdout.close()

    def test_starts_the_gateway_which_serves_and_stops_in_order_on_sigterm(self):
        g = self.gateway(self.sections, start=False)
        d = self.start_service(g)
        pid = wait_until(lambda: ctl.running_pid(g.runtime), 15 * SLOW, "the gateway never answered")
        self.assertEqual(parent_of(pid), d.pid)  # started by the runner
        g.wait_port(self.port)
        self.assertEqual(proxy_status(self.port, self.origin.url("page.html")), 200)
        self.assertTrue(b"".join(d.out).startswith(BANNER + USAGE), d.out)

        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=15 * SLOW), 0)
        wait_until(lambda: "STOPPING=1\nSTATUS=Stopping" in d.states, 5 * SLOW, d.states)
        wait_until(lambda: not alive(pid), 30 * SLOW, "the gateway did not stop")
        sessions = log_lines(g.home, day_name(datetime.date.today(), "lgs"))
        self.assertEqual(len(sessions), 1, sessions)
        self.assertIsNotNone(session_re("Иван", "127.0.0.1").match(sessions[0]), sessions)

    def test_a_gateway_that_ends_ends_the_service_about_a_second_later(self):
        g = self.gateway(self.sections, start=False)
        d = self.start_service(g)
        pid = wait_until(lambda: ctl.running_pid(g.runtime), 15 * SLOW, "the gateway never answered")
        os.kill(pid, signal.SIGKILL)
        start = time.time()
        self.assertEqual(d.wait(timeout=15 * SLOW), 0)
        self.assertLess(time.time() - start, 1 + 2 * SLOW)
        self.assertFalse(alive(pid))

    def test_a_failed_start_stops_the_service_about_a_second_later(self):
        g = self.gateway(self.sections, start=False)
        alone = os.path.join(g.home, "sbin")  # a runner with no Quorvane beside it
        os.mkdir(alone)
        shutil.copy(DAEMONIZE, alone)
        d = self.start_service(g, os.path.join(alone, "Daemonize"))
        start = time.time()
        self.assertEqual(d.wait(timeout=15 * SLOW), 0)
        self.assertLess(time.time() - start, 1 + 2 * SLOW)
        wait_until(lambda: "STOPPING=1\nSTATUS=Stopping" in d.states, 5 * SLOW, d.states)
        self.assertIsNone(ctl.running_pid(g.runtime))

    def test_a_running_gateway_is_adopted_and_stopped_with_the_service(self):
        g = self.gateway(self.sections)
        g.wait_port(self.port)
        pid = ctl.running_pid(g.runtime)
        self.assertEqual(pid, g.proc.pid)
        d = self.start_service(g)
        time.sleep(2.5)  # a few watches
        self.assertIsNone(d.poll())
        with open("/proc/%d/task/%d/children" % (d.pid, d.pid)) as f:
            self.assertEqual(f.read().strip(), "")  # no second copy started
        self.assertEqual(ctl.running_pid(g.runtime), pid)
        self.assertEqual(proxy_status(self.port, self.origin.url("page.html")), 200)
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=15 * SLOW), 0)
        # The adopted gateway got WM_APPTERMINATE and stopped in order.
        self.assertEqual(g.proc.wait(timeout=30 * SLOW), 0)
        sessions = log_lines(g.home, day_name(datetime.date.today(), "lgs"))
        self.assertEqual(len(sessions), 1, sessions)


class Hotswap(GatewayTest):
    def hotswap(self, args, env):
        start = time.time()
        out = subprocess.run([HOTSWAP] + list(args), env=env, capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=60 * SLOW)
        return out.returncode, out.stdout, time.time() - start

    def test_usage_and_not_running(self):
        usage = HOTSWAP_HEAD + b"It is necessary to specify a way to a file of a configuration."
        for args in ([], ["a.ini", "b.ini"]):
            self.assertEqual(self.hotswap(args, os.environ)[:2], (1, usage), args)
        runtime = tempfile.mkdtemp(prefix="qv-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        env = dict(os.environ, QUORVANE_RUNTIME_DIR=runtime)
        self.assertEqual(self.hotswap(["/tmp/x.ini"], env)[:2],
                         (1, HOTSWAP_HEAD + b"The loaded copy of the application Quorvane is not found."))

    def test_a_second_ini_changes_the_users_at_once_and_sessions_keep_their_counters(self):
        origin = Origin({"a.txt": b"a" * 5000})
        self.addCleanup(origin.close)
        port = free_port()
        users = [("anna", login_user("Анна", "pa", disabled=True)), ("boris", login_user("Борис", "pb")),
                 ("vera", login_user("Вера", "pv"))]
        g = self.gateway(config(port, users, [(0, group(idle=300))]))
        g.wait_port(port)
        url = origin.url("a.txt")
        self.assertEqual(proxy_status(port, url, "anna:pa"), 407)
        self.assertEqual(proxy_status(port, url, "boris:pb"), 200)
        self.assertEqual(proxy_status(port, url, "vera:pv"), 200)

        # The second file enables anna, disables boris and lacks vera.
        second = os.path.join(g.home, "second file.ini")
        with open(second, "wb") as f:
            f.write(ctl_ini([("anna", login_user("Анна", "pa")), ("boris", login_user("Борис", "pb", True))]))
        code, out, took = self.hotswap([second], g.env)
        self.assertEqual((code, out), (0, b""))
        self.assertGreaterEqual(took, 1.0)
        self.assertEqual(proxy_status(port, url, "anna:pa"), 200)
        self.assertEqual(proxy_status(port, url, "boris:pb"), 407)
        self.assertEqual(proxy_status(port, url, "vera:pv"), 200)
        self.assertEqual(g.stop(), 0)

        # Vera's session ran on through the reload: one line, both requests.
        requests = [m for m in (request_re("HTTP", "Вера", "vera", url).match(l)
                                for l in log_lines(g.home, day_name(datetime.date.today(), "log"))) if m]
        self.assertEqual(len(requests), 2)
        sessions = [m for m in (session_re("Вера", "vera").match(l)
                                for l in log_lines(g.home, day_name(datetime.date.today(), "lgs"))) if m]
        self.assertEqual(len(sessions), 1)
        self.assertEqual(int(sessions[0].group(4)), sum(int(m.group(5)) for m in requests))


def ctl_ini(users):
    """A second INI file: the group and these users."""
    return ini_text([("Groups", [("00000000", group(idle=300))]), ("Users", users)])


class HostileClients(GatewayTest):
    """Clients of the control channel that the gateway must refuse, each
    naming an INI file that would lock the one user out: nothing is re-read
    and the gateway goes on serving."""

    def test_refused_and_nothing_reread(self):
        origin = Origin({"a.txt": b"hello\n"})
        self.addCleanup(origin.close)
        port = free_port()
        g = self.gateway(config(port, [("ivan", login_user("Иван", "pi"))], [(0, group(idle=300))]))
        g.wait_port(port)
        url = origin.url("a.txt")
        self.assertEqual(proxy_status(port, url, "ivan:pi"), 200)
        lockout = os.path.join(g.home, "lockout.ini")
        with open(lockout, "wb") as f:
            f.write(ctl_ini([("ivan", login_user("Иван", "pi", disabled=True))]))
        path = lockout.encode() + b"\0"

        if os.geteuid() == 0:
            self.another_user(g.home, g.runtime, path)

        ch = ctl.Channel(g.runtime)
        other = ctl.Channel(g.runtime)
        self.assertEqual(ch.call(ctl.SEND, ctl.WM_CONFIGRELOAD, 0, 987654), (ctl.REFUSED, 0))  # never allocated
        freed = ch.block(path)
        self.assertEqual(ch.call(ctl.FREE, freed), (ctl.OK, 0))
        self.assertEqual(ch.call(ctl.SEND, ctl.WM_CONFIGRELOAD, 0, freed), (ctl.REFUSED, 0))
        no_nul = ch.block(path[:-1])
        self.assertEqual(ch.call(ctl.SEND, ctl.WM_CONFIGRELOAD, 0, no_nul), (ctl.REFUSED, 0))
        theirs = other.block(path)
        self.assertEqual(ch.call(ctl.SEND, ctl.WM_CONFIGRELOAD, 0, theirs), (ctl.REFUSED, 0))
        self.assertEqual(ch.call(ctl.WRITE, theirs, 0, 0, b"x"), (ctl.NO_BLOCK, 0))
        self.assertEqual(ch.call(ctl.SEND, 0x400 + 2, 0, theirs), (ctl.REFUSED, 0))  # not taken from outside
        self.assertEqual(ch.call(ctl.ALLOC, 2 << 20)[0], ctl.NO_ROOM)

        # 1 MB of garbage, and a write that claims 2 MB: closed, no handler.
        for junk in (os.urandom(1 << 20), ctl.HEAD.pack(ctl.MAGIC, ctl.WRITE, no_nul, 0, 0, 2 << 20, 0)):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10 * SLOW)
            s.connect(ctl.channel_path(g.runtime))
            try:
                s.sendall(junk)
            except OSError:
                pass  # closed while sending
            self.assertTrue(drained(s), "the channel kept a garbage client")
            s.close()

        # A client that never writes is dropped; others are served meanwhile.
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(ctl.channel_path(g.runtime))
        self.assertEqual(ctl.running_pid(g.runtime), g.proc.pid)
        start = time.time()
        silent.settimeout(30 * SLOW)
        self.assertEqual(silent.recv(16), b"")
        self.assertLess(time.time() - start, 20 * SLOW)
        silent.close()

        self.assertEqual(proxy_status(port, url, "ivan:pi"), 200)  # nothing was re-read
        ch.close()
        other.close()
        # The same file through Hotswap does lock him out.
        out = subprocess.run([HOTSWAP, lockout], env=g.env, capture_output=True, timeout=60 * SLOW)
        self.assertEqual((out.returncode, out.stdout), (0, b""))
        self.assertEqual(proxy_status(port, url, "ivan:pi"), 407)
        self.assertEqual(g.stop(), 0)
        errors = g.proc.stderr.read().decode("utf-8", "replace")
        self.assertIn("malformed request refused", errors)
        if os.geteuid() == 0:
            self.assertIn("request from user 65534 refused", errors)

    def another_user(self, home, runtime, path):
        """A client under uid 65534 gets no answer, even with the folders and
        the socket opened to it."""
        sock_path = ctl.channel_path(runtime)
        os.chmod(home, 0o711)
        os.chmod(runtime, 0o711)
        os.chmod(sock_path, 0o666)
        try:
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.setgid(65534)
                    os.setuid(65534)
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.settimeout(10)
                    s.connect(sock_path)
                    s.sendall(ctl.request(ctl.FIND) + ctl.request(ctl.ALLOC, len(path)))
                    code = 0 if s.recv(16) == b"" else 2
                except (BrokenPipeError, ConnectionResetError):
                    code = 0  # closed before it could send
                except BaseException as e:
                    os.write(2, ("another user's client: %r\n" % e).encode())
                    code = 3
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        finally:
            os.chmod(home, 0o700)
            os.chmod(runtime, 0o700)
            os.chmod(sock_path, 0o600)


def drained(sock):
    """True when the peer closes the connection (after any answers)."""
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


if __name__ == "__main__":
    unittest.main()
