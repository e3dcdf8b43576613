#!/usr/bin/env bash
# Runs scripts/check-layers on the tree as it is (it must pass) and on copies of src/ with one
# fault each: an include of a module the README does not name, a link of one, a module whose
# README lost its "Depends on" line, a circle between two modules that each declare the other, and
# a new module without a README. Each fault must fail the
# check with a line that names the file and the module.
set -u
root=${1:?usage: check_layers_test.sh REPO_ROOT}
check="$root/scripts/check-layers"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$("$check" "$root" 2>&1)
[ $? -eq 0 ] || fail "the tree itself: $out"

fresh() {  # a copy of src/
  rm -rf "$t/repo"
  mkdir -p "$t/repo"
  cp -r "$root/src" "$t/repo/"
}
expect_fail() {  # what, text the output must hold
  out=$("$check" "$t/repo" 2>&1)
  local rc=$?
  [ $rc -eq 1 ] || { fail "$1: exit $rc, not 1: $(echo "$out" | tail -n 2)"; return; }
  echo "$out" | grep -qF -- "$2" || fail "$1: no line with '$2': $out"
}

fresh
out=$("$check" "$t/repo" 2>&1)
[ $? -eq 0 ] || fail "the copy: $out"

# netflow depends on runtime only: an include of the record module is not named.
fresh
printf '#include "record/flx.h"\n' >>"$t/repo/src/netflow/read.h"
expect_fail "undeclared include" 'src/netflow/read.h:'
expect_fail "undeclared include" '"record/flx.h" (module record)'

# An include that names a file beside the including one is its own, whatever its directory.
fresh
mkdir -p "$t/repo/src/netflow/record"
: >"$t/repo/src/netflow/record/local.h"
printf '#include "record/local.h"\n' >>"$t/repo/src/netflow/read.cpp"
out=$("$check" "$t/repo" 2>&1)
[ $? -eq 0 ] || fail "a file beside the including one taken for a module: $out"

# A link of a module the README does not name.
fresh
printf 'target_link_libraries(flx_gob PRIVATE flx_metrics)\n' >>"$t/repo/src/gob/CMakeLists.txt"
expect_fail "undeclared link" 'links flx_metrics (module metrics)'

# A module whose README says nothing of what it depends on.
fresh
sed -i '/^Depends on/d' "$t/repo/src/gob/README.md"
expect_fail "no dependency line" 'src/gob/README.md: no "Depends on" line'

# A circle, every step declared: metrics -> flow while flow -> metrics.
fresh
printf '#include "flow/adaptor.h"\n' >>"$t/repo/src/metrics/registry.h"
sed -i 's/^Depends on: `runtime`,/Depends on: `runtime`, flow,/' "$t/repo/src/metrics/README.md"
expect_fail "circle" 'circle(s) between modules'

# A new module without a README.
fresh
mkdir -p "$t/repo/src/newmod"
printf 'flx_module(newmod SOURCES a.cpp DEPS flx_runtime)\n' >"$t/repo/src/newmod/CMakeLists.txt"
expect_fail "no README" 'src/newmod/README.md: missing'

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-layers: the tree passes; undeclared include and link, a circle, missing line and README fail"
