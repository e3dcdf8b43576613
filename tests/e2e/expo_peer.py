#!/usr/bin/env python3
"""Independent side of the exposition tests.

  expo_peer.py parse TEXT_FILE            families of a text exposition, by prometheus_client
  expo_peer.py delimited PROTO OUT_FILE   writes a delimited body with the published schema
                                          (compiled here with protoc) and prints its families

Both print one JSON object: {family name: {"type": n, "records": [[labels..., value]...]}}
with the records the generic builder must make: for counters, gauges and untyped metrics one per
sample (its first three label pairs and its value as a count), for summaries and histograms one
per label set.
"""
import json
import math
import os
import subprocess
import sys
import tempfile

TYPES = {"counter": 0, "gauge": 1, "summary": 2, "untyped": 3, "unknown": 3, "histogram": 4}


def count(v):
    if math.isnan(v) or v < 1:
        return 0
    if v >= 2.0**64:
        return 2**64 - 1
    return int(v)


def first3(labels):
    out = []
    for k, v in list(labels)[:3]:
        out += [k, v]
    return out


def parse(path):
    from prometheus_client.parser import text_string_to_metric_families

    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = {}
    for fam in text_string_to_metric_families(text):
        t = TYPES[fam.type]
        if t in (2, 4):
            sets = []
            for s in fam.samples:
                ls = [(k, v) for k, v in s.labels.items() if k not in ("le", "quantile")]
                if ls not in sets:
                    sets.append(ls)
            if sets:
                out[fam.name] = {"type": t, "records": [first3(ls) for ls in sets]}
            continue
        for s in fam.samples:
            e = out.setdefault(s.name, {"type": t, "records": []})
            e["records"].append(first3(s.labels.items()) + [count(s.value)])
    return out


def delimited(proto, out_path):
    d = tempfile.mkdtemp(prefix="expo-proto-")
    inc = os.path.dirname(proto)
    subprocess.run(["protoc", "-I", inc, "-I", "/usr/include", "--python_out", d, proto], check=True)
    sys.path.insert(0, d)
    import metrics_pb2 as pb
    from google.protobuf.internal import encoder

    fams = []
    f = pb.MetricFamily(name="wire_gauge", help="h", type=pb.GAUGE)
    for i in range(3):
        m = f.metric.add()
        m.label.add(name="port", value=str(i))
        m.label.add(name="unicode", value="d\u00e9j\u00e0 \"vu\"\n")
        m.gauge.value = 1.5 + i
        m.timestamp_ms = 1700000000000 + i
    fams.append(f)
    f = pb.MetricFamily(name="wire_counter", type=pb.COUNTER)
    m = f.metric.add()
    m.counter.value = 12345678901.9
    m.label.add(name="a", value="1")
    fams.append(f)
    f = pb.MetricFamily(name="wire_histogram", type=pb.HISTOGRAM)
    m = f.metric.add()
    m.histogram.sample_count = 3
    m.histogram.sample_sum = 2.5
    b = m.histogram.bucket.add()
    b.upper_bound = 1
    b.cumulative_count = 2
    fams.append(f)
    f = pb.MetricFamily(name="wire_untyped", type=pb.UNTYPED)
    m = f.metric.add()
    m.untyped.value = 7
    fams.append(f)
    body = b""
    for f in fams:
        data = f.SerializeToString()
        body += encoder._VarintBytes(len(data)) + data
    with open(out_path, "wb") as fh:
        fh.write(body)
    out = {}
    for f in fams:
        recs = []
        for m in f.metric:
            labels = first3((l.name, l.value) for l in m.label)
            if f.type == pb.GAUGE:
                labels.append(count(m.gauge.value))
            elif f.type == pb.COUNTER:
                labels.append(count(m.counter.value))
            elif f.type == pb.UNTYPED:
                labels.append(count(m.untyped.value))
            recs.append(labels)
        out[f.name] = {"type": f.type, "records": recs}
    return out


if __name__ == "__main__":
    if sys.argv[1] == "parse":
        print(json.dumps(parse(sys.argv[2])))
    else:
        print(json.dumps(delimited(sys.argv[2], sys.argv[3])))
