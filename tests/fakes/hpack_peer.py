#!/usr/bin/python3
"""An independent HPACK peer for the header compression tests, over Debian's python3-hpack.

One encoder or decoder lives for the whole run, so header blocks share one dynamic table as on a
connection. Text in, text out, one record per line; names, values and blocks are lower-case hex.

  hpack_peer.py decode < script     the script's lines:
      "M <size>"              the largest table size this side allows (a SETTINGS value)
      "B <hex>"               one header block: decoded, printed as "H <name> <value>" lines
                              followed by "E <table size>"; a decoding failure prints "X <reason>"
  hpack_peer.py encode < script     the script's lines:
      "T <size>"              the peer's table size changed (a size update opens the next block)
      "H <name> <value> [n]"  a header of the block being built; "n": never indexed
      "B huffman|raw"         encodes the headers gathered so far as one block, prints "B <hex>"
"""
import sys

import hpack
from hpack.struct import HeaderTuple, NeverIndexedHeaderTuple


def unhex(text):
    return bytes.fromhex(text) if text != "-" else b""


def tohex(data):
    return data.hex() if data else "-"


def decode(lines, out):
    decoder = hpack.Decoder()
    for line in lines:
        fields = line.split()
        if not fields:
            continue
        if fields[0] == "M":
            decoder.max_allowed_table_size = int(fields[1])
        elif fields[0] == "B":
            try:
                headers = decoder.decode(unhex(fields[1]), raw=True)
            except hpack.HPACKError as error:
                out.write(f"X {type(error).__name__}\n")
                continue
            for name, value in headers:
                out.write(f"H {tohex(name)} {tohex(value)}\n")
            out.write(f"E {decoder.header_table_size}\n")


def encode(lines, out):
    encoder = hpack.Encoder()
    headers = []
    for line in lines:
        fields = line.split()
        if not fields:
            continue
        if fields[0] == "T":
            encoder.header_table_size = int(fields[1])
        elif fields[0] == "H":
            kind = NeverIndexedHeaderTuple if len(fields) > 3 and fields[3] == "n" else HeaderTuple
            headers.append(kind(unhex(fields[1]), unhex(fields[2])))
        elif fields[0] == "B":
            block = encoder.encode(headers, huffman=fields[1] == "huffman")
            out.write(f"B {tohex(block)}\n")
            headers = []


def main():
    lines = sys.stdin.read().split("\n")
    if sys.argv[1:] == ["decode"]:
        decode(lines, sys.stdout)
    elif sys.argv[1:] == ["encode"]:
        encode(lines, sys.stdout)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
