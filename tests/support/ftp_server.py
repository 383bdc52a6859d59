#!/usr/bin/python3
"""A real FTP server on the loopback interface for tests and demos.

Serves one user with full rights in one root folder, on 127.0.0.1 (or the
--address given, such as ::1) and a port the system picks; passive data ports
are on the same address. The first line on standard output is the port
number; nothing else is written there (the server's own log goes to standard
error, warnings only unless --verbose).

--command-log FILE appends every command the server receives to FILE, one a
line as received (the argument of PASS shown as ***), so a test can see what
went over the wire. --upload-rate BYTES makes the server read uploads slowly.

With --tls explicit or implicit it speaks FTPS (RFC 4217) with the certificate
and key of --tls-cert and --tls-key: explicit waits for "AUTH TLS" on the
usual connection, implicit starts TLS with the first byte. Either way it
refuses USER and PASS before the control connection is TLS, and PASV, PORT,
EPSV and EPRT before "PROT P", so every data connection is TLS too.
--require-session-reuse refuses a data connection whose handshake does not
resume a session (522), as strict servers do. --cut-tls-handshake answers
"AUTH TLS" with 234 (implicit: takes the connection), reads the client's
first TLS record and hangs up.

--fold-case makes every name match without regard to letter case, as on a
server over a case-insensitive file system: a name sent in another case
reaches the entry that is there, which keeps its own spelling.

--session-log FILE appends what became of each connection, one event a line:
"connect", "disconnect", "control TLSv1.3" once a control connection is TLS,
"data TLSv1.3 resumed" or "data TLSv1.2 new session" for each TLS data
connection, "hung up in the handshake".

It ends by itself, so it never outlives whoever started it:
  - when its parent process ends (checked several times a second);
  - when its standard input reaches its end, if standard input is a pipe or a
    socket (--stdin-watch auto, the default) or always (--stdin-watch on);
  - after --idle-exit SECONDS without any client connected (0: never);
  - after --max-seconds SECONDS in any case (default 900).

From a shell script (run with /usr/bin/python3, which has pyftpdlib):
  /usr/bin/python3 tests/support/ftp_server.py --root "$dir" --user u \\
      --password p --port-file "$dir.port" --idle-exit 60 &
  server_pid=$!
  while [ ! -s "$dir.port" ]; do sleep 0.1; done
  port=$(cat "$dir.port")
  ...
  kill "$server_pid"
The port file is written whole under another name and then renamed, so a
reader never sees half a number.
"""

import argparse
import logging
import os
import select
import signal
import stat
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import ActiveDTP, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

POLL_SECONDS = 0.1  # how soon a reason to stop is noticed


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="folder served as /")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port-file", help="also write the port number to this file")
    parser.add_argument("--idle-exit", type=float, default=0.0,
                        help="end after this many seconds without a client (0: never)")
    parser.add_argument("--max-seconds", type=float, default=900.0,
                        help="end after this many seconds in any case")
    parser.add_argument("--stdin-watch", choices=("auto", "on", "off"), default="auto",
                        help="end when standard input ends (auto: when it is a pipe or socket)")
    parser.add_argument("--passive-ports", default="",
                        help="range of passive data ports, LOW-HIGH; by default one port of this "
                             "server's own, below the ephemeral range")
    parser.add_argument("--verbose", action="store_true", help="log every command to standard error")
    parser.add_argument("--address", default="127.0.0.1",
                        help="loopback address to listen on: 127.0.0.1, or ::1 for IPv6")
    parser.add_argument("--command-log", help="append every command received to this file")
    parser.add_argument("--max-connections", type=int, default=0,
                        help="logins at the same time from one address; more get 421 (0: no limit)")
    parser.add_argument("--upload-rate", type=int, default=0,
                        help="read uploads at no more than this many bytes a second (0: no limit)")
    parser.add_argument("--tls", choices=("none", "explicit", "implicit"), default="none",
                        help="FTPS: AUTH TLS on the usual connection, or TLS from the first byte")
    parser.add_argument("--tls-cert", help="PEM certificate (chain) of the server, for --tls")
    parser.add_argument("--tls-key", help="PEM private key of the server, for --tls")
    parser.add_argument("--require-session-reuse", action="store_true",
                        help="refuse TLS data connections that do not resume a session")
    parser.add_argument("--cut-tls-handshake", action="store_true",
                        help="hang up after the client's first TLS record")
    parser.add_argument("--fold-case", action="store_true",
                        help="names match without regard to letter case (a case-insensitive file system)")
    parser.add_argument("--session-log", help="append what became of each connection to this file")
    arguments = parser.parse_args()
    if arguments.tls != "none" and not (arguments.tls_cert and arguments.tls_key):
        parser.error("--tls %s needs --tls-cert and --tls-key" % arguments.tls)
    return arguments


def stdin_is_watchable(mode):
    if mode == "off":
        return False
    if mode == "on":
        return True
    try:
        kind = os.fstat(sys.stdin.fileno()).st_mode
    except (OSError, ValueError):
        return False
    return stat.S_ISFIFO(kind) or stat.S_ISSOCK(kind)


class Activity:
    """Open control connections and the time of the latest change."""

    def __init__(self):
        self.open_connections = 0
        self.last_change = time.monotonic()

    def changed(self, delta):
        self.open_connections += delta
        self.last_change = time.monotonic()


class HandedOverActiveDTP(ActiveDTP):
    """pyftpdlib's ActiveDTP, made to forget its descriptor once it is done with it.

    Once its connection to the client's PORT or EPRT address is made,
    ActiveDTP hands the socket to the data handler but stays the session's
    connector and keeps the descriptor's number; the session's next PORT,
    PASV, EPSV or its end closes the connector again, and the poller drops
    that number. By then the number may belong to another session's socket:
    its data connection is never seen to come ("421 Active data channel
    timed out." after 30 s) or its transfer stops (the final reply never
    comes). One client alone rarely meets it; several clients in active mode
    at once meet it within a few dozen transfers (pyftpdlib 1.5.7, as Debian
    ships it; reported upstream as pyftpdlib pull request 657).
    """

    def del_channel(self, map=None):
        super().del_channel(map)
        self._fileno = None  # the number may soon be another socket's


def make_handler(activity, command_log=None, upload_rate=0):
    class TestHandler(FTPHandler):
        banner = "Test FTP server ready."
        active_dtp = HandedOverActiveDTP

        def on_connect(self):
            activity.changed(+1)

        def on_disconnect(self):
            activity.changed(-1)

        def pre_process_command(self, line, cmd, arg):
            if command_log:
                shown = cmd + ("" if arg is None else " " + ("***" if cmd == "PASS" else arg))
                with open(command_log, "a") as out:
                    out.write(shown + "\n")
            return FTPHandler.pre_process_command(self, line, cmd, arg)

    if upload_rate > 0:
        class SlowReader(ThrottledDTPHandler):
            read_limit = upload_rate

        TestHandler.dtp_handler = SlowReader
    return TestHandler


class SessionLog:
    """The events of --session-log, each line written through at once."""

    def __init__(self, path):
        self.out = open(path, "a", buffering=1) if path else None

    def note(self, line):
        if self.out is not None:
            self.out.write(line + "\n")


def with_session_log(handler, log):
    class Noted(handler):
        def on_connect(self):
            log.note("connect")
            super().on_connect()

        def on_disconnect(self):
            log.note("disconnect")
            super().on_disconnect()

    return Noted


def with_tls(handler, log, args):
    """handler speaking FTPS as --tls and the options after it say."""
    # Imported only here: a plain server runs without Python's OpenSSL binding.
    from OpenSSL import SSL
    from OpenSSL._util import lib as openssl
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

    context = SSL.Context(SSL.TLS_METHOD)
    context.set_min_proto_version(SSL.TLS1_2_VERSION)
    context.set_options(SSL.OP_NO_COMPRESSION)
    context.use_certificate_chain_file(args.tls_cert)
    context.use_privatekey_file(args.tls_key)
    # A TLS 1.2 session id is resumed only within the context that named it.
    context.set_session_id(b"orbpush-test-ftp")

    class NotedDTPHandler(TLS_DTPHandler):
        def handle_ssl_established(self):
            reused = openssl.SSL_session_reused(self.socket._ssl) == 1
            log.note("data %s %s" % (self.socket.get_protocol_version_name(),
                                     "resumed" if reused else "new session"))
            if args.require_session_reuse and not reused:
                self.cmd_channel.respond("522 SSL connection failed: session reuse required")
                self.close()

    class SecuredHandler(TLS_FTPHandler, handler):
        banner = "Test FTPS server ready."
        ssl_context = context
        tls_control_required = True
        tls_data_required = True
        dtp_handler = NotedDTPHandler
        _cut = False  # hang up once the next bytes have come

        def handle(self):
            if args.tls == "explicit":
                return super().handle()
            # TLS from the first byte: the greeting waits for the handshake.
            self.on_connect()
            if args.cut_tls_handshake:
                self._cut = True
            else:
                self.secure_connection(self.ssl_context)

        def handle_ssl_established(self):
            log.note("control %s" % self.socket.get_protocol_version_name())
            if args.tls == "implicit":
                self.respond("220 %s" % self.banner)

        def ftp_AUTH(self, line):
            if args.cut_tls_handshake and line.upper() == "TLS":
                self.respond("234 AUTH TLS successful.")
                self._cut = True
                return
            super().ftp_AUTH(line)

        def handle_read(self):
            if not self._cut:
                return super().handle_read()
            # All that came is read first, so the hang-up reaches the client
            # as an orderly end of the stream, not as a reset.
            try:
                if not self.socket.recv(65536):
                    return self.close()
            except BlockingIOError:
                return
            log.note("hung up in the handshake")
            self.close()

    return SecuredHandler


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write("%d\n" % port)
    os.replace(temporary, path)


def passive_ports(text, control_port):
    """The passive data ports: the given range, or one port of this server's own.

    Passive ports are bound with address reuse, so a run over tens of
    thousands of files does not use up the system's ephemeral ports with data
    connections in TIME_WAIT. Address reuse also lets two servers bind the same
    port at once, and then the second one's listen fails ("Address already in
    use") and a transfer is lost; servers that share one range collide that
    way when they run side by side. So by default each server takes one port
    of its own, derived from its control port: control ports are unique among
    the servers alive, and they lie in the ephemeral range, which this mapping
    stays below. A port another program holds is left by pyftpdlib for one the
    kernel picks.
    """
    if text:
        low, high = (int(n) for n in text.split("-"))
        return range(low, high + 1)
    low_ephemeral = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    own = 1024 + (control_port - low_ephemeral) % (low_ephemeral - 1024)
    return range(own, own + 1)


def main():
    args = parse_arguments()
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="ftp_server.py: %(message)s")

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, os.path.abspath(args.root), perm="elradfmwMT")
    activity = Activity()
    handler = make_handler(activity, args.command_log, args.upload_rate)
    log = SessionLog(args.session_log)
    handler = with_session_log(handler, log)
    if args.tls != "none":
        handler = with_tls(handler, log, args)
    handler.authorizer = authorizer
    if args.fold_case:
        handler.abstracted_fs = case_folding_filesystem()
    handler.permit_foreign_addresses = False
    server = FTPServer((args.address, 0), handler)
    server.max_cons_per_ip = args.max_connections
    port = server.socket.getsockname()[1]
    handler.passive_ports = passive_ports(args.passive_ports, port)
    if args.port_file:
        write_port_file(args.port_file, port)
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()

    # SIGTERM and SIGINT end the loop below like any other reason to stop
    # (raising from the handler would cut through the server's own work).
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append("terminated"))
    signal.signal(signal.SIGINT, lambda *_: stop.append("interrupted"))

    parent = os.getppid()
    watch_stdin = stdin_is_watchable(args.stdin_watch)
    started = time.monotonic()
    try:
        while not stop:
            server.serve_forever(timeout=POLL_SECONDS, blocking=False, handle_exit=False)
            now = time.monotonic()
            if os.getppid() != parent:
                break
            if now - started > args.max_seconds:
                break
            if (args.idle_exit > 0 and activity.open_connections == 0
                    and now - activity.last_change > args.idle_exit):
                break
            if watch_stdin and stdin_at_end():
                break
    finally:
        server.close_all()
        if args.port_file:
            try:
                os.remove(args.port_file)
            except OSError:
                pass


def case_folding_filesystem():
    from pyftpdlib.filesystems import AbstractedFS

    class CaseFoldingFS(AbstractedFS):
        def ftp2fs(self, ftppath):
            path = super().ftp2fs(ftppath)
            relative = os.path.relpath(path, self.root)
            if relative == ".":
                return path
            current = self.root
            for part in relative.split(os.sep):
                try:
                    names = os.listdir(current)
                except OSError:
                    names = []
                match = next((n for n in names if n.lower() == part.lower()), part)
                current = os.path.join(current, match)
            return current

    return CaseFoldingFS


def stdin_at_end():
    readable, _, _ = select.select([sys.stdin], [], [], 0)
    if not readable:
        return False
    return os.read(sys.stdin.fileno(), 4096) == b""


if __name__ == "__main__":
    main()
