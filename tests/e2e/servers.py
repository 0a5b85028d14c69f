"""Real servers for the proxy tests, each on a free loopback port in a
temporary folder of its own: nginx as the origin (its access log shows the
request it received), squid as a parent proxy (with or without Basic
authentication), and a TCP echo server. Also the configuration records of
groups and users."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

from qvtest import SLOW, free_port

ALL_HOURS = "/".join(["1-24"] * 7)


def record(fields, count=38):
    """A [Groups] or [Users] value: fields by index, the rest empty."""
    values = [""] * count
    for index, value in fields.items():
        values[index] = str(value)
    return "; ".join(values) + ";"


def group(name="Default", price_in=0, price_out=0, price_hour=0, kurs=0, idle=60):
    return record({0: name, 9: ALL_HOURS, 12: price_in, 13: price_out, 14: price_hour, 15: kurs,
                   16: idle, 17: 1, 18: 1})


def user(name, password="", group_id=0, by_address=False, trans_auth=False):
    """A [Users] value; the key is the login (for by_address, the client's
    address, and the password field holds the MAC's hex digits or nothing)."""
    return record({0: name, 1: password, 10: ALL_HOURS, 13: group_id, 16: int(by_address),
                   24: int(trans_auth), 29: 1, 30: 1})


def config(port, users, groups=((0, group()),), **system):
    """Sections of Quorvane.ini: [System] with the HTTP port, groups, users."""
    items = [("HttpPort", port)] + sorted(system.items())
    return [("System", items),
            ("Groups", [("%08d" % gid, value) for gid, value in groups]),
            ("Users", list(users))]


def wait_listening(port, what, proc=None):
    end = time.time() + 15 * SLOW
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc is not None and proc.poll() is not None:
                raise AssertionError("%s ended at start (%s)" % (what, proc.returncode))
            if time.time() > end:
                raise AssertionError("%s did not start" % what)
            time.sleep(0.05)


def wait_count(read, count):
    """read() once it returns at least count items, or as it is after a while
    (servers write their logs a little after the answer)."""
    end = time.time() + 10 * SLOW
    items = read()
    while len(items) < count and time.time() < end:
        time.sleep(0.05)
        items = read()
    return items


def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15 * SLOW)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class ServerProcess:
    """A server program with its temporary folder (root) and process (proc)."""

    def close(self):
        stop_process(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


class Nginx(ServerProcess):
    """nginx serving a folder of files (www). Each request it receives is one
    line of its access log: the nginx variables of LOG, read back as dicts
    of FIELDS ("-" = absent)."""

    FIELDS = ()
    LOG = ()

    def __init__(self, files, server="", prefix="qv-origin-"):
        """server: more directives of the server block."""
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.port = free_port()
        self.www = os.path.join(self.root, "www")
        os.mkdir(self.www)
        for name, data in files.items():
            self.put(name, data)
        self.log = os.path.join(self.root, "access.log")
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; master_process off; worker_processes 1;
pid %(root)s/nginx.pid; error_log %(root)s/error.log;
events { worker_connections 256; }
http {
  log_format probe '%(format)s';
  access_log %(log)s probe;
  client_body_temp_path %(root)s; proxy_temp_path %(root)s;
  fastcgi_temp_path %(root)s; uwsgi_temp_path %(root)s; scgi_temp_path %(root)s;
  server {
    listen 127.0.0.1:%(port)d; root %(www)s;
%(server)s
  }
}
""" % {"root": self.root, "port": self.port, "www": self.www, "log": self.log,
       "format": "\\t".join(self.LOG), "server": server})
        self.proc = subprocess.Popen(["nginx", "-p", self.root, "-e", os.path.join(self.root, "error.log"),
                                      "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, "nginx", self.proc)

    def put(self, name, data, mtime=None):
        path = os.path.join(self.www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d/%s" % (host, self.port, path)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        # nginx writes a quote in a logged value as \x22.
        return [dict(zip(self.FIELDS, line.replace("\\x22", '"').split("\t"))) for line in lines]


class Origin(Nginx):
    """The headers a proxy must get right, as its origin received them."""

    FIELDS = ("request", "host", "connection", "proxy_authorization", "authorization", "length")
    LOG = ("$request", "$http_host", "$http_connection", "$http_proxy_authorization", "$http_authorization",
           "$request_length")

    def __init__(self, files, limit_rate=None):
        """limit_rate: an nginx rate ("20k") that stretches every answer."""
        super().__init__(files, "limit_rate %s;" % limit_rate if limit_rate else "")

    def requests(self):
        """The requests received so far."""
        return self.logged()

    def wait_requests(self, count):
        return wait_count(self.requests, count)


class Parent(ServerProcess):
    """squid as the parent proxy, caching nothing; with users, it asks for
    Basic credentials checked against an htpasswd file."""

    def __init__(self, users=None):
        self.root = tempfile.mkdtemp(prefix="qv-squid-")
        os.chmod(self.root, 0o777)  # squid started by root works as its own user
        self.port = free_port()
        self.log = os.path.join(self.root, "access.log")
        if users:
            passwd = os.path.join(self.root, "passwd")
            with open(passwd, "w") as f:
                for login, password in users.items():
                    f.write("%s:%s\n" % (login, crypt.crypt(password, crypt.mksalt(crypt.METHOD_MD5))))
            os.chmod(passwd, 0o644)
            access = """auth_param basic program /usr/lib/squid/basic_ncsa_auth %s
auth_param basic children 1
auth_param basic realm parent
acl authed proxy_auth REQUIRED
http_access allow authed""" % passwd
        else:
            access = "acl local src 127.0.0.0/8\nhttp_access allow local"
        conf = os.path.join(self.root, "squid.conf")
        with open(conf, "w") as f:
            f.write("""http_port 127.0.0.1:%(port)d
pid_filename %(root)s/squid.pid
cache_log %(root)s/cache.log
access_log stdio:%(log)s squid
cache_store_log none
cache deny all
cache_mem 4 MB
coredump_dir %(root)s
visible_hostname qvtest
shutdown_lifetime 0 seconds
strip_query_terms off
%(access)s
http_access deny all
""" % {"port": self.port, "root": self.root, "log": self.log, "access": access})
        self.proc = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port, "squid", self.proc)

    def entries(self):
        """(status, method, URL, user) of each request logged so far."""
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log, "rb") as f:
            for line in f.read().decode("latin-1").splitlines():
                parts = line.split()
                if parts[6].startswith("error:"):
                    continue  # the probe that saw it listening
                out.append((parts[3], parts[5], parts[6], parts[7]))
        return out

    def wait_entries(self, count):
        return wait_count(self.entries, count)


class ThreadedServer:
    """A TCP server on a free loopback port that serves each client on a
    thread of its own with handle(c); accepted clients are kept in
    `clients`."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.clients = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.clients.append(c)
            threading.Thread(target=self.handle, args=(c,), daemon=True).start()

    def handle(self, c):
        raise NotImplementedError

    def close(self):
        self.sock.close()


class Echo(ThreadedServer):
    """A TCP server that sends back every byte it receives, one thread per
    client."""

    def handle(self, c):
        self._echo(c)

    @staticmethod
    def _echo(c):
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data)
        except OSError:
            pass
        finally:
            try:
                c.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        super().close()
        for c in self.clients:
            c.close()
