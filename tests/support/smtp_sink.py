#!/usr/bin/python3
"""A real SMTP server for tests: aiosmtpd on 127.0.0.1 that keeps every mail.

Every message it accepts becomes two files in the folder given by --dir:
message-NNNN.eml with the data bytes as received (transparency dots removed)
and message-NNNN.json with the envelope and what Python's own mail parser
reads from the header. The .json file is written last, so its presence means
the message is complete.

Standard output carries one line only: the port. The server ends by itself
when its parent process ends, when standard input reaches its end (only with
--exit-on-stdin-eof, since a job started with "&" gets an empty standard
input), or after --idle-exit seconds without a connection.

With --tls starttls it offers STARTTLS and refuses mail before it; with
--tls implicit it speaks TLS from the first byte; both with the certificate
and key of --tls-cert and --tls-key. --auth-user and --auth-password make it
offer AUTH (after STARTTLS, or at once) to that one user, refuse any other
login with 535 and any mail before a login; --auth-mechanisms LOGIN offers
that mechanism alone. --cut-tls-handshake answers STARTTLS with 220, reads
the client's first TLS record and hangs up. The .json file then also names
"auth_login", the user who logged in, and "tls", the protocol the mail came
over ("TLSv1.3"; empty in plain text).

--command-log FILE appends every command line received (AUTH arguments
masked), --session-log FILE what became of each connection: "connect",
"tls TLSv1.3" once it is TLS, "hung up in the handshake", "disconnect".

Run with Debian's interpreter, which has aiosmtpd:
    /usr/bin/python3 smtp_sink.py --dir DIR [--port-file FILE] [--idle-exit SECONDS]
"""

import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


def header_facts(data):
    """What an independent reader makes of the header: decoded texts, addresses, defects."""
    message = email.message_from_bytes(data, policy=email.policy.default)
    facts = {"subject": "", "date_timestamp": "", "from_names": [], "from_addresses": [],
             "to_names": [], "to_addresses": [], "defects": [str(d) for d in message.defects]}
    for name in ("Subject", "From", "To", "Date"):
        value = message[name]
        if value is None:
            continue
        facts["defects"] += ["%s: %s" % (name, d) for d in value.defects]
        if name == "Subject":
            facts["subject"] = str(value)
        elif name == "Date":
            if value.datetime is not None:
                facts["date_timestamp"] = str(int(value.datetime.timestamp()))
        else:
            key = name.lower()
            for address in value.addresses:
                facts[key + "_names"].append(address.display_name)
                facts[key + "_addresses"].append(address.addr_spec)
    return facts


def write_atomically(path, data):
    temporary = path + ".part"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


class SinkHandler:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "message-%04d" % self.count)
        data = envelope.original_content
        write_atomically(base + ".eml", data)
        record = {"mail_from": envelope.mail_from, "rcpt_tos": list(envelope.rcpt_tos),
                  "auth_login": (session.login_data or b"").decode("utf-8", "replace"),
                  "tls": tls_version(server.transport)}
        try:
            record.update(header_facts(data))
        except Exception as error:  # a header the parser chokes on is a finding too
            record["defects"] = ["parser failed: %r" % error]
        text = json.dumps(record, ensure_ascii=False, sort_keys=True, indent=1)
        write_atomically(base + ".json", text.encode("utf-8"))
        return "250 2.0.0 Message accepted"


def tls_version(transport):
    connection = transport.get_extra_info("ssl_object") if transport is not None else None
    return connection.version() if connection is not None else ""


class LogFile:
    """Lines appended to a file, each written through at once."""

    def __init__(self, path):
        self.out = open(path, "a", buffering=1) if path else None

    def note(self, line):
        if self.out is not None:
            self.out.write(line + "\n")


class CommandRecorder(logging.Handler):
    """Every command line aiosmtpd reads, as it logs them (AUTH arguments masked)."""

    def __init__(self, log):
        super().__init__(logging.INFO)
        self.log = log

    def emit(self, record):
        if record.msg == "%r >> %r" and len(record.args) == 2:
            line = record.args[1]
            self.log.note(line.decode("utf-8", "replace") if isinstance(line, bytes) else str(line))


def make_server_class(arguments, sessions):
    class SinkSMTP(SMTP):
        _ended = False

        def connection_made(self, transport):
            upgraded = self._original_transport is not None
            super().connection_made(transport)
            if not upgraded:
                sessions.note("connect")
            version = tls_version(transport)
            if version:
                sessions.note("tls " + version)

        def connection_lost(self, error):
            if not self._ended:
                self._ended = True
                sessions.note("disconnect")
            super().connection_lost(error)

        async def smtp_STARTTLS(self, arg):
            if not arguments.cut_tls_handshake:
                return await super().smtp_STARTTLS(arg)
            await self.push("220 Ready to start TLS")
            # All that came is read first, so the hang-up reaches the client
            # as an orderly end of the stream, not as a reset.
            await self._reader.read(65536)
            sessions.note("hung up in the handshake")
            self.transport.close()

    return SinkSMTP


def tls_context(arguments):
    if arguments.tls == "none":
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(arguments.tls_cert, arguments.tls_key)
    return context


def authenticator_for(arguments):
    user = arguments.auth_user.encode("utf-8")
    password = arguments.auth_password.encode("utf-8")

    def authenticate(server, session, envelope, mechanism, login):
        accepted = login.login == user and login.password == password
        # Not handled: aiosmtpd answers "535 5.7.8 Authentication credentials invalid".
        return AuthResult(success=accepted, handled=False, auth_data=login)

    return authenticate


async def serve(arguments):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    handler = SinkHandler(arguments.dir)
    last_activity = [loop.time()]

    sessions = LogFile(arguments.session_log)
    if arguments.command_log:
        recorder = logging.getLogger("mail.log")
        recorder.setLevel(logging.INFO)
        recorder.propagate = False
        recorder.addHandler(CommandRecorder(LogFile(arguments.command_log)))
    server_class = make_server_class(arguments, sessions)
    context = tls_context(arguments)
    options = {}
    if context is not None and arguments.tls == "starttls":
        options.update(tls_context=context, require_starttls=True)
    if arguments.auth_user:
        everything = ("PLAIN", "LOGIN")
        offered = arguments.auth_mechanisms.split(",") if arguments.auth_mechanisms else everything
        # With TLS from the first byte aiosmtpd sees no upgrade and warns of
        # AUTH without TLS; the connection is TLS all the same.
        warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
        options.update(authenticator=authenticator_for(arguments), auth_required=True,
                       auth_exclude_mechanism=[m for m in everything if m not in offered],
                       # With TLS from the first byte aiosmtpd sees no upgrade;
                       # in plain text the client decides (loopback only).
                       auth_require_tls=arguments.tls == "starttls")

    def new_session():
        last_activity[0] = loop.time()
        return server_class(handler, hostname="sink.test", loop=loop, timeout=60, **options)

    server = await loop.create_server(new_session, host="127.0.0.1", port=0,
                                      ssl=context if arguments.tls == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    if arguments.port_file:
        write_atomically(arguments.port_file, b"%d\n" % port)
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()

    def finish():
        if not done.done():
            done.set_result(None)

    if arguments.exit_on_stdin_eof:
        def stdin_readable():
            if not os.read(sys.stdin.fileno(), 4096):
                loop.remove_reader(sys.stdin.fileno())
                finish()
        loop.add_reader(sys.stdin.fileno(), stdin_readable)

    parent = os.getppid()

    async def watch():
        while not done.done():
            # An orphan gets a new parent: the test or script that started it is gone.
            if os.getppid() != parent:
                finish()
            if loop.time() - last_activity[0] > arguments.idle_exit:
                finish()
            await asyncio.sleep(0.5)

    watcher = asyncio.ensure_future(watch())
    await done
    watcher.cancel()
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description="SMTP sink that stores every message as files")
    parser.add_argument("--dir", required=True, help="folder for message-NNNN.eml and .json")
    parser.add_argument("--port-file", help="also write the port into this file")
    parser.add_argument("--idle-exit", type=float, default=900.0,
                        help="end after this many seconds without a connection (default 900)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="end when standard input reaches its end")
    parser.add_argument("--tls", choices=("none", "starttls", "implicit"), default="none",
                        help="offer STARTTLS (and insist on it), or speak TLS from the first byte")
    parser.add_argument("--tls-cert", help="PEM certificate (chain) of the server, for --tls")
    parser.add_argument("--tls-key", help="PEM private key of the server, for --tls")
    parser.add_argument("--auth-user", help="the one user who may log in (AUTH is then required)")
    parser.add_argument("--auth-password", default="", help="that user's password")
    parser.add_argument("--auth-mechanisms", default="",
                        help="comma-separated mechanisms offered: PLAIN, LOGIN (default both)")
    parser.add_argument("--cut-tls-handshake", action="store_true",
                        help="answer STARTTLS, then hang up after the client's first TLS record")
    parser.add_argument("--command-log", help="append every command line received to this file")
    parser.add_argument("--session-log", help="append what became of each connection to this file")
    arguments = parser.parse_args()
    if arguments.tls != "none" and not (arguments.tls_cert and arguments.tls_key):
        parser.error("--tls %s needs --tls-cert and --tls-key" % arguments.tls)
    os.makedirs(arguments.dir, exist_ok=True)
    asyncio.run(serve(arguments))


if __name__ == "__main__":
    main()
