#!/usr/bin/env bash
# Runs scripts/check-format and scripts/format-tree on a small copy of a tree: one file formatted
# as .clang-format says and one not. The check must fail naming only the second, format-tree must
# fix it without touching the first, and the check must then pass.
set -u
root=${1:?usage: check_format_test.sh REPO_ROOT}
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$t/src/m" "$t/tests/m" "$t/docs"
cp "$root/.clang-format" "$t/"
printf 'int Good(int a) { return a + 1; }\n' >"$t/src/m/good.cpp"
printf 'int  Bad( int a ){return a+1;}\n' >"$t/tests/m/bad.h"
printf 'int  NotCpp( int a ){return a+1;}\n' >"$t/docs/notes.txt"
cp "$t/src/m/good.cpp" "$t/good.orig"

out=$("$root/scripts/check-format" "$t" 2>/dev/null)
rc=$?
[ $rc -eq 1 ] || fail "unformatted tree: exit $rc, not 1"
[ "$out" = "tests/m/bad.h" ] || fail "unformatted tree: listed '$out', not only tests/m/bad.h"

"$root/scripts/format-tree" "$t" || fail "format-tree: exit $?"
cmp -s "$t/src/m/good.cpp" "$t/good.orig" || fail "format-tree changed a formatted file"
grep -q 'int  NotCpp' "$t/docs/notes.txt" || fail "format-tree changed a file that is not C++"
out=$("$root/scripts/check-format" "$t" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "formatted tree: exit $rc: $out"

[ $failures -eq 0 ] && echo "check_format_test: all passed"
exit $((failures > 0))
