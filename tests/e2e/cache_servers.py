"""Origins for the cache tests: nginx with locations that send the cache
headers under test, and a scripted origin for answers nginx will not give
(no length, cut short). Both count the requests they receive."""

import os
import subprocess
import tempfile
import time

from qvtest import free_port
from servers import ServerProcess, ThreadedServer, wait_count, wait_listening


class CacheOrigin(ServerProcess):
    """nginx serving a folder of files. Locations (by first path segment):
    fresh/ (an hour's max-age and Expires, with Last-Modified and ETag),
    private/, nostore/, pragma/, cookie/ (each adding that header), slow/
    (fresh, sent at 50 KB/s) and /plain (a short text without any date,
    ETag or lifetime). The access log has the conditions each request
    carried and the status sent."""

    FIELDS = ("request", "if_modified_since", "if_none_match", "status")

    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="qv-cache-origin-")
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
  log_format probe '$request\\t$http_if_modified_since\\t$http_if_none_match\\t$status';
  access_log %(log)s probe;
  client_body_temp_path %(root)s; proxy_temp_path %(root)s;
  fastcgi_temp_path %(root)s; uwsgi_temp_path %(root)s; scgi_temp_path %(root)s;
  server {
    listen 127.0.0.1:%(port)d; root %(www)s;
    location /fresh/ { expires 1h; }
    location /private/ { expires 1h; add_header Cache-Control private; }
    location /nostore/ { expires 1h; add_header Cache-Control no-store; }
    location /pragma/ { expires 1h; add_header Pragma no-cache; }
    location /cookie/ { expires 1h; add_header Set-Cookie "sid=1"; }
    location /slow/ { expires 1h; limit_rate 50k; }
    location = /plain { default_type text/plain; return 200 "no dates here\\n"; }
  }
}
""" % {"root": self.root, "port": self.port, "www": self.www, "log": self.log})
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

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def requests(self, path=None):
        """The requests received so far (the probe's excepted), as dicts of
        FIELDS ("-" = absent); only those for path when given."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        # nginx writes a quote in a logged value as \x22.
        out = [dict(zip(self.FIELDS, line.replace("\\x22", '"').split("\t"))) for line in lines]
        out = [r for r in out if r["request"] != "-" and r["status"] != "400"]
        if path is not None:
            out = [r for r in out if r["request"].split(" ")[1] == "/" + path]
        return out

    def wait_requests(self, path, count):
        return wait_count(lambda: self.requests(path), count)

    def settled_requests(self, path):
        """The requests for path once nginx has logged what it answered."""
        time.sleep(0.5)
        return self.requests(path)


class ScriptedOrigin(ThreadedServer):
    """Answers each request with the bytes its path names in `answers`
    (then closes); counts the requests per path."""

    def __init__(self, answers):
        self.answers = answers
        self.counts = {}
        super().__init__()

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def handle(self, c):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = c.recv(4096)
                if not chunk:
                    return
                head += chunk
            path = head.split(b" ")[1].decode().lstrip("/")
            self.counts[path] = self.counts.get(path, 0) + 1
            c.sendall(self.answers.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
        except OSError:
            pass
        finally:
            c.close()
