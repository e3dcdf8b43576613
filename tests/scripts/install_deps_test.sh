#!/usr/bin/env bash
# Runs the real scripts/install-deps against stand-ins of dpkg-query, apt-get, sudo and
# debconf-set-selections on PATH, as on machines in three states: dpkg has never heard of any
# package (a fresh machine), dpkg knows what the stand-in apt-get installed (a second run), and
# apt-get fails. Each case checks the exit code and that the script said what happened.
set -u
root=${1:?usage: install_deps_test.sh REPO_ROOT}
script="$root/scripts/install-deps"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/bin"

cat >"$t/bin/dpkg-query" <<'S'
#!/usr/bin/env bash
# Like dpkg-query -W on a machine that knows only the packages in $STATE: exit 1 when any
# named package is unknown.
rc=0
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  if grep -qx "$a" "$STATE"; then echo "$a install ok installed"
  else echo "dpkg-query: no packages found matching $a" >&2; rc=1; fi
done
exit $rc
S
cat >"$t/bin/apt-get" <<'S'
#!/usr/bin/env bash
echo "$*" >>"$APT_LOG"
case " $* " in *" install "*) ;; *) exit 0 ;; esac
if [ -n "${APT_FAIL:-}" ]; then echo "E: Unable to locate package" >&2; exit 100; fi
for a in "$@"; do case "$a" in -*|install) ;; *) echo "$a" >>"$STATE" ;; esac; done
exit 0
S
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$t/bin/sudo"
printf '#!/usr/bin/env bash\ncat >/dev/null\n' >"$t/bin/debconf-set-selections"
chmod +x "$t/bin/"*

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() {  # runs install-deps with the stand-ins; sets out and rc
  out=$(STATE="$t/installed" APT_LOG="$t/apt.log" PATH="$t/bin:$PATH" timeout 60 bash "$script" 2>&1)
  rc=$?
}

# 1. A fresh machine: dpkg knows no package. The script must install and exit 0.
: >"$t/installed"; : >"$t/apt.log"
run
[ $rc -eq 0 ] || fail "fresh machine: exit $rc: $(echo "$out" | tail -n 3)"
grep -q "^update" "$t/apt.log" || fail "fresh machine: no apt-get update"
grep -q "install" "$t/apt.log" || fail "fresh machine: nothing installed"
echo "$out" | grep -q "install-deps: installing" || fail "fresh machine: did not say what it installs"

# 2. A second run: everything the first run installed is known; nothing more to install.
: >"$t/apt.log"
run
[ $rc -eq 0 ] || fail "second run: exit $rc: $(echo "$out" | tail -n 3)"
if [ -s "$t/apt.log" ]; then
  fail "second run called apt-get again (a checked package is never installed?): $(head -c 300 "$t/apt.log")"
fi
echo "$out" | grep -q "all .*packages present" || fail "second run: did not say everything is present: $out"

# 3. Only some packages known: the rest are installed.
head -n 5 "$t/installed" >"$t/some"; mv "$t/some" "$t/installed"; : >"$t/apt.log"
run
[ $rc -eq 0 ] || fail "partly installed: exit $rc"
grep -q "install" "$t/apt.log" || fail "partly installed: nothing installed"

# 4. apt-get fails: a non-zero exit and a line that says what failed.
: >"$t/installed"; : >"$t/apt.log"
out=$(APT_FAIL=1 STATE="$t/installed" APT_LOG="$t/apt.log" PATH="$t/bin:$PATH" timeout 60 bash "$script" 2>&1)
rc=$?
[ $rc -ne 0 ] || fail "apt-get failing: exit 0"
echo "$out" | grep -q "FAILED" || fail "apt-get failing: no word of what failed: $(echo "$out" | tail -n 2)"

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "install-deps: fresh machine, second run, partial install and apt-get failure all as expected"
