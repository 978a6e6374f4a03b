#!/usr/bin/env python3
"""Writes crc_tables.c for the checksums library: the slice-by-16 lookup tables and the folding
multiples of CRC32 (reflected polynomial 0xEDB88320) and CRC32C (0x82F63B78).

Tables: row 0 is the classic byte table of the reflected polynomial; row k (1..15) is derived from
row k-1: entry i = (row[k-1][i] >> 8) ^ row[0][row[k-1][i] & 0xFF].

Folding multiples: for each polynomial P, a multiple with four terms in z = x^8,
    z^span + z^a + z^b + 1,
is listed below (found once by a meet-in-the-middle search over the powers of z modulo P; the search
is not repeated here, the multiples are checked). A byte that has at least `span` bytes after it in
the message may be taken out and XORed into the three bytes `span - b`, `span - a` and `span` places
further on without changing the CRC; the portable routine folds long inputs this way. The emitted
lags are those three distances, ascending.

Before writing anything the script checks its own results: the published check values of both CRCs
through the byte table and through the slice-by-16 rows, the divisibility of each multiple by its
polynomial, and the folding itself on a sample message. Any failure exits with status 1 and writes
no output.

Usage: gen_crc_tables.py OUTPUT.c
"""
import random
import sys

# name, reflected polynomial, (span, a, b) of z^span + z^a + z^b + 1, check value of "123456789",
# check value of 32 zero bytes.
CRCS = (
    ("crc32", 0xEDB88320, (4018, 2091, 1837), 0xCBF43926, 0x190A55AD),
    ("crc32c", 0x82F63B78, (5321, 3574, 2491), 0xE3069283, 0x8A9136AA),
)

# Size of the history ring of the portable routine: each multiple must leave room in it for a run
# of at least this many bytes beyond `span`.
RING_BYTES = 8192
MIN_RUN = 1024


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def slice_rows(poly):
    row0 = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
        row0.append(c)
    table = [row0]
    for _ in range(1, 16):
        prev = table[-1]
        table.append([(v >> 8) ^ row0[v & 0xFF] for v in prev])
    return table


def register_bytewise(table, reg, data):
    """The CRC register (no initial or final complement) after `data`."""
    row0 = table[0]
    for byte in data:
        reg = (reg >> 8) ^ row0[(reg ^ byte) & 0xFF]
    return reg


def crc_bytewise(table, data):
    return register_bytewise(table, 0xFFFFFFFF, data) ^ 0xFFFFFFFF


def crc_slice16(table, data):
    """The CRC through the slice-by-16 rows, 16 bytes at a time, as the C routine uses them."""
    reg = 0xFFFFFFFF
    whole = len(data) - len(data) % 16
    for pos in range(0, whole, 16):
        block = bytearray(data[pos:pos + 16])
        for i in range(4):
            block[i] ^= (reg >> (8 * i)) & 0xFF
        reg = 0
        for i, byte in enumerate(block):
            reg ^= table[15 - i][byte]
    return register_bytewise(table, reg, data[whole:]) ^ 0xFFFFFFFF


def normal_poly(reflected):
    """The polynomial with its x^32 term, bit k standing for x^k."""
    value = 0
    for k in range(32):
        if reflected & (1 << k):
            value |= 1 << (31 - k)
    return value | (1 << 32)


def x_power_mod(exponent, poly):
    """x^exponent modulo poly (bit k standing for x^k)."""
    result, base = 1, 2
    while exponent:
        if exponent & 1:
            result = poly_mul_mod(result, base, poly)
        base = poly_mul_mod(base, base, poly)
        exponent >>= 1
    return result


def poly_mul_mod(a, b, poly):
    product = 0
    while b:
        if b & 1:
            product ^= a
        b >>= 1
        a <<= 1
        if a & (1 << 32):
            a ^= poly
    return product


def fold_register(table, lags, data):
    """The register over `data` (zero start) after folding every byte that has `span` bytes after it."""
    span = lags[-1]
    work = bytearray(data)
    end = len(work) - span
    for pos in range(end):
        byte = work[pos]
        if byte:
            for lag in lags:
                work[pos + lag] ^= byte
    return register_bytewise(table, 0, work[end:])


def check_crc(name, poly, multiple, check_digits, check_zeros):
    table = slice_rows(poly)
    check(table[0][128] == poly, "%s: byte table entry 128 is not the polynomial" % name)
    check(crc_bytewise(table, b"123456789") == check_digits, "%s: check value of 123456789" % name)
    check(crc_bytewise(table, bytes(32)) == check_zeros, "%s: check value of 32 zero bytes" % name)
    rng = random.Random(20261213)
    sample = bytes(rng.randrange(256) for _ in range(100))
    check(crc_slice16(table, sample) == crc_bytewise(table, sample), "%s: slice-by-16 rows" % name)

    span, a, b = multiple
    check(span > a > b > 0, "%s: exponents of the multiple out of order" % name)
    p = normal_poly(poly)
    residue = x_power_mod(8 * span, p) ^ x_power_mod(8 * a, p) ^ x_power_mod(8 * b, p) ^ 1
    check(residue == 0, "%s: z^%d + z^%d + z^%d + 1 is not a multiple of the polynomial" % (name, span, a, b))
    lags = sorted((span - a, span - b, span))
    check(lags[0] >= MIN_RUN and span + MIN_RUN <= RING_BYTES, "%s: multiple does not fit the ring" % name)
    message = bytes(rng.randrange(256) for _ in range(2 * span + 37))
    check(fold_register(table, lags, message) == register_bytewise(table, 0, message),
          "%s: folding changes the register" % name)
    return table, lags


def render(results):
    out = []
    out.append("/* Generated by tools/gen_crc_tables.py: do not edit. */\n")
    out.append('#include "crc_priv.h"\n\n')
    for name, table, lags in results:
        out.append("const uint32_t tav_%s_table[16][256] = {\n" % name)
        for row in table:
            out.append("    {\n")
            for i in range(0, 256, 6):
                out.append("        " + ", ".join("0x%08X" % v for v in row[i:i + 6]) + ",\n")
            out.append("    },\n")
        out.append("};\n\n")
        out.append("const struct tav_crc_fold tav_%s_fold = {%d, {%d, %d, %d}};\n\n"
                   % (name, lags[-1], lags[0], lags[1], lags[2]))
    return "".join(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: gen_crc_tables.py OUTPUT.c\n")
        return 2
    try:
        results = []
        for name, poly, multiple, check_digits, check_zeros in CRCS:
            table, lags = check_crc(name, poly, multiple, check_digits, check_zeros)
            results.append((name, table, lags))
    except CheckFailed as failure:
        sys.stderr.write("gen_crc_tables.py: check failed: %s\n" % failure)
        return 1
    text = render(results)
    with open(argv[1], "w", encoding="ascii", newline="\n") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
