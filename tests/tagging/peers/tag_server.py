#!/usr/bin/env python3
"""A stand-in of the tagging service for the client's tests: Debian's python3-websockets (an
implementation independent of the client's) with Python's protobuf runtime on the project's
.proto files. One process is one server (run two for main and backup).

  tag_server.py PROTO_ROOT PORT_FILE

It listens on 127.0.0.1 at a port the system picks and writes "PORT\n" to PORT_FILE. The
WebSocket path is /api/5/company/C/device/D/tags?...; a plain GET of /api/flex_columns answers
the flexible-column mapping; GET /control/... scripts the server (answers JSON):

  /control/state                      connections seen, paths, flex requests, messages received
  /control/answer?mode=M              how tag requests are answered: good, wrong_lengths,
                                      wrong_id, late (after 1.2 s), none; with
      &delay_ms=N                     each answer N ms after its request (requests do not
                                      wait for each other's answers)
      &mappings=1                     every IPv4 address mapped to the threat host
                                      "threat.example" (IPMapping type 1)
      &fast=1                         good answers built from their wire form (the same
                                      bytes a benchmark's large requests need at once)
  /control/flex?mode=M                good (34 columns), status500, garbage
  /control/greet?id=N                 each connection from now on is sent a status request N
                                      at once, written with the handshake's response
  /control/send?what=W[&...]          one frame to the current connection:
      status&id=N                     a ClientStatusRequest
      status_flood&count=N            N status requests at once
      &background=1                   ... sent by a task of their own that lets the server
                                      go on answering between frames (the answer does not
                                      wait for the flood)
      text_status&id=N                a status request in a text frame
      raw_text_status&id=N            ... written as a raw text frame, whatever its bytes (id
                                      200 is 32 03 08 c8 01: not UTF-8)
      &split=1                        ... as a text frame of 2 bytes and a continuation
      big&bytes=N&count=K             K frames of N bytes that do not decode (0xff each),
                                      sent in the background (the answer does not wait)
      &update=1                       ... each a ClientCacheUpdate member whose bytes are 0xff
                                      (a frame that looks like an update until it is read)
      ping                            a ping; answers once the client's pong came (5 s at most)
      stall                           a binary frame's header announcing 256 bytes and 10 of
                                      them, then nothing more on this connection
      replace_all&bytes=N             a replace-all ClientCacheUpdate of at least N bytes
      update&ids=1,2                  a ClientCacheUpdate creating those tags
      update&count=N                  ... creating tags 1 to N
      update_flood&count=N            N frames at once, each a ClientCacheUpdate creating one
                                      tag (1 to N)
      update&count=N&criteria=ports   ... each with a range of 64 ports: tag i covers
                                      1024 + 64 (i - 1) to 1024 + 64 i - 1
      &replace=1                      ... as a replace-all
      &fast=1                         ... written from its wire form (1 000 000 tags in a
                                      second or two; the same bytes)
      asn / interfaces                a ClientASNCacheUpdate / ClientInterfacesCacheUpdate
      flexreq                         a FlexibleColumnMappingsRequest (ignored by the client)
      tagrequest                      a TagRequestBatch (client-to-server member: a warning)
      empty                           a ClientServerMessage with no member
      garbage                         bytes that do not decode
      response&id=N&time=T            a TagResponseBatch for request N, RequestTimeUnixNano T
  /control/pause?ms=N                 the connection's socket is not read for N ms (what the
                                      client writes backs up)
  /control/close?code=N               a closing handshake with that code
  /control/reset                      the TCP connection cut with a reset
"""
import asyncio
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import urllib.parse
from http import HTTPStatus

# The pure-Python runtime (shares no code with the client's); a benchmark that needs the speed
# sets PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=cpp.
os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")

import websockets  # noqa: E402

ROOT, PORT_FILE = sys.argv[1], sys.argv[2]
OUT = tempfile.mkdtemp(prefix="flxtagsrv")
subprocess.run(["protoc", "-I", ROOT, "--python_out", OUT, "tagging/flow_tag.proto",
                "tagging/tagging.proto"], check=True)
sys.path.insert(0, OUT)
from tagging import flow_tag_pb2, tagging_pb2  # noqa: E402

STATE = {"connections": 0, "paths": [], "flex_requests": 0, "received": [], "answer": "good",
         "flex": "good", "delay_ms": 0, "mappings": False, "fast": False, "requests": 0,
         "answered": 0, "flood_sent": 0, "greet": None}
# Requests kept whole in "received" (later ones are counted in "requests" only), so that a
# long run does not grow the state without bound.
KEEP_RECEIVED = 1000
CURRENT = {"ws": None}


def flex_body():
    m = tagging_pb2.FlexibleColumnMappingsResponse()
    names = (["INT64_%02d" % i for i in range(5)] + ["APP_PROTOCOL"] +
             ["INT%02d" % i for i in range(6)] + ["STR%02d" % i for i in range(17)] +
             ["INET_%02d" % i for i in range(5)])
    for i, n in enumerate(names):
        m.FlexibleColumnMappings[1000 + i] = n
    return m.SerializeToString()


def summary(msg):
    kind = msg.WhichOneof("Message")
    s = {"type": kind or ""}
    if kind == "TagRequestBatch":
        r = msg.TagRequestBatch
        s.update(batch_id=r.BatchID, ipv4=list(r.IPv4Addresses), ipv6=list(r.IPv6Addresses),
                 macs=list(r.MACAddresses), time=r.RequestTimeUnixNano)
    elif kind == "ClientStatusResponse":
        status = msg.ClientStatusResponse.Status
        # A large status is kept by its length only (the state is read back whole).
        s.update(request_id=msg.ClientStatusResponse.RequestID,
                 status=status if len(status) <= 65536 else None, status_bytes=len(status))
    return s


def answer(req, mode, mappings=False):
    """The answer to a TagRequestBatch: one entry per address at its request position; the AS
    number of an IPv4 address is 64512 + its last octet, of an IPv6 address 65000 + position;
    with mappings every IPv4 address carries the threat-host mapping."""
    r = tagging_pb2.TagResponseBatch()
    r.BatchID = req.BatchID + (1000 if mode == "wrong_id" else 0)
    r.RequestTimeUnixNano = req.RequestTimeUnixNano
    tag = flow_tag_pb2.FlowTag(ID=7, Tag="standin")
    r.Tags.add().Bytes = tag.SerializeToString()
    value = "threat.example" if mappings else "cdn"
    r.GlobalMappings.add().Bytes = tagging_pb2.IPMapping(Value=value, Type=1).SerializeToString()
    n4 = len(req.IPv4Addresses) + (1 if mode == "wrong_lengths" else 0)
    for i in range(n4):
        r.IPv4TagIndexes.add().Indexes.append(0)
        m = r.IPv4IPMappingIndexes.add()
        if mappings:
            m.Indexes.append(0)
        a = req.IPv4Addresses[i] if i < len(req.IPv4Addresses) else 0
        r.IPv4ASNs.append(64512 + (a & 0xFF))
    for i in range(len(req.IPv6Addresses)):
        r.IPv6TagIndexes.add()
        r.IPv6IPMappingIndexes.add()
        r.IPv6ASNs.append(65000 + i)
    for _ in req.MACAddresses:
        r.MACAddressIndexes.add()
    return tagging_pb2.ClientServerMessage(TagResponseBatch=r).SerializeToString()


async def handler(ws, path=None):
    STATE["connections"] += 1
    STATE["paths"].append(path if path is not None else ws.path)
    CURRENT["ws"] = ws
    try:
        async for data in ws:
            msg = tagging_pb2.ClientServerMessage()
            try:
                msg.ParseFromString(data if isinstance(data, bytes) else data.encode())
            except Exception as e:  # noqa: BLE001
                STATE["received"].append({"type": "undecodable", "error": str(e)})
                continue
            STATE["requests"] += 1
            if len(STATE["received"]) < KEEP_RECEIVED:
                STATE["received"].append(summary(msg))
            if msg.WhichOneof("Message") == "TagRequestBatch":
                mode = STATE["answer"]
                if mode == "none":
                    continue
                if mode == "late":
                    await asyncio.sleep(1.2)
                if STATE["fast"] and mode == "good":
                    data = fast_answer(msg.TagRequestBatch, STATE["mappings"])
                else:
                    data = answer(msg.TagRequestBatch, mode, STATE["mappings"])
                if STATE["delay_ms"] > 0:
                    asyncio.get_running_loop().create_task(
                        send_later(ws, data, STATE["delay_ms"] / 1000.0))
                    continue
                await ws.send(data)
                STATE["answered"] += 1
    except websockets.ConnectionClosed:
        pass
    finally:
        if CURRENT["ws"] is ws:
            CURRENT["ws"] = None


async def send_later(ws, data, delay):
    await asyncio.sleep(delay)
    try:
        await ws.send(data)
        STATE["answered"] += 1
    except websockets.ConnectionClosed:
        pass


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def fast_answer(req, mappings=False):
    """The good answer (as answer() gives it) written from its wire form: the per-address index
    lists are the same bytes for every address, so they are repeated rather than built one by
    one."""
    r = tagging_pb2.TagResponseBatch()
    r.BatchID = req.BatchID
    r.RequestTimeUnixNano = req.RequestTimeUnixNano
    r.Tags.add().Bytes = flow_tag_pb2.FlowTag(ID=7, Tag="standin").SerializeToString()
    value = "threat.example" if mappings else "cdn"
    r.GlobalMappings.add().Bytes = tagging_pb2.IPMapping(Value=value, Type=1).SerializeToString()
    r.IPv4ASNs.extend([64512 + (a & 0xFF) for a in req.IPv4Addresses])
    r.IPv6ASNs.extend(range(65000, 65000 + len(req.IPv6Addresses)))
    n4, n6, nm = len(req.IPv4Addresses), len(req.IPv6Addresses), len(req.MACAddresses)
    one = b"\x03\x0a\x01\x00"  # IndexArray{Indexes: [0]}, with its length
    body = r.SerializeToString()
    body += (b"\x22" + one) * n4                                     # IPv4TagIndexes
    body += (b"\x3a" + (one if mappings else b"\x00")) * n4          # IPv4IPMappingIndexes
    body += b"\x2a\x00" * n6 + b"\x42\x00" * n6                      # IPv6 tag, mapping indexes
    body += b"\x32\x00" * nm                                         # MACAddressIndexes
    return b"\x12" + varint(len(body)) + body


def raw_frame(opcode, payload, fin=True):
    """One unmasked frame as a server writes it."""
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = bytes([b0, n])
    elif n < 65536:
        head = bytes([b0, 126]) + struct.pack("!H", n)
    else:
        head = bytes([b0, 127]) + struct.pack("!Q", n)
    return head + payload


def cache_update(ids, criteria=None, replace=False):
    u = tagging_pb2.ClientCacheUpdate(ReplacesCache=replace)
    for i in ids:
        t = u.Creates.add(ID=i, Tag="tag%d" % i)
        if criteria == "ports":
            t.PortRanges.add(Start=1024 + 64 * (i - 1), End=1024 + 64 * i - 1)
            t.HasPorts = True
    return u


def fast_cache_update(count, criteria=None, replace=False, first=1):
    """The ClientServerMessage of cache_update(range(first, first + count), criteria, replace)
    written from its wire form: tag i is ID i, Tag "tag<i>" and with ports its range and
    HasPorts."""
    def create(i):
        name = b"tag%d" % i
        t = b"\x08" + varint(i) + b"\x22" + varint(len(name)) + name
        if criteria == "ports":
            r = b"\x08" + varint(1024 + 64 * (i - 1)) + b"\x10" + varint(1024 + 64 * i - 1)
            t += b"\x32" + varint(len(r)) + r + b"\x88\x02\x01"  # PortRanges, HasPorts
        return b"\x1a" + varint(len(t)) + t
    body = (b"\x08\x01" if replace else b"") + b"".join(
        create(i) for i in range(first, first + count))
    return b"\x1a" + varint(len(body)) + body


def frame(what, q):
    m = tagging_pb2.ClientServerMessage()
    if what in ("status", "text_status"):
        m.ClientStatusRequest.RequestID = int(q.get("id", "1"))
    elif what == "replace_all":
        want = int(q.get("bytes", "17000000"))
        u = tagging_pb2.ClientCacheUpdate(ReplacesCache=True)
        pad = "x" * 65000
        i = 1
        while u.ByteSize() < want:
            u.Creates.add(ID=i, Tag="big%d" % i, DeviceName=pad)
            i += 1
        m.ClientCacheUpdate.CopyFrom(u)
    elif what == "update" and q.get("fast") == "1":
        return fast_cache_update(int(q["count"]), q.get("criteria"), q.get("replace") == "1")
    elif what == "update":
        if "count" in q:
            ids = range(1, int(q["count"]) + 1)
        else:
            ids = (int(x) for x in q.get("ids", "1").split(","))
        m.ClientCacheUpdate.CopyFrom(cache_update(ids, q.get("criteria"), q.get("replace") == "1"))
    elif what == "asn":
        m.ClientASNCacheUpdate.LastHopTagIDs.append(5)
        m.ClientASNCacheUpdate.LastHopASNIDs.add().ASNIDs.extend([64512, 64513])
    elif what == "interfaces":
        m.ClientInterfacesCacheUpdate.TagIDs.append(6)
        m.ClientInterfacesCacheUpdate.SNMPIDs.add().SNMPIDs.extend([1, 2])
    elif what == "flexreq":
        m.FlexibleColumnMappingsRequest.FlexibleColumnMappings[1] = "STR00"
    elif what == "tagrequest":
        m.TagRequestBatch.BatchID = 9
    elif what == "empty":
        pass
    elif what == "garbage":
        return b"\xff\xff\xff\xff"
    elif what == "response":
        m.TagResponseBatch.BatchID = int(q.get("id", "1"))
        m.TagResponseBatch.RequestTimeUnixNano = int(q.get("time", "0"))
        m.TagResponseBatch.IPv4TagIndexes.add()
        m.TagResponseBatch.IPv4ASNs.append(1)
    else:
        raise ValueError("unknown frame " + what)
    return m.SerializeToString()


async def control(path):
    u = urllib.parse.urlparse(path)
    q = dict(urllib.parse.parse_qsl(u.query))
    cmd = u.path[len("/control/"):]
    ws = CURRENT["ws"]
    if cmd == "state":
        return STATE
    if cmd == "answer":
        STATE["answer"] = q["mode"]
        STATE["delay_ms"] = int(q.get("delay_ms", "0"))
        STATE["mappings"] = q.get("mappings", "0") == "1"
        STATE["fast"] = q.get("fast", "0") == "1"
        return {"ok": True}
    if cmd == "flex":
        STATE["flex"] = q["mode"]
        return {"ok": True}
    if cmd == "greet":
        STATE["greet"] = int(q["id"])
        return {"ok": True}
    if ws is None:
        return {"ok": False, "error": "no connection"}
    if cmd == "pause":
        # The socket is not read meanwhile: the client's writes back up in its buffers.
        ws.transport.pause_reading()
        asyncio.get_running_loop().call_later(int(q["ms"]) / 1000.0, ws.transport.resume_reading)
        return {"ok": True}
    if cmd == "send":
        what = q["what"]
        if what == "raw_text_status":
            data = frame("status", q)
            if q.get("split") == "1":
                raw = raw_frame(0x1, data[:2], fin=False) + raw_frame(0x0, data[2:])
            else:
                raw = raw_frame(0x1, data)
            ws.transport.write(raw)
            return {"ok": True, "bytes": len(data)}
        if what == "big":
            n = int(q["bytes"])
            if q.get("update") == "1":
                head = b"\x1a" + varint(n - 1 - len(varint(n)))
                data = head + b"\xff" * (n - len(head))
            else:
                data = b"\xff" * n

            async def send_big(count):
                try:
                    for _ in range(count):
                        await ws.send(data)
                except websockets.ConnectionClosed:
                    pass
            asyncio.get_running_loop().create_task(send_big(int(q.get("count", "1"))))
            return {"ok": True}
        if what == "ping":
            try:
                await asyncio.wait_for(await ws.ping(b"flx"), 5)
                return {"ok": True}
            except asyncio.TimeoutError:
                return {"ok": False, "error": "no pong"}
        if what == "stall":
            ws.transport.write(b"\x82\x7e\x01\x00" + b"\x00" * 10)
            return {"ok": True}
        if what == "update_flood":
            for i in range(1, int(q["count"]) + 1):
                await ws.send(fast_cache_update(1, first=i))
            return {"ok": True}
        if what == "status_flood":
            data = [frame("status", {"id": str(i + 1)}) for i in range(int(q["count"]))]
            if q.get("background") != "1":
                for d in data:
                    await ws.send(d)
                return {"ok": True}

            async def flood():
                try:
                    for k, d in enumerate(data):
                        await ws.send(d)
                        if k % 64 == 63:
                            await asyncio.sleep(0)  # the server's other work goes on
                    STATE["flood_sent"] = len(data)
                except websockets.ConnectionClosed:
                    pass
            STATE["flood_sent"] = 0
            asyncio.get_running_loop().create_task(flood())
            return {"ok": True}
        data = frame(what, q)
        if what == "text_status":
            # A text frame must hold UTF-8: this status request's bytes are all ASCII.
            await ws.send(data.decode("ascii"))
        else:
            await ws.send(data)
        return {"ok": True, "bytes": len(data)}
    if cmd == "close":
        await ws.close(code=int(q.get("code", "1000")), reason="test")
        return {"ok": True}
    if cmd == "reset":
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()
        return {"ok": True}
    return {"ok": False, "error": "unknown command"}


async def process_request(path, headers):
    if path.startswith("/api/flex_columns"):
        STATE["flex_requests"] += 1
        mode = STATE["flex"]
        if mode == "status500":
            return HTTPStatus.INTERNAL_SERVER_ERROR, [], b"no\n"
        if mode == "garbage":
            return HTTPStatus.OK, [], b"\xff\xff\xff"
        return HTTPStatus.OK, [("Content-Type", "application/octet-stream")], flex_body()
    if path.startswith("/control/"):
        body = json.dumps(await control(path)).encode()
        return HTTPStatus.OK, [("Content-Type", "application/json")], body
    return None


class GreetingProtocol(websockets.WebSocketServerProtocol):
    """Writes the greeting frame (control/greet) in one write with the handshake's response, so
    that the client reads it with the response."""

    def write_http_response(self, status, headers, body=None):
        greet = STATE["greet"]
        if status != HTTPStatus.SWITCHING_PROTOCOLS or greet is None:
            return super().write_http_response(status, headers, body)
        response = "HTTP/1.1 %d %s\r\n" % (status.value, status.phrase) + str(headers)
        self.response_headers = headers
        self.transport.write(response.encode() +
                             raw_frame(0x2, frame("status", {"id": str(greet)})))


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request,
                                max_size=None, ping_interval=None,
                                create_protocol=GreetingProtocol) as server:
        port = server.sockets[0].getsockname()[1]
        with open(PORT_FILE + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.rename(PORT_FILE + ".tmp", PORT_FILE)
        # Ends when the test closes our stdin or kills us; at most ten minutes.
        await asyncio.sleep(600)


asyncio.run(main())
