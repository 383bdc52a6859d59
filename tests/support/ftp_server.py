#!/usr/bin/python3
"""A real FTP server on the loopback interface for tests and demos.

Serves one user with full rights in one root folder, on 127.0.0.1 and a port
the system picks; passive data ports are on 127.0.0.1 too. The first line on
standard output is the port number; nothing else is written there (the
server's own log goes to standard error, warnings only unless --verbose).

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
from pyftpdlib.handlers import FTPHandler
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
    return parser.parse_args()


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


def make_handler(activity):
    class TestHandler(FTPHandler):
        banner = "Test FTP server ready."

        def on_connect(self):
            activity.changed(+1)

        def on_disconnect(self):
            activity.changed(-1)

    return TestHandler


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
    handler = make_handler(activity)
    handler.authorizer = authorizer
    handler.permit_foreign_addresses = False
    server = FTPServer(("127.0.0.1", 0), handler)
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


def stdin_at_end():
    readable, _, _ = select.select([sys.stdin], [], [], 0)
    if not readable:
        return False
    return os.read(sys.stdin.fileno(), 4096) == b""


if __name__ == "__main__":
    main()
