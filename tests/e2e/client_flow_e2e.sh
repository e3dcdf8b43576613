#!/usr/bin/env bash
# The agent's main road, black box: the real flxclient in client mode for each NetFlow flavour and
# for sFlow receives a fixed count of flows (for sFlow: flow samples) from tools/flowgen on
# loopback, and on SIGTERM drains every queue to the stand-in's flow server, which must have taken
# every flow, with the exact query, headers and User-Agent of a flow post. Arguments: flxclient,
# flx_standin, flx_flowgen, flx_test_loopback.
set -euo pipefail
client=$1 standin=$2 flowgen=$3 loopback=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/client-*.log "$work"/standin.log; do
    [ -e "$f" ] && { echo "--- $(basename "$f") (last lines)"; tail -20 "$f"; }
  done
  exit 1
}

printf 'e2e-token' > "$work/token"
cat > "$work/devices.json" <<'JSON'
{"devices":[{"id":"3","device_name":"e2e","company_id":"1","sending_ips":["127.0.0.1"],
 "device_sample_rate":"1","max_flow_rate":4000,"max_big_flow_rate":30}]}
JSON
"$standin" -devices="$work/devices.json" -email=e2e@example.com -token_file="$work/token" \
  -port=0 -port_file="$work/port" -record="$work/requests.jsonl" > "$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 400); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "stand-in did not start"
api=http://127.0.0.1:$(cat "$work/port")

# The client takes UDP <port> for flows and TCP <port+1> for its health check: a pair reserved
# for this run (other tests on the machine pick ports too), held until the script ends.
reserve_ports() {  # sets port; not run in a subshell, whose end would end the reservation
  "$loopback" reserve 2 > "$work/ports-$1" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/ports-$1" ] && break; sleep 0.05; done
  [ -s "$work/ports-$1" ] || fail "no free port pair"
  port=$(cat "$work/ports-$1")
}

for proto in v9 ipfix v5 sflow; do
  : > "$work/requests.jsonl"
  reserve_ports "$proto"
  # A client id of this run alone: a client finding its pid file held would stop that process.
  cid="1:e2e$proto$$:3"
  FLX_TEST_FAST=1 MORVEX_API_TOKEN=e2e-token "$client" -type="$proto" -fg -client_id="$cid" \
    -api="$api" -api_email=e2e@example.com -servers="$api" -metrics=none -tag_url="$api" \
    -host=127.0.0.1 -port="$port" -sample_rate=1 -healthcheck=127.0.0.1 \
    > "$work/client-$proto.log" 2>&1 &
  cpid=$!
  pids+=($cpid)
  for _ in $(seq 400); do grep -q "Ready to go" "$work/client-$proto.log" && break; sleep 0.05; done
  grep -q "Ready to go" "$work/client-$proto.log" || fail "$proto client did not start: $(tail -3 "$work/client-$proto.log")"
  extra=()
  # sFlow: expanded samples at a sampling rate of 16, the form a busy switch port sends.
  [ "$proto" = sflow ] && extra=(-sflow_expanded -sflow_rate=16)
  sent=$("$flowgen" -dst=127.0.0.1:"$port" -proto="$proto" -count=20000 -rate=50000 "${extra[@]}" -json |
         /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["flows"])')
  # The listener reads what is in its socket before the stop.
  "$loopback" udp-read "$port" || fail "$proto: the client did not read every datagram sent"
  kill -0 "$cpid" 2>/dev/null || fail "$proto client exited before the stop"
  kill -TERM "$cpid"
  rc=0; wait "$cpid" || rc=$?
  [ "$rc" = 0 ] || fail "$proto client exited $rc"
  got=$(/usr/bin/python3 - "$work/requests.jsonl" "$cid" <<'PY'
import json, sys
path, cid = sys.argv[1], sys.argv[2]
total = 0
for line in open(path):
    r = json.loads(line)
    if r.get("endpoint") != "flx":
        continue
    assert r["status"] == 200, r
    assert list(r["query"]) == ["run_check", "sender_id", "sid"], r["query"]
    assert r["query"]["sender_id"] == cid and r["query"]["sid"] == "0", r["query"]
    assert r["email"] == "e2e@example.com" and r["token_ok"], r
    assert r["user_agent"].endswith(" AGENT") and cid in r["user_agent"], r["user_agent"]
    total += r["records"]
print(total)
PY
) || fail "$proto: a flow post was not as expected"
  [ "$got" = "$sent" ] || fail "$proto: sent $sent flows, the flow server received $got"
  echo "ok $proto: $sent flows sent, $got received"
  [ ! -e "/tmp/flxclient.$cid.pid" ] || fail "$proto: pid file left after SIGTERM"
done
