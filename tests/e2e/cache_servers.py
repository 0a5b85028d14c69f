"""Origins for the cache tests: nginx with locations that send the cache
headers under test, and a scripted origin for answers nginx will not give
(no length, cut short). Both count the requests they receive."""

import time

from servers import Nginx, ThreadedServer, wait_count


class CacheOrigin(Nginx):
    """nginx serving a folder of files. Locations (by first path segment):
    fresh/ (an hour's max-age and Expires, with Last-Modified and ETag),
    private/, nostore/, pragma/, cookie/ (each adding that header), slow/
    (fresh, sent at 50 KB/s), gzip/ (fresh, compressed for a client that
    accepts gzip, with Vary: Accept-Encoding), vary/ (fresh, "page of " and
    the cookie "user", with Vary: Cookie) and /plain (a short text without
    any date, ETag or lifetime). The access log has the conditions each request
    carried and the status sent."""

    FIELDS = ("request", "if_modified_since", "if_none_match", "status")
    LOG = ("$request", "$http_if_modified_since", "$http_if_none_match", "$status")
    LOCATIONS = """\
    location /fresh/ { expires 1h; }
    location /private/ { expires 1h; add_header Cache-Control private; }
    location /nostore/ { expires 1h; add_header Cache-Control no-store; }
    location /pragma/ { expires 1h; add_header Pragma no-cache; }
    location /cookie/ { expires 1h; add_header Set-Cookie "sid=1"; }
    location /slow/ { expires 1h; limit_rate 50k; }
    location /gzip/ { expires 1h; gzip on; gzip_vary on; gzip_proxied any; gzip_types *; gzip_min_length 1; }
    location /vary/ { expires 1h; add_header Vary Cookie; default_type text/plain;
                      return 200 "page of $cookie_user\\n"; }
    location = /plain { default_type text/plain; return 200 "no dates here\\n"; }"""

    def __init__(self, files):
        super().__init__(files, self.LOCATIONS, prefix="qv-cache-origin-")

    def requests(self, path=None):
        """The requests received so far (the probe's excepted); only those
        for path when given."""
        out = [r for r in self.logged() if r["request"] != "-" and r["status"] != "400"]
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
