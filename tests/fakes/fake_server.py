"""The common end of every loopback fake's main(): announce the port, serve, stop by itself.

A fake binds 127.0.0.1 port 0, builds its server, and hands it to serve(). serve() prints
"PORT <n>" as the first line of standard output (the tests read it), serves until standard input
closes (the test ends) or `lifetime` seconds pass (a test that forgot it), then returns.
"""

import sys
import threading


def serve(server, lifetime, poll_interval=0.5):
    print("PORT %d" % server.server_address[1], flush=True)

    def stop_when_stdin_closes():
        try:
            sys.stdin.read()
        finally:
            server.shutdown()

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever(poll_interval=poll_interval)
