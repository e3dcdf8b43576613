#!/usr/bin/env bash
# `cmake --install` of a built tree into a temporary prefix, and into a staging directory
# (DESTDIR, as packages are made): flxclient, and nothing else, lands in the prefix's bin, and
# the installed program runs there.
set -u
cmake=${1:?usage: install_test.sh CMAKE BUILD_DIR}
build=${2:?usage: install_test.sh CMAKE BUILD_DIR}
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ -x "$build/cmd/flxclient/flxclient" ] || { echo "FAIL: $build holds no built flxclient"; exit 1; }

# One install and its check: the prefix as given, where the files are expected to land.
check() {  # what root bin
  local what=$1 root=$2 bin=$3 files
  files=$(cd "$root" && find . ! -type d | sort)
  [ "$files" = "./${bin#"$root"/}" ] || fail "$what: installed '$files', not only ${bin#"$root"/}"
  [ -x "$bin" ] || { fail "$what: $bin is not an executable file"; return; }
  local banner rc
  banner=$("$bin" -v 2>&1)
  rc=$?
  [ $rc -eq 0 ] || fail "$what: $bin -v: exit $rc"
  case $banner in FLXAgent:*) ;; *) fail "$what: $bin -v printed '$banner'" ;; esac
}

out=$("$cmake" --install "$build" --prefix "$t/prefix" 2>&1) || fail "install --prefix: $out"
check "--prefix" "$t/prefix" "$t/prefix/bin/flxclient"

out=$(DESTDIR="$t/stage" "$cmake" --install "$build" --prefix /usr 2>&1) ||
  fail "install with DESTDIR: $out"
check "DESTDIR with --prefix /usr" "$t/stage" "$t/stage/usr/bin/flxclient"

[ $failures -eq 0 ] && echo "install checks passed"
exit $((failures > 0))
