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

Run with Debian's interpreter, which has aiosmtpd:
    /usr/bin/python3 smtp_sink.py --dir DIR [--port-file FILE] [--idle-exit SECONDS]
"""

import argparse
import asyncio
import email
import email.policy
import json
import os
import sys

from aiosmtpd.smtp import SMTP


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
        record = {"mail_from": envelope.mail_from, "rcpt_tos": list(envelope.rcpt_tos)}
        try:
            record.update(header_facts(data))
        except Exception as error:  # a header the parser chokes on is a finding too
            record["defects"] = ["parser failed: %r" % error]
        text = json.dumps(record, ensure_ascii=False, sort_keys=True, indent=1)
        write_atomically(base + ".json", text.encode("utf-8"))
        return "250 2.0.0 Message accepted"


async def serve(arguments):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    handler = SinkHandler(arguments.dir)
    last_activity = [loop.time()]

    def new_session():
        last_activity[0] = loop.time()
        return SMTP(handler, hostname="sink.test", loop=loop, timeout=60)

    server = await loop.create_server(new_session, host="127.0.0.1", port=0)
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
    arguments = parser.parse_args()
    os.makedirs(arguments.dir, exist_ok=True)
    asyncio.run(serve(arguments))


if __name__ == "__main__":
    main()
