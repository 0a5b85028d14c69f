"""The HTTP proxy through a parent proxy (squid): the absolute URL goes to
the parent, with the gateway's credentials for it or the user's own."""

import os
import subprocess

from qvtest import SLOW, GatewayTest, free_port
from servers import Origin, Parent, config, user


def fetch(port, url, credentials):
    out = subprocess.run(["curl", "-s", "--noproxy", "", "-x", "http://127.0.0.1:%d" % port,
                          "-U", credentials, "-o", "-", "-w", "\n%{http_code}", url],
                         capture_output=True, timeout=60 * SLOW)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code), body


class ParentProxy(GatewayTest):
    def setUp(self):
        self.body = os.urandom(20000)
        self.origin = Origin({"file.bin": self.body})
        self.addCleanup(self.origin.close)

    def parent(self, users=None):
        p = Parent(users)
        self.addCleanup(p.close)
        return p

    def gateway_to(self, parent, **system):
        port = free_port()
        users = [("ivan", user("Ivan", "secret")), ("petr", user("Petr", "own-pw", trans_auth=True))]
        g = self.gateway(config(port, users, EnableParentProxy=1, CascadeIP="127.0.0.1",
                                CascadePort=parent.port, **system))
        g.wait_port(port)
        return port

    def test_without_authentication(self):
        parent = self.parent()
        port = self.gateway_to(parent)
        url = self.origin.url("file.bin") + "?x=1"
        self.assertEqual(fetch(port, url, "ivan:secret"), (200, self.body))
        self.assertEqual(parent.wait_entries(1), [("TCP_MISS/200", "GET", url, "-")])
        # The parent asked the origin itself.
        self.assertEqual([r["request"] for r in self.origin.requests()], ["GET /file.bin?x=1 HTTP/1.1"])

    def test_with_the_gateways_credentials_or_the_users_own(self):
        parent = self.parent({"gateway": "gw-pw", "petr": "own-pw"})
        port = self.gateway_to(parent, EnableParentProxyAut=1, ParentProxyUser="gateway",
                               ParentProxyPassword="gw-pw")
        url = self.origin.url("file.bin")
        self.assertEqual(fetch(port, url, "ivan:secret"), (200, self.body))
        self.assertEqual(fetch(port, url, "petr:own-pw"), (200, self.body))
        self.assertEqual(parent.wait_entries(2), [("TCP_MISS/200", "GET", url, "gateway"),
                                                  ("TCP_MISS/200", "GET", url, "petr")])
        # The user's own credentials are those of the gateway's user record.
        self.assertEqual(fetch(port, url, "PETR:own-pw")[0], 200)
        self.assertEqual(parent.wait_entries(3)[2][3], "petr")

    def test_the_parent_refuses_without_its_credentials(self):
        parent = self.parent({"gateway": "gw-pw"})
        port = self.gateway_to(parent)
        code, _ = fetch(port, self.origin.url("file.bin"), "ivan:secret")
        self.assertEqual(code, 407)  # the parent's own challenge, passed on
        self.assertEqual(parent.wait_entries(1)[0][:2], ("TCP_DENIED/407", "GET"))
        self.assertEqual(self.origin.requests(), [])
