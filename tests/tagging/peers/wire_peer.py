#!/usr/bin/env python3
"""Independent side of the tagging wire tests: Python's own protobuf runtime (the pure-Python
implementation, not the C++ library underneath) on the project's .proto files.

  wire_peer.py PROTO_ROOT CASES_JSON

CASES_JSON: [{"name": ..., "type": message name, "text": text format, "hex": the C++ bytes}].
Prints one JSON object: {name: {"hex": Python's bytes of the text, "equal": whether the C++
bytes decode to the message the text describes, "error": text of a decoding failure}}.
"""
import json
import os
import subprocess
import sys
import tempfile

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"


def main():
    root, cases_path = sys.argv[1], sys.argv[2]
    out_dir = tempfile.mkdtemp(prefix="flxtagpb")
    subprocess.run(["protoc", "-I", root, "--python_out", out_dir, "tagging/flow_tag.proto",
                    "tagging/tagging.proto"], check=True)
    sys.path.insert(0, out_dir)
    from google.protobuf import text_format
    from google.protobuf.internal import api_implementation
    from tagging import flow_tag_pb2, tagging_pb2

    assert api_implementation.Type() == "python", api_implementation.Type()
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    result = {}
    for c in cases:
        cls = getattr(tagging_pb2, c["type"], None) or getattr(flow_tag_pb2, c["type"])
        want = text_format.Parse(c["text"], cls())
        got = cls()
        err = ""
        try:
            got.ParseFromString(bytes.fromhex(c["hex"]))
        except Exception as e:  # a decoding failure is a result to report
            err = str(e) or type(e).__name__
        result[c["name"]] = {
            "hex": want.SerializeToString(deterministic=True).hex(),
            "equal": err == "" and got == want,
            "error": err,
        }
    print(json.dumps(result))


main()
