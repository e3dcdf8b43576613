# The in-house client of bench/e2e (FLX_BENCH_ROLE=inhouse), sourced by it: the harness
# flx_inhouse_harness (tests/inhouse) on a throwaway PostgreSQL through the SQL relay, with every
# enricher on and its peers answering at once, or bare (FLX_BENCH_INHOUSE_BARE=1).
#
# Expects $root, $build, $work, $proto, $port, $client_id, $device_name, $email, $sport, $gport,
# the pids array and die (bench/lib.sh); sets client_pid.
#
# Every enricher on: geo (FLX_BENCH_GEO_RANGES ranges, 300 000), BGP with RPKI (a feed of
# FLX_BENCH_ROUTES routes, 1 000 000, from flx_inhouse_peers), the classifier (a rule row), DNS
# service tags (the DNS-tag finder and service of flx_inhouse_peers), flow tagging (the Python
# stand-in of the tagging service as main and backup, pushing FLX_BENCH_TAGS tags, 1 000, each
# on a range of 64 ports, so that a flow's source port matches one; answers
# FLX_BENCH_TAG_DELAY_MS late, 0), the interface tables (the route
# next hops' exits), the unifier (-max_big FLX_BENCH_MAX_BIG, 1 000) and the Kafka mock cluster.
# The harness runs on tcmalloc as flxclient does (FLX_BENCH_ALLOCATOR=system: the C library's).

inhouse_routes=${FLX_BENCH_ROUTES:-1000000}
inhouse_geo=${FLX_BENCH_GEO_RANGES:-300000}
inhouse_tags=${FLX_BENCH_TAGS:-1000}
inhouse_tag_delay=${FLX_BENCH_TAG_DELAY_MS:-0}
inhouse_max_big=${FLX_BENCH_MAX_BIG:-1000}
inhouse_bare=${FLX_BENCH_INHOUSE_BARE:-0}
# The harness's allocator: tcmalloc (preloaded), the allocator flxclient links, or the C
# library's ("system"). FLX_BENCH_HEAPPROFILE=PREFIX writes tcmalloc heap profiles there.
inhouse_alloc=${FLX_BENCH_ALLOCATOR:-tcmalloc}
case "$inhouse_alloc" in tcmalloc | system) ;; *) die "FLX_BENCH_ALLOCATOR: tcmalloc or system" ;; esac
for v in $inhouse_routes $inhouse_geo $inhouse_tags $inhouse_tag_delay $inhouse_max_big; do
  case "$v" in '' | *[!0-9]*) die "FLX_BENCH_ROUTES, _GEO_RANGES, _TAGS, _TAG_DELAY_MS, _MAX_BIG: whole numbers" ;; esac
done

# control N PATH: one control request to tagging stand-in N (1 main, 2 backup).
inhouse_control() {
  curl -fsS "http://127.0.0.1:$(cat "$work/tag$1.port")/control/$2" || true
}

start_inhouse_client() {
  cmake --build "$build" --target flx_inhouse_harness flx_inhouse_peers -j "${FLX_BUILD_JOBS:-3}" \
    >>"$work/build.log" 2>&1 || die "build failed" "$work/build.log"

  # A throwaway PostgreSQL on a unix socket in the work directory (as the postgres user when
  # run as root), the relay tests' schema, and the device's rows: its sample rate, the API user
  # (the token read from its file into the database, never on a command line) and the stand-in
  # as its flow server.
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -x "$pgbin/initdb" ] || die "PostgreSQL is not installed" /dev/null
  chmod 755 "$work"
  mkdir -p "$work/pg"
  as_pg=()
  if [ "$(id -u)" = 0 ]; then chown postgres "$work/pg"; as_pg=(/usr/sbin/runuser -u postgres --); fi
  "${as_pg[@]}" "$pgbin/initdb" -D "$work/pg/data" -U postgres -A trust --no-sync -E UTF8 \
    --locale=C >"$work/pg.log" 2>&1 || die "initdb failed" "$work/pg.log"
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
    -o "-c listen_addresses='' -p 5432 -k $work/pg -c fsync=off" start >>"$work/pg.log" 2>&1 ||
    die "PostgreSQL did not start" "$work/pg.log"
  stop_pg() { "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1 || true; }
  trap 'stop_pg; cleanup' EXIT
  {
    cat "$root/tests/sqlrelay/schema.sql"
    echo "INSERT INTO mn_device (id, company_id, device_name, device_sample_rate) VALUES (3, 1, '$device_name', 1);"
    echo "INSERT INTO mn_user (company_id, user_email, user_level, user_kvs) VALUES (1, '$email', 1, 'api_token=>$(cat "$work/token")');"
    echo "INSERT INTO mn_flow_server (interface, port) VALUES ('127.0.0.1', $sport);"
    if [ "$inhouse_bare" != 1 ]; then
      # The enrichers' columns; the generator's sources (10/8) inside; the route next hops
      # (10.9.0.1 to 10.9.0.10, AS 65010) leave through a port of device 4.
      echo "INSERT INTO twv_mvflow VALUES (11, 'dst_rpki', 'A', 3), (21, 'SERVICE_NAME', 'A', 3),"
      echo " (22, 'SERVICE_TYPE', 'A', 3), (23, 'SERVICE_PROVIDER', 'A', 3),"
      echo " (31, 'TRF_ORIGINATION', 'A', 3), (32, 'TRF_TERMINATION', 'A', 3),"
      echo " (33, 'host_direction', 'A', 3), (34, 'application', 'A', 3),"
      echo " (35, 'simple_trf_prof', 'A', 3), (41, 'SRC_THREAT_HOST', 'A', 3),"
      echo " (42, 'DST_THREAT_HOST', 'A', 3), (51, 'ULT_EXIT_DEVICE_ID', 'A', 3),"
      echo " (52, 'ULT_EXIT_PORT', 'A', 3), (53, 'src_network_bndry', 'A', 3);"
      echo "INSERT INTO mn_device (id, company_id, device_name) VALUES (4, 1, 'core');"
      echo "INSERT INTO mn_network_traffic_rule VALUES (1, 1, '{\"internal_ips\":\"10.0.0.0/8\"}');"
      echo "INSERT INTO mn_interface VALUES (1, 4, 7, '10.9.0.100', '255.255.255.0', NULL,"
      echo " '[{\"asn\":65010,\"packets\":100}]', 'transit', 'external', NULL);"
      echo "INSERT INTO mn_interface SELECT 1, 3, n, '10.3.' || n || '.1', '255.255.255.0', NULL,"
      echo " NULL, 'backbone', 'internal', NULL FROM generate_series(1, 48) n;"
    fi
  } >"$work/rows.sql"
  chmod 644 "$work/rows.sql"
  "$pgbin/psql" -q -v ON_ERROR_STOP=1 -h "$work/pg" -p 5432 -U postgres -d postgres \
    -f "$work/rows.sql" >>"$work/pg.log" 2>&1 || die "the schema did not load" "$work/pg.log"

  cat >"$work/inhouse.conf" <<CONF
pg=host=$work/pg port=5432 user=postgres dbname=postgres
relay=unix:$work/relay.sock
type=$proto
host=127.0.0.1
port=$port
client_id=$client_id
listen_addr=udp://127.0.0.1
metrics=graphite:127.0.0.1:$gport
CONF
  if [ "$inhouse_bare" = 1 ]; then
    printf 'tagging=none\ntag_url_primary=127.0.0.1:1\ntag_url_backup=127.0.0.1:1\n' >>"$work/inhouse.conf"
  else
    "$build/tests/inhouse/flx_inhouse_peers" -out="$work/peers.conf" -routes="$inhouse_routes" \
      >"$work/peers.log" 2>&1 &
    pids+=($!)
    for n in 1 2; do
      PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=cpp /usr/bin/python3 \
        "$root/tests/tagging/peers/tag_server.py" "$root/proto" "$work/tag$n.port" \
        >"$work/tag$n.log" 2>&1 &
      pids+=($!)
    done
    # The geo ranges: starts every 55 /24s over the IPv4 space (so every address is in one),
    # each range in one of 200 countries (two letters packed), a city and a region.
    /usr/bin/python3 - "$inhouse_geo" >"$work/geo.csv" <<'EOF'
import sys
n = int(sys.argv[1])
step = max(1, (1 << 24) // max(n, 1)) << 8
print("network,geoname_id,city,region")
for i in range(n):
    a = i * step
    country = (65 + i % 20) * 256 + 65 + (i // 20) % 10
    print("%d.%d.%d.0/24,%d,%d,%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, country, i % 5000, i % 50))
EOF
    for _ in $(seq 200); do
      [ -s "$work/peers.conf" ] && [ -s "$work/tag1.port" ] && [ -s "$work/tag2.port" ] && break
      sleep 0.05
    done
    [ -s "$work/peers.conf" ] || die "flx_inhouse_peers did not start" "$work/peers.log"
    [ -s "$work/tag2.port" ] || die "the tagging stand-ins did not start" "$work/tag1.log" "$work/tag2.log"
    for n in 1 2; do
      inhouse_control "$n" "answer?mode=good&fast=1&delay_ms=$inhouse_tag_delay" >/dev/null
    done
    cat "$work/peers.conf" >>"$work/inhouse.conf"
    cat >>"$work/inhouse.conf" <<CONF
tag_url_primary=127.0.0.1:$(tr -dc 0-9 <"$work/tag1.port")
tag_url_backup=127.0.0.1:$(tr -dc 0-9 <"$work/tag2.port")
geo_file=$work/geo.csv
rpki_cache=$root/tests/enrich/testdata/bgp_roas.json
bgp_neighbor_asn=65001
device_type=router
max_big=$inhouse_max_big
tag_url=http://127.0.0.1:$sport/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags
netclass_first_load_s=1
interface_first_load_s=1
CONF
  fi
  local preload=
  if [ "$inhouse_alloc" = tcmalloc ]; then
    preload=$(ls /usr/lib/*/libtcmalloc.so.4 2>/dev/null | head -1)
    [ -n "$preload" ] || die "libtcmalloc.so.4 is not installed (FLX_BENCH_ALLOCATOR=system runs without)" /dev/null
  fi
  env ${preload:+LD_PRELOAD="$preload"} ${FLX_BENCH_HEAPPROFILE:+HEAPPROFILE="$FLX_BENCH_HEAPPROFILE"} \
    "${FLX_BENCH_HARNESS:-$build/tests/inhouse/flx_inhouse_harness}" -settings="$work/inhouse.conf" \
    >"$work/client.log" 2>&1 &
  client_pid=$!
  pids+=($client_pid)

  [ "$inhouse_bare" = 1 ] && return
  # The tagging service pushes its tags once the client holds the flexible-column mapping; the
  # BGP table is fed to its end before the first rate.
  # A heap profile records every allocation: the client starts and takes the feed several times
  # slower then, and is given ten times as long.
  local patience=1
  [ -n "${FLX_BENCH_HEAPPROFILE:-}" ] && patience=10
  for _ in $(seq $((300 * patience))); do
    kill -0 "$client_pid" 2>/dev/null || die "the harness ended" "$work/client.log"
    grep -q "Fetched and initialized .* flexible column mappings" "$work/client.log" && break
    sleep 0.1
  done
  grep -q "Fetched and initialized" "$work/client.log" || die "no flexible-column mapping" "$work/client.log"
  for _ in $(seq 100); do
    inhouse_control 1 state | grep -q '"connections": [1-9]' && break
    sleep 0.1
  done
  inhouse_control 1 "send?what=update&count=$inhouse_tags&criteria=ports" >/dev/null
  for _ in $(seq $((1200 * patience))); do
    grep -q "^fed " "$work/peers.log" && break
    sleep 0.1
  done
  grep -q "^fed " "$work/peers.log" || die "the BGP table was not fed" "$work/peers.log"
  sleep 2
  echo "in-house client: every enricher on; $inhouse_routes routes, $inhouse_geo geo ranges," \
    "$inhouse_tags tags, tagging answers ${inhouse_tag_delay} ms late, -max_big $inhouse_max_big"
  echo "in-house client resident memory with its tables, before the first flow:" \
    "$(( $(awk '/^VmRSS/ { print $2 }' "/proc/$client_pid/status") / 1024 )) MiB"
}

# What the in-house enrichers did (the harness's log and the stand-ins' counts).
report_inhouse() {
  [ "$inhouse_bare" = 1 ] && return
  echo "in-house enrichers:"
  echo "  tagging stand-in (main): $(inhouse_control 1 state | /usr/bin/python3 -c \
    'import json,sys; s=json.load(sys.stdin); print("%d requests, %d answered" % (s["requests"], s["answered"]))' 2>/dev/null || echo "no answer")"
  for pat in "Timed out waiting for TagResponseBatch" "Dropping a batch of" "dnstag.GetTags timed out" \
    "Skipping flow tags"; do
    echo "  \"$pat\": $(grep -c "$pat" "$work/client.log" || true) lines"
  done
}
