"""DNS pieces of the forwarder's end-to-end tests: DNS messages built and read
with the standard library, dnsmasq from Debian as the upstream server, a
scripted upstream server for answers no real server gives, and dig.

Every server listens on port 53 of its own loopback address (127.0.0.2 and
up): the forwarder always asks port 53, and binds port 53 of every address
itself. The tests run in a private network namespace as root, so the port is
free there."""

import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

from qvtest import SLOW

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
DIG = shutil.which("dig") or "/usr/bin/dig"

A, PTR, MX, AAAA = 1, 12, 15, 28


def encode_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def query(qid, name, qtype=A, flags=0x0100, questions=None):
    """A query datagram; questions: a list of (name, type) instead of one."""
    questions = questions or [(name, qtype)]
    body = b"".join(encode_name(n) + struct.pack(">HH", t, 1) for n, t in questions)
    return struct.pack(">6H", qid, flags, len(questions), 0, 0, 0) + body


def read_name(data, pos):
    labels, jumped, after = [], False, None
    for _ in range(128):
        n = data[pos]
        if n & 0xC0 == 0xC0:
            if not jumped:
                after = pos + 2
            jumped = True
            pos = (n & 0x3F) << 8 | data[pos + 1]
            continue
        if n == 0:
            return ".".join(labels), (after if jumped else pos + 1)
        labels.append(data[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    raise ValueError("name loop")


def parse(data):
    """(id, flags, question name, [(name, type, ttl, rdata as text)])."""
    qid, flags, qd, an = struct.unpack(">4H", data[:8])
    pos, qname = 12, None
    for _ in range(qd):
        qname, pos = read_name(data, pos)
        pos += 4
    records = []
    for _ in range(an):
        name, pos = read_name(data, pos)
        rtype, _cls, ttl, length = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        rdata = data[pos:pos + length]
        if rtype == A:
            text = socket.inet_ntoa(rdata)
        elif rtype == PTR:
            text = read_name(data, pos)[0]
        else:
            text = rdata.hex()
        records.append((name, rtype, ttl, text))
        pos += length
    return qid, flags, qname, records


def answer_for(request, records=(), flags=0x8180):
    """An answer to a query datagram: its id and question, then A records
    (name, ttl, address)."""
    qid, _flags, qd = struct.unpack(">3H", request[:6])
    end = 12
    for _ in range(qd):
        end = read_name(request, end)[1] + 4
    body = b"".join(encode_name(n) + struct.pack(">HHIH", A, 1, ttl, 4) + socket.inet_aton(ip)
                    for n, ttl, ip in records)
    return struct.pack(">6H", qid, flags, qd, len(records), 0, 0) + request[12:end] + body


def udp_socket(address="127.0.0.1", port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if port:
        # Port 53 of one address beside the forwarder's port 53 of every
        # address. Never for a port the system chooses: with SO_REUSEADDR it
        # may give two sockets the same one, and one of them gets both answers.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    return s


def ask(data, server="127.0.0.1", source="127.0.0.1", timeout=2 * SLOW, sock=None):
    """Sends one datagram to port 53; the first answer and its sender, or None."""
    s = sock or udp_socket(source)
    try:
        s.settimeout(timeout)
        s.sendto(data, (server, 53))
        try:
            return s.recvfrom(65536)
        except socket.timeout:
            return None
    finally:
        if sock is None:
            s.close()


def wait_serving(name, server="127.0.0.1", qtype=A):
    """Asks until the forwarder answers (its thread opens port 53 shortly after start)."""
    end = time.time() + 15 * SLOW
    while time.time() < end:
        got = ask(query(random.randrange(65536), name, qtype), server, timeout=0.3)
        if got:
            return got
    raise AssertionError("nothing answers DNS on %s" % server)


def dig(name, qtype="A", server="127.0.0.1"):
    """dig's answer: {'status', 'flags' (a set), 'answers': [(name, ttl, type, data)]}."""
    out = subprocess.run([DIG, "@" + server, "-p", "53", "+tries=1", "+timeout=%d" % int(3 * SLOW),
                          name, qtype], capture_output=True, text=True, timeout=30 * SLOW).stdout
    result = {"status": None, "flags": set(), "answers": [], "text": out}
    section = None
    for line in out.splitlines():
        if "status:" in line:
            result["status"] = line.split("status:")[1].split(",")[0].strip()
        if line.startswith(";; flags:"):
            result["flags"] = set(line.split(":")[1].split(";")[0].split())
        if line.startswith(";; ANSWER SECTION"):
            section = "answer"
            continue
        if line.startswith(";;") or not line.strip():
            section = None if line.startswith(";;") else section
            continue
        if section == "answer":
            parts = line.split()
            result["answers"].append((parts[0].rstrip("."), int(parts[1]), parts[3], " ".join(parts[4:])))
    return result


class Dnsmasq:
    """dnsmasq on port 53 of address, answering from a hosts file (with the
    TTL local_ttl) and its options; it logs every query it gets."""

    def __init__(self, address, hosts, local_ttl=0, options=()):
        self.address = address
        self.folder = tempfile.mkdtemp(prefix="qv-dnsmasq-")
        hosts_file = os.path.join(self.folder, "hosts")
        with open(hosts_file, "w") as f:
            f.write("".join(line + "\n" for line in hosts))
        conf = os.path.join(self.folder, "dnsmasq.conf")
        open(conf, "w").close()
        self.lines = []
        self.proc = subprocess.Popen(
            [DNSMASQ, "--no-daemon", "--conf-file=" + conf, "--port=53", "--listen-address=" + address,
             "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=" + hosts_file,
             "--local-ttl=%d" % local_ttl, "--log-queries", "--log-facility=-",
             "--pid-file=" + os.path.join(self.folder, "pid")] + list(options),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()
        end = time.time() + 15 * SLOW
        while not ask(query(1, "ready.invalid"), address, timeout=0.3):
            if time.time() > end or self.proc.poll() is not None:
                self.close()
                raise AssertionError("dnsmasq did not start on %s: %s" % (address, self.lines))

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip())

    def queries(self, name):
        """How many queries for name it has received (its log lines come a
        little after its answers)."""
        time.sleep(0.3 * SLOW)
        return sum(1 for line in self.lines if "query[" in line and " %s from" % name in line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class ScriptedServer:
    """A server on port 53 of address that records each query (datagram and
    sender) and answers with what reply(request, sender, sock) sends itself;
    reply None: it stays silent."""

    def __init__(self, address, reply=None):
        self.address = address
        self.reply = reply
        self.received = []
        self.sock = udp_socket(address, 53)
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received.append((data, sender))
            if self.reply:
                self.reply(data, sender, self.sock)

    def wait_received(self, count, timeout=5 * SLOW):
        end = time.time() + timeout
        while len(self.received) < count and time.time() < end:
            time.sleep(0.02)
        return len(self.received) >= count

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()
