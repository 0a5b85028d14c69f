"""Mail servers for the relay tests, each on a free loopback port: aiosmtpd
(in this process) keeping every message it accepts, dovecot's POP3 server
(its own configuration, password file and maildirs in a temporary folder),
and a scripted server that misbehaves on purpose."""

import os
import pwd
import subprocess
import tempfile
import time

from qvtest import SLOW, free_port
from servers import ServerProcess, ThreadedServer, wait_listening


class SmtpServer:
    """aiosmtpd on a free loopback port (or the host and port given);
    messages holds (mail_from, rcpt_tos, content bytes) of each message
    accepted, senders every MAIL FROM address it accepted, sessions counts
    the clients served."""

    def __init__(self, host="127.0.0.1", port=None, refuse=()):
        """`refuse`: recipients answered 550."""
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import SMTP

        self.messages = []
        self.senders = []
        self.sessions = 0
        outer = self

        class Handler:
            async def handle_MAIL(self, server, session, envelope, address, mail_options):
                outer.senders.append(address)
                envelope.mail_from = address
                envelope.mail_options.extend(mail_options)
                return "250 OK"

            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                if address in refuse:
                    return "550 No such user"
                envelope.rcpt_tos.append(address)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
                return "250 Message accepted for delivery"

        class CountingSMTP(SMTP):
            def connection_made(self, transport):
                outer.sessions += 1
                super().connection_made(transport)

        class CountingController(Controller):
            def factory(self):
                return CountingSMTP(self.handler, **self.SMTP_kwargs)

        self.port = port or free_port()
        self.controller = CountingController(Handler(), hostname=host, port=self.port,
                                             data_size_limit=64 * 1024 * 1024, ready_timeout=15 * SLOW)
        self.controller.start()
        self.sessions = 0  # the controller's own check that it listens

    def wait_messages(self, count):
        end = time.time() + 10 * SLOW
        while len(self.messages) < count and time.time() < end:
            time.sleep(0.05)
        return self.messages

    def close(self):
        self.controller.stop()


class Dovecot(ServerProcess):
    """dovecot serving POP3 only on a free port, for the mailboxes given as
    {login: password}; each mailbox is a maildir under the temporary folder.
    Run as root, it hands the mail to "nobody"."""

    def __init__(self, mailboxes):
        self.root = tempfile.mkdtemp(prefix="qv-dovecot-")
        os.chmod(self.root, 0o755)  # the mail processes run as nobody
        self.port = free_port()
        self.log = os.path.join(self.root, "dovecot.log")
        nobody = pwd.getpwnam("nobody")
        with open(os.path.join(self.root, "passwd"), "w") as f:
            for login, password in mailboxes.items():
                f.write("%s:{PLAIN}%s\n" % (login, password))
        for login in mailboxes:
            for sub in ("new", "cur", "tmp"):
                os.makedirs(os.path.join(self.root, "mail", login, sub))
        for folder, _, files in os.walk(os.path.join(self.root, "mail")):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, nobody.pw_uid, nobody.pw_gid)
        conf = os.path.join(self.root, "dovecot.conf")
        with open(conf, "w") as f:
            f.write("""base_dir = %(root)s/run
state_dir = %(root)s/run
instance_name = qv-%(port)d
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
log_path = %(log)s
auth_verbose = yes
default_login_user = nobody
default_internal_user = root
default_internal_group = root
mail_location = maildir:%(root)s/mail/%%u
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%%u %(root)s/passwd
}
userdb {
  driver = static
  args = uid=%(uid)d gid=%(gid)d home=%(root)s/mail/%%u
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = %(port)d
  }
  chroot =
}
service anvil {
  chroot =
}
""" % {"root": self.root, "port": self.port, "log": self.log, "uid": nobody.pw_uid, "gid": nobody.pw_gid})
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port, "dovecot", self.proc)

    def deliver(self, login, name, data):
        path = os.path.join(self.root, "mail", login, "new", name)
        with open(path, "wb") as f:
            f.write(data)
        nobody = pwd.getpwnam("nobody")
        os.chown(path, nobody.pw_uid, nobody.pw_gid)

    def messages(self, login):
        """Names of the messages left in the mailbox."""
        names = []
        for sub in ("new", "cur"):
            names += os.listdir(os.path.join(self.root, "mail", login, sub))
        return names

    def logins(self):
        """The user names of the successful logins, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            text = f.read().decode("latin-1")
        return [line.split("user=<", 1)[1].split(">", 1)[0]
                for line in text.splitlines() if "Login: user=<" in line]


class Scripted(ThreadedServer):
    """A TCP server that answers each client with `script`(sock): the test
    decides what a misbehaving server does. closed counts the clients whose
    connection the other side has ended."""

    def __init__(self, script):
        self.script = script
        self.closed = 0
        self.received = b""
        super().__init__()

    @property
    def accepted(self):
        return len(self.clients)

    def handle(self, c):
        c.settimeout(60 * SLOW)
        try:
            self.script(c)
            # Whatever the script leaves, the peer's close ends it.
            while True:
                data = c.recv(65536)
                if not data:
                    break
                self.received += data
        except OSError:
            pass
        finally:
            self.closed += 1
            c.close()

    def wait_closed(self, count):
        end = time.time() + 15 * SLOW
        while self.closed < count and time.time() < end:
            time.sleep(0.05)
        return self.closed


def endless_reply(sock):
    """A greeting that never reaches its final line."""
    line = b"220-" + b"x" * 60 + b"\r\n"
    try:
        for _ in range(100000):
            sock.sendall(line)
    except OSError:
        pass


def stall(sock):
    """Accepts and says nothing."""


def greeting(text):
    def script(sock):
        sock.sendall(text)
    return script
