#!/usr/bin/python3
"""A small HTTP/2 server that misbehaves on purpose, over Debian's python3-h2.

    h2_peer.py SCENARIO

Listens on 127.0.0.1 with a port the system chooses and prints "PORT <n>"; serves one connection
(prior knowledge), answering every request as SCENARIO says, and prints one line per frame the client
sends ("frame <TYPE> <stream> ..."; RST_STREAM and GOAWAY with their codes, WINDOW_UPDATE with its
increment) plus "request <stream> <method> <path>" for each request. Exits when the client closes the
connection (or after 30 seconds without traffic).
"""
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
TYPES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS", 5: "PUSH_PROMISE",
         6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}


def frame(frame_type, flags, stream_id, payload):
    return len(payload).to_bytes(3, "big") + bytes([frame_type, flags]) + stream_id.to_bytes(4, "big") + payload


def log(*words):
    print(*words, flush=True)


class FrameLog:
    """Splits the client's bytes into frames, independently of the h2 library, and logs them."""

    def __init__(self):
        self.buffer = b""
        self.preface_seen = False

    def feed(self, data):
        self.buffer += data
        if not self.preface_seen:
            if len(self.buffer) < len(PREFACE):
                return
            self.preface_seen = True
            self.buffer = self.buffer[len(PREFACE):]
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[0:3], "big")
            if len(self.buffer) < 9 + length:
                return
            frame_type, flags = self.buffer[3], self.buffer[4]
            stream_id = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            name = TYPES.get(frame_type, "UNKNOWN")
            extra = ""
            if frame_type == 3:
                extra = " code=%d" % int.from_bytes(payload[0:4], "big")
            elif frame_type == 7:
                extra = " last=%d code=%d" % (int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF,
                                               int.from_bytes(payload[4:8], "big"))
            elif frame_type == 8:
                extra = " increment=%d" % (int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF)
            elif frame_type in (4, 6):
                extra = " ack=%d" % (flags & 1)
            elif frame_type == 0:
                extra = " length=%d end=%d" % (length, flags & 1)
            log("frame %s %d%s" % (name, stream_id, extra))


class Peer:
    def __init__(self, scenario, sock):
        self.scenario = scenario
        self.sock = sock
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_outbound_headers=False, normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.lib_ok = True
        self.requests = []
        self.held = []
        self.bodies = {}
        self.frames = FrameLog()
        initial = {"one_stream": {h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 1},
                   "window_opened_by_settings": {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0},
                   "echo_small_window": {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 300}}.get(scenario)
        if initial:
            self.conn.local_settings = h2.settings.Settings(client=False, initial_values=initial)

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def raw(self, data):
        self.flush()
        self.sock.sendall(data)

    def raw_data(self, stream_id, payload, end_stream=False):
        """DATA written past the library, with its flow-control window charged as if it had sent it."""
        self.raw(frame(0, 1 if end_stream else 0, stream_id, payload))
        self.conn.outbound_flow_control_window -= len(payload)
        stream = self.conn.streams.get(stream_id)
        if stream is not None:
            stream.outbound_flow_control_window -= len(payload)

    def respond(self, stream_id, body=b"ok", headers=None):
        fields = [(":status", "200"), ("content-length", str(len(body)))] + (headers or [])
        self.conn.send_headers(stream_id, fields)
        for at in range(0, len(body), 16384):
            self.conn.send_data(stream_id, body[at:at + 16384], end_stream=at + 16384 >= len(body))
        if not body:
            self.conn.send_data(stream_id, b"", end_stream=True)
        self.flush()

    def on_request(self, stream_id):
        s = self.scenario
        n = len(self.requests)
        if s == "ok":
            self.respond(stream_id, b"fine")
        elif s in ("silent", "echo", "echo_small_window"):
            pass
        elif s == "one_stream":
            # Held until the client sends a PING.
            self.held.append(stream_id)
        elif s == "window_opened_by_settings":
            # The request body can flow only once the window the SETTINGS closed is opened again.
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
            self.flush()
        # ---- connection errors: the client must answer with GOAWAY and close ----
        elif s == "ping_wrong_size":
            self.raw(frame(6, 0, 0, b"1234567"))
        elif s == "data_on_idle_stream":
            self.raw_data(stream_id + 4, b"nobody asked")
        elif s == "window_update_zero":
            self.raw(frame(8, 0, 0, (0).to_bytes(4, "big")))
        elif s == "oversized_headers":
            # Only the prefix goes out: the client must refuse the length before any payload comes
            # (bytes left unread at its close would turn its FIN into a reset).
            self.raw(frame(1, 4, stream_id, b"\x88" + b"\x00" * 19999)[:9])
        elif s == "extra_settings_ack":
            self.raw(frame(4, 1, 0, b""))
        elif s == "goaway_raising_last_stream":
            self.raw(frame(7, 0, 0, (1).to_bytes(4, "big") + (0).to_bytes(4, "big")))
            self.raw(frame(7, 0, 0, (3).to_bytes(4, "big") + (0).to_bytes(4, "big")))
        elif s == "flow_control_connection":
            # DATA filling the client's 65535-byte connection window exactly, then one byte more.
            self.conn.send_headers(stream_id, [(":status", "200")])
            for size in (16384, 16384, 16384, 16383, 1):
                self.raw_data(stream_id, b"x" * size)
        # ---- stream errors: the client resets that stream and goes on ----
        elif s == "flow_control_stream":
            if n == 1:
                self.conn.send_headers(stream_id, [(":status", "200")])
                for _ in range(4):
                    self.raw_data(stream_id, b"x" * 16384)
            else:
                self.respond(stream_id, b"after")
        elif s == "content_length_exceeded":
            if n == 1:
                self.conn.send_headers(stream_id, [(":status", "200"), ("content-length", "5")])
                self.raw_data(stream_id, b"123456", end_stream=True)
            else:
                self.respond(stream_id, b"after")
        elif s == "data_before_headers":
            if n == 1:
                self.raw_data(stream_id, b"early", end_stream=True)
            else:
                self.respond(stream_id, b"after")
        elif s == "connection_header":
            if n == 1:
                self.respond(stream_id, b"bad", [("connection", "close")])
            else:
                self.respond(stream_id, b"after")
        elif s == "rst_then_data":
            if n == 1:
                self.conn.send_headers(stream_id, [(":status", "200")])
                self.conn.reset_stream(stream_id, 11)
                self.raw_data(stream_id, b"too late")
            else:
                self.respond(stream_id, b"after")
        elif s == "push":
            self.conn.push_stream(stream_id, 2, [(":method", "GET"), (":scheme", "http"),
                                                 (":authority", "127.0.0.1"), (":path", "/pushed.css")])
            self.respond(2, b"body{}")
            self.respond(stream_id, b"<html/>")
        elif s == "big_header_block":
            self.respond(stream_id, b"big", [("x-big", "v" * 40000)])
        elif s == "goaway_mid_stream":
            # Answers once both requests are in: stream 1 is finished after a GOAWAY that
            # leaves stream 3 out.
            if n == 2:
                first = self.requests[0]
                self.conn.send_headers(first, [(":status", "200"), ("content-length", "10")])
                self.conn.send_data(first, b"12345")
                self.raw(frame(7, 0, 0, first.to_bytes(4, "big") + (0).to_bytes(4, "big") + b"bye"))
                self.conn.send_data(first, b"67890", end_stream=True)
                self.flush()
        else:
            log("unknown scenario", s)

    def run(self):
        self.conn.initiate_connection()
        self.flush()
        while True:
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not data:
                break
            self.frames.feed(data)
            if not self.lib_ok:
                continue
            try:
                events = self.conn.receive_data(data)
            except h2.exceptions.H2Error as error:
                log("lib_error", type(error).__name__)
                self.lib_ok = False
                continue
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    headers = dict(event.headers)
                    log("request %d %s %s" % (event.stream_id, headers.get(":method"), headers.get(":path")))
                    self.requests.append(event.stream_id)
                    self.on_request(event.stream_id)
                elif isinstance(event, h2.events.DataReceived):
                    self.bodies[event.stream_id] = self.bodies.get(event.stream_id, b"") + event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    if self.scenario in ("echo", "window_opened_by_settings", "echo_small_window"):
                        self.respond(event.stream_id, self.bodies.get(event.stream_id, b""))
                elif isinstance(event, h2.events.PingReceived):
                    for held in self.held:
                        self.respond(held, b"released")
                    self.held = []
            try:
                self.flush()
            except OSError:
                break


def main():
    scenario = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    log("PORT", server.getsockname()[1])
    sock, _ = server.accept()
    sock.settimeout(30)
    server.close()
    Peer(scenario, sock).run()
    sock.close()
    log("DONE")


if __name__ == "__main__":
    main()
