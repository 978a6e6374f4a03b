#!/usr/bin/env python3
"""Writes the HPACK tables of the HTTP library from two committed tables.

Tables (tools/tables/hpack/):
  static_table.tsv   index, name, value: the 61 entries of the header compression static table.
  huffman_code.tsv   symbol, code, bits: the Huffman code of the bytes 0-255 and of end-of-string
                     (symbol 256).

Outputs (each named on the command line, recognised by file name):
  hpack_static_table.inc   `s_static_header_table` (62 `tav_http_header` records, slot 0 empty) and
                           `s_static_header_table_name_only` (62 name cursors), for hpack.c.
  hpack_huffman_code.inc   `s_hpack_code_points` (256 codes for the encoder) and the canonical
                           decoding tables (per code length: left-aligned upper limit, first code,
                           offset into `s_hpack_decode_symbols`), for hpack_huffman.c.

Checks before anything is written: the header row and field count of every row; static indexes 1 to
61 in order, names that are non-empty lower-case tokens (or a pseudo-header name), printable ASCII;
Huffman symbols 0 to 256 in order, lengths 5 to 30, codes that fit their length, a prefix-free and
complete code (Kraft sum exactly 1), canonical order (within and across lengths codes follow
(length, symbol)), end-of-string as 30 one bits; then the decoding tables are run over every code and
the encoder over the published example strings of the standard, whose encodings must match.

Usage: gen_hpack_tables.py OUTPUT [OUTPUT...]
"""
import pathlib
import sys

TABLES = pathlib.Path(__file__).parent / "tables" / "hpack"
STATIC_TABLE = TABLES / "static_table.tsv"
HUFFMAN_CODE = TABLES / "huffman_code.tsv"

# Published Huffman encodings of strings used by the standard's examples (C.4 and C.6).
HUFFMAN_EXAMPLES = (
    (b"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"),
    (b"no-cache", "a8eb10649cbf"),
    (b"custom-key", "25a849e95ba97d7f"),
    (b"custom-value", "25a849e95bb8e8b4bf"),
    (b"302", "6402"),
    (b"307", "640eff"),
    (b"private", "aec3771a4b"),
    (b"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"),
    (b"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"),
    (b"gzip", "9bd9ab"),
)

TOKEN_CHARS = set("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyz")


class CheckFailed(Exception):
    pass


def fail(table, line, reason):
    raise CheckFailed(f"{table.name}:{line}: {reason}")


def read_table(path, columns):
    rows = []
    header_seen = False
    for number, raw in enumerate(path.read_text(encoding="utf-8").split("\n"), 1):
        if raw == "" or raw.startswith("#"):
            continue
        fields = raw.split("\t")
        if not header_seen:
            if fields != columns:
                fail(path, number, f"header must be {columns}, found {fields}")
            header_seen = True
            continue
        if len(fields) != len(columns):
            fail(path, number, f"expected {len(columns)} fields, found {len(fields)}")
        rows.append((number, fields))
    if not header_seen:
        fail(path, 0, "no header row")
    return rows


def parse_int(path, line, text):
    try:
        return int(text, 0)
    except ValueError:
        fail(path, line, f"not an integer: {text!r}")


def read_static_table():
    entries = []
    for line, (index, name, value) in read_table(STATIC_TABLE, ["index", "name", "value"]):
        if parse_int(STATIC_TABLE, line, index) != len(entries) + 1:
            fail(STATIC_TABLE, line, f"index {index} out of order")
        bare = name[1:] if name.startswith(":") else name
        if not bare or any(c not in TOKEN_CHARS for c in bare):
            fail(STATIC_TABLE, line, f"name {name!r} is not a lower-case token")
        if any(not (0x20 <= ord(c) < 0x7F) for c in value) or "\\" in value:
            fail(STATIC_TABLE, line, f"value {value!r} is not plain printable ASCII")
        entries.append((name, value))
    if len(entries) != 61:
        fail(STATIC_TABLE, 0, f"61 entries expected, found {len(entries)}")
    return entries


def read_huffman_code():
    codes = []
    lines = []
    for line, (symbol, code, bits) in read_table(HUFFMAN_CODE, ["symbol", "code", "bits"]):
        if parse_int(HUFFMAN_CODE, line, symbol) != len(codes):
            fail(HUFFMAN_CODE, line, f"symbol {symbol} out of order")
        value = parse_int(HUFFMAN_CODE, line, code)
        length = parse_int(HUFFMAN_CODE, line, bits)
        if not 5 <= length <= 30:
            fail(HUFFMAN_CODE, line, f"length {length} outside 5..30")
        if not 0 <= value < (1 << length):
            fail(HUFFMAN_CODE, line, f"code {code} does not fit {length} bits")
        codes.append((value, length))
        lines.append(line)
    if len(codes) != 257:
        fail(HUFFMAN_CODE, 0, f"257 symbols expected, found {len(codes)}")
    if codes[256] != ((1 << 30) - 1, 30):
        fail(HUFFMAN_CODE, lines[256], "end-of-string must be 30 one bits")
    # Kraft sum exactly 1 (complete) with canonical order implies prefix-free.
    if sum(1 << (30 - length) for _, length in codes) != 1 << 30:
        fail(HUFFMAN_CODE, 0, "the code is not complete (Kraft sum differs from 1)")
    order = sorted(range(257), key=lambda s: (codes[s][1], s))
    expected = 0
    previous_length = codes[order[0]][1]
    for symbol in order:
        value, length = codes[symbol]
        expected <<= length - previous_length
        previous_length = length
        if value != expected:
            fail(HUFFMAN_CODE, lines[symbol], f"symbol {symbol}: code not canonical")
        expected += 1
    return codes, order


def decoding_tables(codes, order):
    """Per length 5..30: left-aligned 32-bit upper limit, first code, offset of its first symbol."""
    tables = []
    offset = 0
    code = 0
    previous_length = 5
    for length in range(5, 31):
        code <<= length - previous_length
        previous_length = length
        count = sum(1 for s in order if codes[s][1] == length)
        tables.append((length, (code + count) << (32 - length), code, offset))
        code += count
        offset += count
    return tables


def decode_window(tables, order, window):
    for length, limit, first, offset in tables:
        if window < limit:
            symbol = order[offset + (window >> (32 - length)) - first]
            return (0, 0) if symbol == 256 else (symbol, length)
    return (0, 0)


def huffman_encode(codes, data):
    bits = 0
    count = 0
    for byte in data:
        value, length = codes[byte]
        bits = (bits << length) | value
        count += length
    pad = -count % 8
    bits = (bits << pad) | ((1 << pad) - 1)
    return (bits.to_bytes((count + pad) // 8, "big")).hex()


def check_huffman(codes, order, tables):
    for symbol in range(256):
        value, length = codes[symbol]
        for tail in (0, (1 << (32 - length)) - 1):
            window = (value << (32 - length)) | tail
            if decode_window(tables, order, window) != (symbol, length):
                fail(HUFFMAN_CODE, 0, f"decoding tables miss symbol {symbol}")
    if decode_window(tables, order, 0xFFFFFFFF) != (0, 0):
        fail(HUFFMAN_CODE, 0, "end-of-string must not decode as a symbol")
    for text, expected in HUFFMAN_EXAMPLES:
        if huffman_encode(codes, text) != expected:
            fail(HUFFMAN_CODE, 0, f"encoding of {text!r} differs from the published {expected}")


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_static(path, entries):
    out = [f"/* Generated by tools/gen_hpack_tables.py from tools/tables/hpack/static_table.tsv: do not edit. */",
           "",
           "#define S_STATIC_CURSOR(s) {.len = sizeof(s) - 1, .ptr = (uint8_t *)(s)}",
           "",
           "static struct tav_http_header s_static_header_table[62] = {",
           "    {.name = {0}, .value = {0}, .compression = TAV_HTTP_HEADER_COMPRESSION_USE_CACHE},"]
    for index, (name, value) in enumerate(entries, 1):
        out.append(f"    /* {index} */ {{.name = S_STATIC_CURSOR({c_string(name)}), "
                   f".value = S_STATIC_CURSOR({c_string(value)}), "
                   f".compression = TAV_HTTP_HEADER_COMPRESSION_USE_CACHE}},")
    out.append("};")
    out.append("")
    out.append("static struct tav_byte_cursor s_static_header_table_name_only[62] = {")
    out.append("    {0},")
    for index, (name, _) in enumerate(entries, 1):
        out.append(f"    /* {index} */ S_STATIC_CURSOR({c_string(name)}),")
    out.append("};")
    out.append("")
    out.append("#undef S_STATIC_CURSOR")
    return "\n".join(out) + "\n"


def write_huffman(codes, order, tables):
    out = ["/* Generated by tools/gen_hpack_tables.py from tools/tables/hpack/huffman_code.tsv: do not edit. */",
           "",
           "static const struct tav_huffman_code s_hpack_code_points[256] = {"]
    for symbol in range(256):
        value, length = codes[symbol]
        out.append(f"    /* {symbol} */ {{.pattern = 0x{value:x}, .num_bits = {length}}},")
    out.append("};")
    out.append("")
    out.append("/* Symbols in canonical order (by code length, then symbol); 256 is end-of-string. */")
    out.append("static const uint16_t s_hpack_decode_symbols[257] = {")
    for i in range(0, 257, 16):
        out.append("    " + ", ".join(str(s) for s in order[i:i + 16]) + ",")
    out.append("};")
    out.append("")
    out.append("struct s_hpack_decode_length {")
    out.append("    /* Windows below this value (left-aligned) hold a code of at most this length. */")
    out.append("    uint64_t limit;")
    out.append("    uint32_t first_code;")
    out.append("    uint16_t first_symbol;")
    out.append("    uint8_t length;")
    out.append("};")
    out.append("")
    out.append(f"static const struct s_hpack_decode_length s_hpack_decode_lengths[{len(tables)}] = {{")
    for length, limit, first, offset in tables:
        out.append(f"    {{.limit = 0x{limit:x}ULL, .first_code = 0x{first:x}, "
                   f".first_symbol = {offset}, .length = {length}}},")
    out.append("};")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 1
    try:
        entries = read_static_table()
        codes, order = read_huffman_code()
        tables = decoding_tables(codes, order)
        check_huffman(codes, order, tables)
        outputs = {}
        for name in argv[1:]:
            base = pathlib.Path(name).name
            if base == "hpack_static_table.inc":
                outputs[name] = write_static(name, entries)
            elif base == "hpack_huffman_code.inc":
                outputs[name] = write_huffman(codes, order, tables)
            else:
                raise CheckFailed(f"unknown output {name}")
    except CheckFailed as failure:
        print(f"gen_hpack_tables.py: {failure}", file=sys.stderr)
        return 1
    for name, text in outputs.items():
        path = pathlib.Path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="ascii", newline="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
