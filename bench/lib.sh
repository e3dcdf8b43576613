# Shell helpers of the end-to-end benchmarks (sourced by bench/e2e and bench/peers; run by hand).
# Expects $root (the source tree), $build (the build directory) and $work (a scratch directory).

# die MESSAGE [LOG...]: prints the message and the tail of each log, then exits 1.
die() {
  echo "bench: $1" >&2
  shift
  for f in "$@"; do [ -s "$f" ] && tail -n 15 "$f" >&2; done
  exit 1
}

# Builds flxclient, the stand-in and the generator (configuring the build directory first when
# it has none), with FLX_BUILD_JOBS jobs (all cores by default).
build_binaries() {
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/flx-ccache}"
  if [ ! -f "$build/build.ninja" ]; then
    if [ -n "${FLX_BUILD_DIR:-}" ]; then
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$work/build.log" 2>&1 ||
        die "configure failed" "$work/build.log"
    else
      (cd "$root" && cmake --preset default) >"$work/build.log" 2>&1 ||
        die "configure failed" "$work/build.log"
    fi
  fi
  cmake --build "$build" --target flxclient flx_standin flx_flowgen -j "${FLX_BUILD_JOBS:-3}" \
    >>"$work/build.log" 2>&1 || die "build failed" "$work/build.log"
}

# A free UDP port on 127.0.0.1 whose TCP neighbour (a client's health port) is free too.
free_port() {
  /usr/bin/python3 - <<'EOF'
import socket
for _ in range(50):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
    p = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if p < 65535:
            t.bind(("127.0.0.1", p + 1)); print(p); break
    except OSError:
        pass
    finally:
        t.close(); u.close()
EOF
}

# udp_drops PORT: datagrams the kernel dropped at the UDP sockets bound to PORT.
udp_drops() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$2 ~ p"$" { n += $NF } END { print n + 0 }' /proc/net/udp
}

# The pid and the pids of its children (a collector's plugin processes).
family() {
  echo "$1"
  awk -v p="$1" '{ sub(/^.*\) /, ""); if ($2 == p) print FILENAME }' /proc/[0-9]*/stat 2>/dev/null |
    sed 's|/proc/\([0-9]*\)/stat|\1|'
}

# cpu_ticks PID: utime + stime of the process and its children, in clock ticks.
cpu_ticks() {
  local n=0 t
  for p in $(family "$1"); do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    n=$((n + ${t:-0}))
  done
  echo "$n"
}

# own_ticks PID: utime + stime of the process alone, in clock ticks.
own_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# tree_ticks PID...: utime + stime of the processes and all their descendants, in clock ticks.
tree_ticks() {
  local n=0 p t c
  for p in "$@"; do
    t=$(own_ticks "$p")
    n=$((n + ${t:-0}))
    for c in $(awk -v p="$p" '{ sub(/^.*\) /, ""); if ($2 == p) print FILENAME }' \
      /proc/[0-9]*/stat 2>/dev/null | sed 's|/proc/\([0-9]*\)/stat|\1|'); do
      t=$(tree_ticks "$c")
      n=$((n + ${t:-0}))
    done
  done
  echo "$n"
}

# thread_ticks PID: "name ticks" per thread name of the process (threads of one name summed),
# utime + stime in clock ticks.
thread_ticks() {
  for t in /proc/"$1"/task/*; do
    awk '{ n = $0; sub(/^[^(]*\(/, "", n); sub(/\) .*$/, "", n); sub(/^.*\) /, "");
           print n, $12 + $13 }' "$t/stat" 2>/dev/null
  done | awk '{ s[$1] += $2 } END { for (k in s) print k, s[k] }' | sort
}

# thread_delta BEFORE AFTER: the CPU-seconds each thread name took between two thread_ticks
# readings, on one line, busiest first.
thread_delta() {
  awk -v hz="$(getconf CLK_TCK)" 'NR == FNR { b[$1] = $2; next } { d = $2 - b[$1];
    if (d > 0) printf "%d %s=%.2fs\n", d, $1, d / hz }' "$1" "$2" |
    sort -rn | cut -d' ' -f2 | paste -sd' '
}

# peak_rss_kib PID: the peak resident memory (VmHWM) of the process and its children, in KiB.
peak_rss_kib() {
  local n=0 k
  for p in $(family "$1"); do
    k=$(awk '/^VmHWM:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
    n=$((n + ${k:-0}))
  done
  echo "$n"
}

# wait_udp PORT PID [SECONDS]: waits (5 s unless given) until something listens on the UDP
# port; false when the process ended first.
wait_udp() {
  for _ in $(seq $((${3:-5} * 20))); do
    kill -0 "$2" 2>/dev/null || return 1
    ss -Hlun "sport = :$1" 2>/dev/null | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

# free_port_pairs N: an even port on 127.0.0.1 with 2N ports from it free for UDP and TCP (a
# proxy's base port: each child takes a flow port and its health port one above).
free_port_pairs() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
n = 2 * int(sys.argv[1])
def free(kind, p):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(200):
    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); t.bind(("127.0.0.1", 0))
    b = t.getsockname()[1] & ~1
    t.close()
    if b > 1024 and b + n < 65535 and all(
            free(socket.SOCK_DGRAM, b + i) and free(socket.SOCK_STREAM, b + i) for i in range(n)):
        print(b); break
EOF
}

# stop_by_pid_file FILE: stops the flxclient the pid file names (SIGTERM, then SIGKILL after 3 s)
# and removes the file; a pid that is no flxclient is left alone.
stop_by_pid_file() {
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(tr -dc 0-9 <"$f")
  if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q flxclient; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}
