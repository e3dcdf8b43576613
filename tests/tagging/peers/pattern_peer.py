#!/usr/bin/env python3
"""Independent engine for the AS-path and community patterns: Python's re.

  pattern_peer.py INPUT_JSON

INPUT_JSON: {"exprs": [translated expressions], "texts": [texts]}. Prints a JSON list with one
string per expression: for each text "1" when re.search finds the expression in it, else "0".
"""
import json
import re
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
out = []
for e in data["exprs"]:
    r = re.compile(e)
    out.append("".join("1" if r.search(t) else "0" for t in data["texts"]))
print(json.dumps(out))
