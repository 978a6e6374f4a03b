#!/usr/bin/python3
"""A local stand-in of the instance metadata service for tests (standard library only).

Serves the session-token flow the SDK uses: PUT /latest/api/token answers a token (the request must
carry "x-tav-drover-metadata-token-ttl-seconds"); the GETs below require that token in
"x-tav-drover-metadata-token":
  /latest/meta-data/warden/security-credentials             the role name "quarry-role"
  /latest/meta-data/warden/security-credentials/quarry-role the credentials document (the keys given
                                                            on the command line, valid for an hour)
  /latest/meta-data/placement/availability-zone             "us-east-1a"
Usage:
    metadata_service.py --access-key K --secret-key S --token T [--lifetime SEC]

It binds 127.0.0.1 with a port chosen by the operating system, prints "PORT <n>" on its first line of
standard output, and stops when standard input closes or its lifetime ends.
"""
import argparse
import datetime
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fake_server

SESSION = "metadata-session-1"
ROLE = "quarry-role"
BASE = "/latest/meta-data/warden/security-credentials"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        if self.path == "/latest/api/token" and self.headers.get("x-tav-drover-metadata-token-ttl-seconds"):
            self.reply(200, SESSION)
        else:
            self.reply(400, "")

    def do_GET(self):
        if self.headers.get("x-tav-drover-metadata-token") != SESSION:
            self.reply(401, "")
            return
        keys = self.server.keys
        if self.path == BASE:
            self.reply(200, ROLE)
        elif self.path == BASE + "/" + ROLE:
            expiration = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
            self.reply(200, json.dumps({"Code": "Success", "Type": "TAV-HMAC", "AccessKeyId": keys[0],
                                        "SecretAccessKey": keys[1], "Token": keys[2],
                                        "Expiration": expiration.strftime("%Y-%m-%dT%H:%M:%SZ")}))
        elif self.path == "/latest/meta-data/placement/availability-zone":
            self.reply(200, "us-east-1a")
        else:
            self.reply(404, "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret-key", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--lifetime", type=float, default=300)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.keys = (args.access_key, args.secret_key, args.token)
    fake_server.serve(server, args.lifetime)


if __name__ == "__main__":
    main()
