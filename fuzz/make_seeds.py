#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that read framed or composed inputs, from the test
fixtures and the other targets' seeds, into fuzz/corpus/<target>/. Run it from anywhere; it
rewrites only the seeds it names. The gob-encoded seeds of fuzz_active_options are not written
here (see fuzz/README.md)."""

import gzip
import os
import re
import struct
import sys

FUZZ = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(FUZZ)
CORPUS = os.path.join(FUZZ, "corpus")


def read(*parts):
    with open(os.path.join(ROOT, *parts), "rb") as f:
        return f.read()


def seed(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def u16(n):
    return struct.pack(">H", n)


def framed(*pkts):
    """Datagrams of a two-byte big-endian length and their bytes."""
    return b"".join(u16(len(p)) + p for p in pkts)


# Datagrams of the other targets' seeds: real exporters' packets.
V9 = [read("fuzz/corpus/fuzz_netflow_v9", f"softflowd_{i}") for i in range(3)]
IPFIX = [read("fuzz/corpus/fuzz_netflow_ipfix", f"softflowd_{i}") for i in range(3)]
SFLOW = read("fuzz/corpus/fuzz_flow_sflow", "v5_flow_counters")
SFLOW4 = read("fuzz/corpus/fuzz_flow_sflow", "v4_header")
V5 = read("fuzz/corpus/fuzz_flow_v5", "good")
SYSLOG = b"<13>Oct 11 22:14:15 gw sshd[4721]: Accepted password for root from 192.0.2.4"


def proxy_detect():
    t = "fuzz_proxy_detect"
    # The selector byte: an index into the configured types ("", "auto", "netflow.v5",
    # "netflow.v9", "ipfix", "sflow", "mvflow", "protobuf", "internal", "syslog"); 0x80: a post.
    seed(t, "auto_v9", b"\x01" + framed(*V9))
    seed(t, "auto_ipfix", b"\x00" + framed(*IPFIX))
    seed(t, "ipfix_as_v9", b"\x03" + framed(*IPFIX, *V9))
    seed(t, "sflow", b"\x05" + framed(SFLOW, SFLOW4))
    seed(t, "v5", b"\x01" + framed(V5, V5[:30]))
    seed(t, "unsure_then_sure", b"\x01" + framed(b"\x00\x00\x00\x03\x00", SYSLOG, V5))
    seed(t, "post", b"\x81" + framed(b'{"a":1}', b"x" * 100))


def proxy_forward():
    t = "fuzz_proxy_forward"

    def item(kind, src, data):
        return bytes([kind, src, len(data)]) + data

    seed(t, "sources",
         item(0, 1, V9[0][:255]) + item(0, 1, V5[:200]) + item(0x80, 2, V9[1][:255]) +
         item(0, 3, b"lost") + item(1, 4, b"v6 source") + item(0, 1, b"again"))
    seed(t, "posts",
         item(2, 1, b"7:edge:42\x00body") + item(2, 0, b"42\x00second") +
         item(2, 3, b"7:edge:x\x00unknown") + item(3, 8, b"relayed"))
    seed(t, "alias",
         item(0, 4, b"a") + item(0, 5, b"b") + item(0x84, 4, b"c") + item(0, 14, b"refused"))


def dns_reply(rid, rcode=0, answers=(), qname=b"\x011\x012\x010\x03192\x07in-addr\x04arpa\x00"):
    p = struct.pack(">HHHHHH", rid, 0x8180 | rcode, 1, len(answers), 0, 0)
    p += qname + b"\x00\x0c\x00\x01"
    for rtype, rdata in answers:
        p += b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata
    return p


def wire(*labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\x00"


def enrich_rdns():
    t = "fuzz_enrich_rdns"

    def dgram(own, data):
        return bytes([1 if own else 0]) + u16(len(data)) + data

    name = dns_reply(7, answers=[(12, wire(b"Host", b"Example", b"com"))])
    seed(t, "name", b"\x00" + dgram(True, name))
    seed(t, "stray_then_name", b"\x00" + dgram(False, dns_reply(9)) + dgram(True, name))
    seed(t, "nxdomain", b"\x00" + dgram(True, dns_reply(7, rcode=3)))
    seed(t, "cname_then_pointer",
         b"\x01" + dgram(True, dns_reply(7, answers=[(5, wire(b"alias")),
                                                    (12, b"\x04host\xc0\x0c")])))
    seed(t, "bad_label", b"\x00" + dgram(True, dns_reply(7, answers=[(12, wire(b"a b"))])))


def icmp_sum(b):
    if len(b) % 2:
        b += b"\x00"
    s = sum(struct.unpack(">%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return struct.pack(">H", ~s & 0xFFFF)


def active_icmp():
    t = "fuzz_active_icmp"
    ident, seq = 0x1234, 1
    dest4, hop4 = bytes([192, 0, 2, 9]), bytes([198, 51, 100, 1])
    echo4 = b"\x08\x00\x00\x00" + struct.pack(">HH", ident, seq) + b"TABS"
    echo4 = echo4[:2] + icmp_sum(echo4) + echo4[4:]

    def ip4(src, dst, proto, payload):
        return bytes([0x45, 0]) + u16(20 + len(payload)) + b"\x00\x00\x40\x00\x40" + \
            bytes([proto]) + b"\x00\x00" + src + dst + payload

    head = struct.pack(">BHH", 0, ident, seq)
    reply4 = ip4(dest4, bytes([10, 0, 0, 2]), 1,
                 b"\x00\x00\x00\x00" + struct.pack(">HH", ident, seq) + b"TABS")
    seed(t, "v4_echo_reply", bytes([2]) + head[1:] + hop4 + dest4 + reply4)
    quoted = ip4(bytes([10, 0, 0, 2]), dest4, 1, echo4)
    exceeded = ip4(hop4, bytes([10, 0, 0, 2]), 1, b"\x0b\x00\x00\x00\x00\x00\x00\x00" + quoted)
    seed(t, "v4_time_exceeded", bytes([0]) + head[1:] + hop4 + dest4 + exceeded)
    dest6 = bytes.fromhex("20010db8000000000000000000000009")
    hop6 = bytes.fromhex("20010db8000000000000000000000001")
    echo6 = b"\x80\x00\x00\x00" + struct.pack(">HH", ident, seq) + b"TABS"
    reply6 = b"\x81\x00\x00\x00" + struct.pack(">HH", ident, seq) + b"TABS"
    seed(t, "v6_echo_reply", bytes([3]) + head[1:] + hop6 + dest6 + reply6)
    ip6 = b"\x60\x00\x00\x00" + u16(len(echo6)) + b"\x3a\x01" + \
        bytes.fromhex("20010db8000000000000000000000002") + dest6
    seed(t, "v6_time_exceeded",
         bytes([1]) + head[1:] + hop6 + dest6 + b"\x03\x00\x00\x00\x00\x00\x00\x00" + ip6 + echo6)


def rtr_pdu(version, ptype, session, body=b""):
    return struct.pack(">BBHI", version, ptype, session, 8 + len(body)) + body


def prefix_rtrserver():
    t = "fuzz_prefix_rtrserver"
    seed(t, "reset_v1", b"\x00\x00" + rtr_pdu(1, 2, 0))
    seed(t, "reset_v0_in_pieces", b"\x03\x01" + rtr_pdu(0, 2, 0))
    seed(t, "serial_kept", b"\x00\x01" + rtr_pdu(1, 1, 7, struct.pack(">I", 2)))
    seed(t, "serial_old_then_reset",
         b"\x00\x00" + rtr_pdu(1, 1, 7, struct.pack(">I", 0)) + rtr_pdu(1, 2, 0))
    seed(t, "other_session", b"\x00\x00" + rtr_pdu(1, 1, 9, struct.pack(">I", 3)))
    seed(t, "error_report", b"\x00\x00" + read("fuzz/corpus/fuzz_prefix_rtrpdu", "error_report"))
    seed(t, "pdu_seeds", b"\x05\x00" + read("fuzz/corpus/fuzz_prefix_rtrpdu", "reset_serial"))
    seed(t, "allow_list", "127.0.0.0/8, ::1/128,10.0.0.0/8 ,192.0.2.1")


def enrich_bgp_feed():
    t = "fuzz_enrich_bgp_feed"
    cur = read("fuzz/corpus/fuzz_enrich_bgp_line", "current.json").strip()
    old = read("fuzz/corpus/fuzz_enrich_bgp_line", "old.json").strip()
    seed(t, "two_lines", b"\x00" + cur + b"\n" + old + b"\n")
    seed(t, "across_pieces", b"\x07" + old + b"\n" + cur + b"\n")
    seed(t, "cut_last_line", b"\x00" + old + b"\n" + cur[: len(cur) // 2])
    seed(t, "undecodable", b"\x00" + old + b"\nnot json\n" + cur + b"\n")
    seed(t, "too_long", b"\x00" + b"x" * 2100 + b"\n")


def snmp_fixture():
    """The interface fixture of the SNMP tests, as pass_agent lines."""
    text = read("tests/snmp/fixtures.h").decode()
    body = re.search(r'R"\((.*?)\)"', text, re.S).group(1) + \
        re.search(r'longDescr \+ R"\((.*?)\)"', text, re.S).group(1)
    lines = [l for l in body.splitlines() if l.startswith(".")]
    return "\n".join(lines) + "\n"


def snmp_poll():
    t = "fuzz_snmp_poll"
    system = (".1.3.6.1.2.1.1.1.0 string Juniper Networks, Inc. qfx5100-48s-6q Ethernet Switch, "
              "kernel JUNOS 18.4R2\n.1.3.6.1.2.1.1.2.0 objectid .1.3.6.1.4.1.2636.1.1.1.2.82\n"
              ".1.3.6.1.2.1.1.3.0 timeticks 1234\n.1.3.6.1.2.1.1.5.0 string qfx1\n")
    seed(t, "interfaces", system + snmp_fixture())
    seed(t, "interfaces_qfx_copy", "!qfxcopy\n" + system + snmp_fixture())
    counters = (".1.3.6.1.2.1.2.2.1.2.1 string ge-0/0/1\n"
                ".1.3.6.1.2.1.2.2.1.14.1 counter 4294967290\n"
                ".1.3.6.1.2.1.31.1.1.1.6.1 counter64 1000\n"
                ".1.3.6.1.2.1.31.1.1.1.7.1 counter64 500\n"
                ".1.3.6.1.2.1.31.1.1.1.10.1 counter64 2000\n"
                ".1.3.6.1.2.1.1.3.0 timeticks 99\n")
    seed(t, "counters", counters)
    seed(t, "cisco", ".1.3.6.1.2.1.1.1.0 string Cisco IOS Software, C3750E\n"
         ".1.3.6.1.4.1.9.9.109.1.1.1.1.8.1 gauge 12\n"
         ".1.3.6.1.4.1.9.9.109.1.1.1.1.12.1 gauge 1000\n"
         ".1.3.6.1.4.1.9.9.109.1.1.1.1.13.1 gauge 3000\n" + counters)
    seed(t, "huawei", ".1.3.6.1.2.1.1.1.0 string Huawei Versatile Routing Platform Software "
         "VRP (R) software, Version 3.10\n.1.3.6.1.2.1.2.2.1.2.5 string GE0/0/1\n"
         ".1.3.6.1.4.1.2011.5.25.110.1.2.1.2.5 integer 17\n!fail\n" + counters)
    seed(t, "out_of_order", ".1.3.6.1.2.1.2.2.1.2.9 string b\n.1.3.6.1.2.1.2.2.1.2.1 string a\n"
         ".1.3.6.1.2.1.2.2.1.2.1 string a\n.1.3.6.1.2.1.31.1.1.1.15.9 endofmibview\n")


def snmp_upload():
    t = "fuzz_snmp_upload"
    listing = (b'[{"snmp_id":"7","interface_description":"Gi0/1","snmp_speed":"1000",'
               b'"snmp_type":6,"initial_snmp_speed":"x","extra_info":{"ifMtu":"1500"},'
               b'"unknown":true},{"snmp_id":"7","interface_description":"later"}, null]')
    seed(t, "listing", b"\x20\x10" + listing + b"\x00" + b'{"added":1,"removed":0}' + b"\x00")
    seed(t, "error_object", b"\x20\x10" + b'{"error":"no access"}' + b"\x00" + b"not json")
    # The whole way: 200 listing, 200 then 204 for the uploads; then 401s requeued.
    seed(t, "http_ok", b"\x00\x10" + listing + b"\x00" + b'{"added":2,"removed":1}' + b"\x00")
    seed(t, "http_unauthorized", b"\x01\x09" + b"[]" + b"\x00" + b"{}" + b"\x00" + b"x")


def expo_request():
    t = "fuzz_telemetry_expo_request"
    text = read("fuzz/corpus/fuzz_telemetry_expo_text", "seed1")

    def post(body, *headers, path=b"/expo"):
        h = b"".join(x + b"\r\n" for x in headers)
        return (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\n" + h + b"Content-Length: " +
                str(len(body)).encode() + b"\r\n\r\n" + body)

    seed(t, "text", post(text, b"Content-Type: text/plain; version=0.0.4"))
    seed(t, "gzip", post(gzip.compress(text, mtime=0), b"Content-Encoding: gzip"))
    seed(t, "delimited", post(expo_delimited_body(),
                              b"Content-Type: application/vnd.google.protobuf; "
                              b"proto=io.prometheus.client.MetricFamily; encoding=delimited"))
    chunked = (b"POST /expo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               b"%x\r\n" % len(text) + text + b"\r\n0\r\n\r\n")
    seed(t, "chunked_keepalive", chunked + post(b"a 1\n", b"Content-Encoding: br") +
         post(b"a 1\n", path=b"/other"))


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wiretype, payload):
    if wiretype == 2:
        return varint(num << 3 | 2) + varint(len(payload)) + payload
    if wiretype == 1:
        return varint(num << 3 | 1) + payload
    return varint(num << 3) + varint(payload)


def family(name, ftype, metrics):
    return field(1, 2, name) + field(2, 2, b"help") + field(3, 0, ftype) + \
        b"".join(field(4, 2, m) for m in metrics)


def metric(labels, kind, value):
    """labels: (name, value) pairs; kind: the Metric field of the value (2 gauge, 3 counter,
    5 untyped); value: the double."""
    m = b"".join(field(1, 2, field(1, 2, n) + field(2, 2, v)) for n, v in labels)
    m += field(kind, 2, field(1, 1, struct.pack("<d", value)))
    return m + field(6, 0, 1700000000000)


def expo_delimited_body():
    fams = [
        family(b"udr", 1, [metric([(b"in_bytes", b"5"), (b"inet_src_addr", b"1.2.3.4")], 2, 1.0)]),
        family(b"requests_total", 0, [metric([(b"code", b"200")], 3, 42.0),
                                      metric([(b"code", b"500")], 3, 1.0)]),
        family(b"temp", 3, [metric([], 5, -1.5)]),
    ]
    return b"".join(varint(len(f)) + f for f in fams)


def expo_delimited():
    t = "fuzz_telemetry_expo_delimited"
    body = expo_delimited_body()
    seed(t, "three_families", body)
    hist = family(b"h", 4, [field(7, 2, field(1, 0, 3) + field(2, 1, struct.pack("<d", 1.5)) +
                                  field(3, 2, field(1, 0, 2) + field(2, 1, struct.pack("<d", 1.0))))])
    summ = family(b"s", 2, [field(4, 2, field(1, 0, 2) + field(2, 1, struct.pack("<d", 3.0)) +
                                  field(3, 2, field(1, 1, struct.pack("<d", 0.5)) +
                                        field(2, 1, struct.pack("<d", 1.0))))])
    seed(t, "histogram_summary", varint(len(hist)) + hist + varint(len(summ)) + summ)
    seed(t, "cut_short", body[: len(body) - 5])


def enrich_ipmask():
    t = "fuzz_enrich_ipmask"
    seed(t, "both_families", "24,64\n10.0.0.0/8\n!10.1.0.0/16\n2001:db8::/32\n192.168.1.1\n")
    seed(t, "exclusions", "16, 48\n\n0.0.0.0/0\n!192.0.2.0/24\n::/0\n!fe80::/10\n")
    seed(t, "bad_header", "33,129\n10.0.0.0/8\n")


def flow_grokconf():
    t = "fuzz_flow_grokconf"
    seed(t, "grok_lines", r'''{
    "patterns": {"FWACT": "(?:allow|deny)"},
    "devices": {
      "42": {"types": [
        "%{FWACT:action} %{IP:localip}:%{INT:lport} -> %{IP:clientip} bytes=%{NOTSPACE:bytes} pkts=%{INT:packets:int} r=%{NUMBER:ratio:float}",
        "%{WORD:Zeta} %{WORD:alpha} %{WORD:beta} %{WORD:gamma} %{WORD:delta} %{WORD:eps} %{WORD:zz}",
        "^(a+)+$"
      ]},
      "7": {"types": [], "skip_default": true}
    }}''')
    seed(t, "syslog_fields", '{"devices": {"42": {"types": ["%{SYSLOGTIMESTAMP:ts} '
         '%{SYSLOGHOST:host} %{SYSLOGPROG}: %{GREEDYDATA:m}"]}}}')
    seed(t, "skip_default", '{"patterns": {"A": "%{B}x", "B": "[0-9]+"}, '
         '"devices": {"42": {"types": ["%{A:a:int}"], "skip_default": true}}}')
    seed(t, "undefined_pattern", '{"patterns": {"A": "%{NOPE}"}, "devices": {"42": {}}}')


def telemetry_stv1():
    t = "fuzz_telemetry_stv1"
    seed(t, "inline", '{"dest":"10.0.0.1:57400","username":"u","password":"p",'
         '"caCert":"CA","clientCert":"CC","clientKey":"CK"}')
    seed(t, "files", '{"dest":"d:1","username":"u","password":"secretpass",'
         '"caCertFile":"/tmp/flx-fuzz-stv1/ca.pem","clientCert":"b","clientKey":"c"}')
    seed(t, "dialout", '{"dialoutServer":"ios","dest":"d","generateInterfaces":"true"}')
    seed(t, "plain_text", '{"dest":"d","username":"u","password":"p","plainText":"true",'
         '"x":"1","y":"2"}')
    seed(t, "wrong_type", '{"dest":"d","username":"u","password":"p","caCert":"a",'
         '"clientCert":"b","clientKey":"c","generateInterfaces":true}')


def proxy_relaylisten():
    t = "fuzz_proxy_relaylisten"
    addr = b"10.1.2.3:2055".ljust(64, b" ")
    seed(t, "relay_udp", b"\x00" + framed(addr + V9[0], addr + V5, b"short", b"bad addr".ljust(64)
                                          + b"x"))
    # An address with a NUL in it, then a ']' outside brackets: refused, never 10.1.2.3 port 0.
    seed(t, "relay_udp_nul_address", b"\x00" + framed(b"10.1.2.3\x00]:2055".ljust(64, b" ") + V5))
    seed(t, "relay_tcp", b"\x01\x00" + read("fuzz/corpus/fuzz_proxy_tcprec", "two_records"))
    seed(t, "relay_tcp_pieces", b"\x01\x05" + read("fuzz/corpus/fuzz_proxy_tcprec", "two_records"))
    msg = b"\x0a\x05hello"
    seed(t, "dialout_tcp", b"\x02\x00" + struct.pack(">HHHHI", 1, 1, 1, 0, len(msg)) + msg +
         struct.pack(">HHHHI", 1, 1, 1, 0, 3) + b"abc")
    seed(t, "dialout_udp", b"\x03" + framed(msg, b"x", b"\x00" * 300))


class FDP:
    """Builds an input for a target that reads it with libFuzzer's FuzzedDataProvider: strings
    from the front (ConsumeRandomLengthString), integers and booleans from the back."""

    def __init__(self):
        self.front, self.back = b"", b""

    def string(self, s):
        self.front += s.replace(b"\\", b"\\\\") + b"\\x"

    def small(self, v):  # ConsumeIntegralInRange over a range below 256; ConsumeBool
        self.back += bytes([v])

    def wide(self, nbytes, v):  # an integral of nbytes bytes, the first consumed most significant
        self.back += v.to_bytes(nbytes, "big")

    def data(self):
        return self.front + self.back[::-1]


def st_split():
    t = "fuzz_telemetry_st_split"
    words = ["/interfaces", "/interface[name='xe-0/0/1']", "/subinterfaces",
             "/subinterface[index='0']", "/state", "/counters", "/in-octets", "/ifindex",
             "/description", "/high-speed", "/ipv4", "/ipv6", "/addresses",
             "/address[ip='10.0.0.1']", "/address[ip='::1']", "/prefix-length", "/in-errors",
             "[", "]", "'", "=", "/"]

    def message(f, system, kvs, sync=False, send=True):
        f.string(system)
        f.small(0 if sync else 1)
        f.small(len(kvs))
        for key, kind, value in kvs:  # kind: Value::Kind (3 Uint, 6 Str)
            if key is None:
                f.small(0)  # "__prefix__"
            else:
                f.small(1)
                f.small(len(key))
                for part in key:
                    if part in words:
                        f.small(1)
                        f.small(words.index(part))
                    else:
                        f.small(0)
                        f.string(part.encode())
            f.small(kind)  # Value::Kind
            f.small(0)  # the double: its half
            f.wide(8, 0)  # and its fraction
            number = value if isinstance(value, int) else 0
            f.wide(8, (number + (1 << 63)) % (1 << 64))  # i, from INT64_MIN
            f.wide(8, number % (1 << 64))  # u
            f.small(0)  # b
            if kind in (6, 7):
                f.string(value)
        f.small(1 if send else 0)

    counters = ["/interfaces", "/interface[name='xe-0/0/1']", "/state", "/counters"]
    f = FDP()
    message(f, b"router1", [
        (None, 6, b"/interfaces"),
        (counters + ["/in-octets"], 3, 1000),
        (counters + ["/in-errors"], 3, 7),
        (["/interfaces", "/interface[name='xe-0/0/1']", "/state", "/ifindex"], 3, 5),
        (["/interfaces", "/interface[name='xe-0/0/1']", "/state", "/description"], 6, b"uplink"),
    ])
    message(f, b"router1", [(counters + ["/in-octets"], 3, 1600)], send=True)
    seed(t, "counters_twice", f.data())
    f = FDP()
    message(f, b"r2", [
        (["/interfaces", "/interface[name='xe-0/0/1']", "/subinterfaces",
          "/subinterface[index='0']", "/ipv4", "/addresses", "/address[ip='10.0.0.1']",
          "/prefix-length"], 3, 24),
        (["/interfaces", "/interface[name='x", "]", "/state", "/high-speed"], 3, 10000),
    ], sync=True)
    seed(t, "addresses_and_odd_key", f.data())


def dnstag_v4_entry(first, second, tag, typ, provider):
    addrs = field(1, 2, varint(1 << 3 | 5) + struct.pack("<I", first) +
                  varint(2 << 3 | 5) + struct.pack("<I", second))
    return field(1, 2, addrs + field(2, 2, tag) + field(3, 2, typ) + field(4, 2, provider) +
                 field(5, 2, b"raw text, not used"))


def dnstag_v6_entry(first, second, tag, typ, provider):
    addrs = field(1, 2, field(1, 2, first) + field(2, 2, second))
    return field(2, 2, addrs + field(2, 2, tag) + field(3, 2, typ) + field(4, 2, provider))


def enrich_dnstag_reply():
    """Mode, record count - 1, one byte per record (source and destination among 8 IPv4 or
    IPv6 addresses), then the GetTagsReply, as the DNS-tag tests' service answers."""
    t = "fuzz_enrich_dnstag_reply"
    a1, a2, a3 = 0x0A000001, 0x0A000002, 0x0A000003
    v6 = [bytes([0x20, 0x01, 0x0D, 0xB8] + [0] * 11 + [i + 1]) for i in range(3)]
    # 10.0.0.1 -> 10.0.0.2, the same pair the other way, 10.0.0.3 -> 10.0.0.1 with a column of
    # its own, a record without addresses.
    recs = bytes([0x10, 0x01, 0x42, 0x80])
    reply = dnstag_v4_entry(a2, a1, b"netflix", b"video", b"aws") + \
        dnstag_v4_entry(a3, a1, b"dns", b"infra", b"self") + \
        dnstag_v4_entry(9, 8, b"unmatched", b"t", b"p") + field(1, 2, field(2, 2, b"no addrs"))
    seed(t, "v4_entries", bytes([0, len(recs) - 1]) + recs + reply)
    seed(t, "v4_filled", bytes([2, len(recs) - 1]) + recs +
         dnstag_v4_entry(0, 0, b"a", b"b", b"c") + dnstag_v4_entry(0, 0, b"d", b"e", b"f"))
    recs6 = bytes([0x18, 0x29, 0x18])
    seed(t, "v6_entries", bytes([0, len(recs6) - 1]) + recs6 +
         dnstag_v6_entry(v6[1], v6[0], b"svc", b"type", b"prov") +
         dnstag_v6_entry(v6[0][:4], v6[1], b"short", b"t", b"p"))
    seed(t, "v6_filled", bytes([2, len(recs6) - 1]) + recs6 +
         dnstag_v6_entry(b"", b"", b"svc", b"type", b"prov"))
    seed(t, "truncated", bytes([1, 0, 0x10]) + b"\x0a\x05\x07")
    seed(t, "empty", bytes([1, 0, 0x10]))


def active_synag():
    """Structured synthetic-agent records (agent, task, result type, destination kind and bytes,
    four latencies, extra columns, trace text) like the synag tests', with the trace texts of
    fuzz_active_trace's seeds."""
    t = "fuzz_active_synag"
    lat = struct.pack(">IIII", 30, 60, 45, 9)
    dst4 = bytes([1]) + struct.pack(">I", 0x0A020001)
    dst6 = bytes([2]) + bytes([0x20, 0x01, 0x0D, 0xB8] + [0] * 11 + [7])
    hops = read("fuzz/corpus/fuzz_active_trace", "hops.json")
    cut = read("fuzz/corpus/fuzz_active_trace", "cut_and_repeated.json")
    # agent index, task (0 ping, 1 traceroute, 2 none), result type (1 ping, 4 trace)
    seed(t, "ping_v4", bytes([0, 0, 0, 1]) + dst4 + lat + bytes([0]))
    seed(t, "ping_v6_agent", bytes([0, 1, 0, 1]) + dst6 + lat + bytes([0]))
    seed(t, "ping_mapped_agent", bytes([0, 2, 0, 1]) + dst4 + lat + bytes([0]))
    seed(t, "bad_agent_address", bytes([0, 3, 0, 1]) + dst4 + lat + bytes([0]))
    seed(t, "unknown_task", bytes([0, 0, 2, 1]) + dst4 + lat + bytes([0]))
    seed(t, "no_destination", bytes([0, 0, 0, 1]) + bytes([0]) + lat + bytes([0]))
    seed(t, "trace", bytes([0, 0, 1, 4]) + dst4 + lat + bytes([0]) + hops)
    seed(t, "trace_cut", bytes([0, 1, 1, 4]) + dst6 + lat + bytes([0]) + cut)
    extra = bytes([2]) + bytes([1, 0]) + struct.pack(">Q", 7) + bytes([10, 2]) + \
        struct.pack(">Q", 5)
    seed(t, "trace_extra_columns", bytes([0, 0, 1, 4]) + dst4 + lat + extra + hops)


def main():
    for gen in (proxy_detect, proxy_forward, enrich_rdns, active_icmp, prefix_rtrserver,
                enrich_bgp_feed, snmp_poll, snmp_upload, expo_request, expo_delimited,
                enrich_ipmask, flow_grokconf, telemetry_stv1, proxy_relaylisten, st_split,
                enrich_dnstag_reply, active_synag):
        gen()
    return 0


if __name__ == "__main__":
    sys.exit(main())
