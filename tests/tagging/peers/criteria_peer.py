#!/usr/bin/env python3
"""Independent side of the tag criteria tests: Python's own protobuf runtime (the pure-Python
implementation) on the project's .proto files, hashlib's MD5 and the json module.

  criteria_peer.py PROTO_ROOT CASES_JSON

CASES_JSON holds lists of cases by kind; the output holds one result per case name and kind:
  messages   {name, type, text, hex}   -> {"hex": Python's bytes of the text, "equal": whether the
                                           C++ bytes decode to the message the text describes,
                                           "error": text of a decoding failure}
  framed     {name, hex, mapping}      -> {"id": the first 4 bytes read big-endian, "equal":
                                           whether the rest decodes to the IPMapping text}
  digests    {name, text}              -> {"md5": hex digest of the text's UTF-8 bytes}
  definitions {name, texts}            -> {"md5": digest of the sorted, joined digests of the
                                           texts}
  json       {name, text, html}        -> {"canonical": the text read and written again with
                                           sorted keys and no blanks, "<", ">" and "&" escaped when
                                           html is true}
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"


def md5(b):
    return hashlib.md5(b).hexdigest()


def main():
    root, cases_path = sys.argv[1], sys.argv[2]
    out_dir = tempfile.mkdtemp(prefix="flxcritpb")
    subprocess.run(["protoc", "-I", root, "--python_out", out_dir, "tagging/flow_tag.proto",
                    "tagging/tagging.proto", "tagging/tag_criteria.proto",
                    "tagging/tag_lookup.proto"], check=True)
    sys.path.insert(0, out_dir)
    from google.protobuf import text_format
    from google.protobuf.internal import api_implementation
    from tagging import tag_criteria_pb2, tag_lookup_pb2, tagging_pb2

    assert api_implementation.Type() == "python", api_implementation.Type()
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)

    def cls(name):
        for mod in (tag_criteria_pb2, tag_lookup_pb2, tagging_pb2):
            if hasattr(mod, name):
                return getattr(mod, name)
        raise KeyError(name)

    result = {"messages": {}, "framed": {}, "digests": {}, "definitions": {}, "json": {}}
    for c in cases.get("messages", []):
        want = text_format.Parse(c["text"], cls(c["type"])())
        got = cls(c["type"])()
        err = ""
        try:
            got.ParseFromString(bytes.fromhex(c["hex"]))
        except Exception as e:  # a decoding failure is a result to report
            err = str(e) or type(e).__name__
        result["messages"][c["name"]] = {
            "hex": want.SerializeToString(deterministic=True).hex(),
            "equal": err == "" and got == want,
            "error": err,
        }
    for c in cases.get("framed", []):
        b = bytes.fromhex(c["hex"])
        want = text_format.Parse(c["mapping"], tagging_pb2.IPMapping())
        got = tagging_pb2.IPMapping()
        got.ParseFromString(b[4:])
        result["framed"][c["name"]] = {"id": int.from_bytes(b[:4], "big"), "equal": got == want}
    for c in cases.get("digests", []):
        result["digests"][c["name"]] = {"md5": md5(c["text"].encode("utf-8"))}
    for c in cases.get("definitions", []):
        hashes = sorted(md5(t.encode("utf-8")) for t in c["texts"])
        result["definitions"][c["name"]] = {"md5": md5("".join(hashes).encode("ascii"))}
    for c in cases.get("json", []):
        text = json.dumps(json.loads(c["text"]), sort_keys=True, separators=(",", ":"),
                          ensure_ascii=False)
        if c["html"]:
            text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        result["json"][c["name"]] = {"canonical": text}
    print(json.dumps(result))


main()
