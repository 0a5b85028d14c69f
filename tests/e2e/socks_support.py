"""Helpers of the SOCKS5 and port-mapping tests: a UDP echo server, a small
SOCKS5 client (greeting, login, requests, UDP headers), users with rights,
and [PortMapping] rules."""

import socket
import struct
import threading

from qvtest import SLOW
from servers import ALL_HOURS, record


NO_HOURS = "/".join(["0"] * 7)


def socks_user(name, password="", by_address=False, no_socks=False, no_portmap=False, day_mb=0,
               hours=ALL_HOURS):
    """A [Users] value with the SOCKS5 and port-mapping rights."""
    return record({0: name, 1: password, 7: day_mb, 10: hours, 13: 0, 16: int(by_address),
                   21: int(no_socks), 22: int(no_portmap), 29: 1, 30: 1})


def portmap_rule(listen_port, dest_port, dest_host="127.0.0.1", udp=False, user="", source_type=0,
                 source_from="0.0.0.0", source_to="0.0.0.0", listen_ip="127.0.0.1"):
    """A [PortMapping] value."""
    return "%d; %s; %s; %s; %d; %s; %d; 0; %s; %d; 0;" % (
        source_type, source_from, source_to, listen_ip, listen_port, dest_host, dest_port, user, int(udp))


class UdpEcho:
    """Sends every datagram back to its sender. With a stranger address, each
    answer is also sent once more from that address (a host the client never
    asked), first."""

    def __init__(self, stranger=None, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.stranger = None
        if stranger:
            self.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.stranger.bind((stranger, 0))
        self.senders = []
        self.sender_of = {}  # each text, by its last sender
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.senders.append(peer)
            self.sender_of[data] = peer
            if self.stranger:
                self.stranger.sendto(b"stranger:" + data, peer)
            self.sock.sendto(data, peer)

    def close(self):
        self.sock.close()
        if self.stranger:
            self.stranger.close()


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %r" % data)
        data += chunk
    return data


def greet(s, login=None, password=None):
    """Method selection and, with a login, the sub-negotiation."""
    if login is None:
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x00"
        return
    s.sendall(b"\x05\x02\x00\x02")
    assert recv_exact(s, 2) == b"\x05\x02"
    s.sendall(bytes([1, len(login)]) + login.encode() + bytes([len(password)]) + password.encode())
    assert recv_exact(s, 2) == b"\x01\x00"


def address(host, name=False):
    """ATYP and DST.ADDR: a dotted address as one (unless name), anything else as a name."""
    try:
        if not name:
            return b"\x01" + socket.inet_aton(host)
    except OSError:
        pass
    return b"\x03" + bytes([len(host)]) + host.encode()


def request(s, command, host, port, name=False):
    s.sendall(b"\x05" + bytes([command, 0]) + address(host, name) + struct.pack(">H", port))


def read_reply(s):
    """(address, port) of a success reply."""
    head = recv_exact(s, 10)
    assert head[:4] == b"\x05\x00\x00\x01", head
    return socket.inet_ntoa(head[4:8]), struct.unpack(">H", head[8:10])[0]


def udp_header(host, port, name=False):
    return b"\x00\x00\x00" + address(host, name) + struct.pack(">H", port)


def parse_udp(datagram):
    """(address, port, data) of a relayed answer with an IPv4 header."""
    assert datagram[:4] == b"\x00\x00\x00\x01", datagram[:10]
    return socket.inet_ntoa(datagram[4:8]), struct.unpack(">H", datagram[8:10])[0], datagram[10:]


def udp_socket(source="127.0.0.1", timeout=5 * SLOW):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((source, 0))
    u.settimeout(timeout)
    return u


def silent(u, timeout):
    """True when nothing arrives on the UDP socket within timeout."""
    u.settimeout(timeout)
    try:
        u.recvfrom(65536)
        return False
    except socket.timeout:
        return True
