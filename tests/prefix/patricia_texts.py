#!/usr/bin/python3
"""Writes a table of prefix texts with the answer Python's ipaddress module gives for each.

One row a line, tab-separated: the family argument, the text in hex, then either "none" or the
family, the length, the 16 address bytes in hex and the text form with the length.

Where the trie's reading differs from ipaddress on purpose, the row says what the trie does and
ipaddress still decides the address: a length outside 0 to the width gives the width, a length
is read as strtol reads it, IPv4 parts may have leading zeros and may be left out ("10.1" is
10.1.0.0). The text form of IPv6 is the platform's, which prints an address in ::/96 (other than
:: and ::x) and in ::ffff:0:0/96 with a dotted IPv4 tail; ipaddress prints hex groups there.
"""
import ipaddress
import random
import sys

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 46)
rows = []


def v4(addr):
    return ipaddress.IPv4Address(addr)


def v6(addr):
    return ipaddress.IPv6Address(addr)


def platform_text(ip):
    if ip.version == 4:
        return str(ip)
    b = ip.packed
    if b[:10] == bytes(10) and b[10:12] == b"\xff\xff":
        return "::ffff:" + str(ipaddress.IPv4Address(b[12:]))
    if b[:12] == bytes(12) and b[12:14] != bytes(2):
        return "::" + str(ipaddress.IPv4Address(b[12:]))
    return ip.compressed


def add(family, text, ip=None, length=None):
    if ip is None:
        expect = "none"
    else:
        fam = 2 if ip.version == 4 else 10
        expect = "%d\t%d\t%s\t%s/%d" % (fam, length, ip.packed.ljust(16, b"\0").hex(),
                                        platform_text(ip), length)
    rows.append("%d\t%s\t%s" % (family, text.encode("latin-1").hex(), expect))


def rand_v4():
    kind = rng.randrange(4)
    if kind == 0:
        return v4(rng.getrandbits(32))
    if kind == 1:
        return v4((10 << 24) | rng.getrandbits(16))
    if kind == 2:
        return v4(0)
    return v4(0xffffff00 | rng.getrandbits(8))


def rand_v6():
    kind = rng.randrange(6)
    if kind == 0:
        return v6(rng.getrandbits(128))
    if kind == 1:  # runs of zero groups of every length, so every compression shows
        groups = [rng.choice([0, 0, 0, rng.getrandbits(16)]) for _ in range(8)]
        return v6(int("".join("%04x" % g for g in groups), 16))
    if kind == 2:  # IPv4-mapped
        return v6((0xffff << 32) | rng.getrandbits(32))
    if kind == 3:  # in ::/96
        return v6(rng.choice([0, 1, rng.getrandbits(16), rng.getrandbits(32)]))
    if kind == 4:
        return v6((0x2001_0db8 << 96) | rng.getrandbits(64))
    return v6(rng.getrandbits(16) << 112)


# Valid prefixes, with and without a length, by family 0 and by their own family.
for _ in range(400):
    ip = rand_v4()
    n = rng.randrange(33)
    for fam in (0, 2):
        add(fam, "%s/%d" % (ip, n), ip, n)
    add(0, str(ip), ip, 32)
for _ in range(400):
    ip = rand_v6()
    n = rng.randrange(129)
    text = rng.choice([ip.compressed, ip.exploded, ip.compressed.upper()])
    for fam in (0, 10):
        add(fam, "%s/%d" % (text, n), ip, n)
    add(0, text, ip, 128)
    if ip.ipv4_mapped is not None:  # the dotted tail reads too
        add(0, "::ffff:%s/%d" % (ip.ipv4_mapped, n), ip, n)

# Lengths outside the width give the width; unreadable ones read as strtol reads them.
for _ in range(60):
    ip4, ip6 = rand_v4(), rand_v6()
    for bad in (rng.randrange(33, 100000), -rng.randrange(1, 100000)):
        add(0, "%s/%d" % (ip4, bad), ip4, 32)
        add(0, "%s/%d" % (ip6.compressed, bad + (96 if bad > 0 else 0)), ip6, 128)
for suffix, n4, n6 in [("x", 0, 0), ("", 0, 0), (" 7", 7, 7), ("\t\n+9", 9, 9), ("12abc", 12, 12),
                       ("-0", 0, 0), ("+", 0, 0), ("99999999999999999999", 32, 128),
                       ("64", 32, 64), ("128\n", 32, 128), ("24/8", 24, 24), ("3.5", 3, 3)]:
    ip4, ip6 = rand_v4(), rand_v6()
    add(0, "%s/%s" % (ip4, suffix), ip4, n4)
    add(0, "%s/%s" % (ip6.compressed, suffix), ip6, n6)

# IPv4 parts with leading zeros read decimally; missing parts are 0.
for _ in range(60):
    ip = rand_v4()
    parts = [str(p) for p in ip.packed]
    padded = [("0" * rng.randrange(4)) + p for p in parts]
    add(0, ".".join(padded) + "/16", ip, 16)
    keep = rng.randrange(1, 4)
    short = v4(bytes(ip.packed[:keep]) + bytes(4 - keep))
    add(2, ".".join(parts[:keep]), short, 32)

# The address part is shorter than 64 bytes: 63 reads, 64 and more are refused.
ip = v4("1.2.3.4")
for pad in (56, 57, 70, 300):
    text = "0" * pad + "1.2.3.4"
    add(0, text + "/8", ip if len(text) < 64 else None, 8)
    add(0, text, ip if len(text) < 64 else None, 32)

# Texts that do not parse; ipaddress refuses every one of them as well.
bad4 = ["256.1.1.1", "1.2.3.4.5", "1.2.3.4.", "1.2.3.4\n", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
        ".1.2.3", "", "a.b.c.d", "1.2.3.x", "1,2,3,4", "1.2.3.1000", "4294967296", "-1.2.3.4",
        "1.2.3.4\x00"]
bad6 = ["1::2::3", ":::", "1:2:3:4:5:6:7:8:9", "12345::", "g::1", "1:2:3:4:5:6:7", "::1.2.3",
        "::ffff:256.1.1.1", "1:", ":1", "::1 ", "::1\n", "[::1]", "::1\x00", "fe80::1%lo"]
for text in bad4:
    for tail in ("", "/24"):
        try:
            ipaddress.IPv4Address(text)
            raise SystemExit("ipaddress reads %r" % text)
        except ipaddress.AddressValueError:
            pass
        add(0, text + tail)
for text in bad6:
    for tail in ("", "/64"):
        try:
            ipaddress.IPv6Address(text)
            if "%" not in text:  # ipaddress reads a scope; the platform's conversion does not
                raise SystemExit("ipaddress reads %r" % text)
        except ipaddress.AddressValueError:
            pass
        add(0, text + tail)

# Families: 7 and 1 are none of ours; each of 2 and 10 refuses the other's text.
for _ in range(20):
    ip4, ip6 = rand_v4(), rand_v6()
    add(7, "%s/8" % ip4)
    add(1, str(ip6))
    add(2, "%s/64" % ip6.compressed)
    add(10, "%s/8" % ip4)

print("\n".join(rows))
