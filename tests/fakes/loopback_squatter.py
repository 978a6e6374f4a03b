#!/usr/bin/python3
"""Another program of another user that holds a loopback port (standard library only).

Usage: loopback_squatter.py ADDRESS [--lifetime SECONDS]
Listens on ADDRESS ("::1" or "127.0.0.1"; an IPv6 socket takes IPv6 only) at a port the system
chooses and prints "PORT <n>". Every connection it accepts is read for up to two seconds and
reported as one line "REQUEST <the request's first line>" on standard output, so a test can see
whether anything was handed to it. Stops when its standard input closes or after the lifetime
(default 60 s).
"""
import argparse
import os
import select
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()
    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    server.bind((args.address, 0))
    server.listen(8)
    print("PORT %d" % server.getsockname()[1], flush=True)
    end = time.monotonic() + args.lifetime
    stdin = sys.stdin.fileno()
    while time.monotonic() < end:
        ready, _, _ = select.select([stdin, server], [], [], 0.5)
        if stdin in ready and not os.read(stdin, 4096):
            return 0
        if server in ready:
            connection, _ = server.accept()
            connection.settimeout(2)
            data = b""
            try:
                while b"\r\n" not in data:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            connection.close()
            print("REQUEST " + data.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
