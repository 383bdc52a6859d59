#!/usr/bin/python3
"""An FTP responder on loopback whose folder listings are huge or endless.

For the memory rows of the benchmark: every MLSD answer is a stream of valid
file lines, either --listing-bytes long (then "226") or without end
(--endless), on as many connections as the client opens. Everything else is
answered at once: the login, FEAT (MLST, so the client lists with MLSD),
TYPE, PASV, MKD, QUIT. The first line on standard output is the port.
It ends with its parent process or after --max-seconds.
"""
import argparse
import os
import socket
import sys
import threading
import time

LINE = "type=file;size=1;modify=20200101000000;perm=r; file-%09d.txt\r\n"


def send_listing(data, total, endless):
    sent = 0
    number = 0
    chunk = []
    try:
        while endless or sent < total:
            line = LINE % number
            number += 1
            chunk.append(line)
            sent += len(line)
            if len(chunk) == 2048:
                data.sendall("".join(chunk).encode())
                chunk = []
        if chunk:
            data.sendall("".join(chunk).encode())
        return True
    except OSError:
        return False  # the client gave up the listing


def serve(control, args):
    reader = control.makefile("rb")
    say = lambda text: control.sendall((text + "\r\n").encode())
    passive = None
    try:
        say("220 Listing flood ready.")
        for raw in reader:
            line = raw.decode("latin-1").rstrip("\r\n")
            verb = line.split(" ", 1)[0].upper()
            if verb == "USER":
                say("331 Password please.")
            elif verb == "PASS":
                say("230 Logged in.")
            elif verb == "FEAT":
                say("211-Features:\r\n MLST type*;size*;modify*;\r\n211 End")
            elif verb == "PASV":
                passive = socket.socket()
                passive.bind(("127.0.0.1", 0))
                passive.listen(1)
                port = passive.getsockname()[1]
                say("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
            elif verb in ("MLSD", "LIST") and passive is not None:
                say("150 Here it comes.")
                data, _ = passive.accept()
                passive.close()
                passive = None
                whole = send_listing(data, args.listing_bytes, args.endless)
                data.close()
                say("226 Done." if whole else "426 Listing abandoned.")
            elif verb == "QUIT":
                say("221 Goodbye.")
                break
            elif verb == "SYST":
                say("215 UNIX Type: L8")
            elif verb in ("TYPE", "OPTS", "CWD"):
                say("200 OK.")
            elif verb == "MKD":
                say("257 Created.")
            else:
                say("502 Not here.")
    except OSError:
        pass
    finally:
        control.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listing-bytes", type=int, default=248 * 1024 * 1024)
    parser.add_argument("--endless", action="store_true")
    parser.add_argument("--max-seconds", type=float, default=600.0)
    args = parser.parse_args()
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(32)
    server.settimeout(0.25)
    sys.stdout.write("%d\n" % server.getsockname()[1])
    sys.stdout.flush()
    parent = os.getppid()
    started = time.monotonic()
    while os.getppid() == parent and time.monotonic() - started < args.max_seconds:
        try:
            control, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(control, args), daemon=True).start()


if __name__ == "__main__":
    main()
