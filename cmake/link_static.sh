#!/bin/sh
# Linker launcher: runs the link command it is given with some shared libraries replaced by
# their static archives.
#
#   link_static.sh "NAME..." -- COMMAND...
#
# NAME is a library name as in -lNAME (a trailing * matches a family, such as absl_*). Every
# argument of COMMAND that names such a library, as a path (DIR/libNAME.so, DIR/libNAME.so.1.2,
# DIR/libNAME-1.2.so) or as -lNAME, is taken out when DIR/libNAME.a exists (for -lNAME, in a
# directory given by -L or in the system's library directory), and the archives go at the end
# of the command in one group, so that their order and the cycles between them do not matter.
# Where no archive exists the shared library stays. A family brings every archive of that
# family in its directory: the shared libraries of a family name their siblings themselves,
# which the link line does not list.
set -eu
names=$1
shift
[ "${1:-}" = "--" ] && shift

libdirs=
archives=
# archive_of DIR NAME: sets `found` to the static archive standing for libNAME in DIR, if any.
archive_of() {
  found=
  # The name as it is, or without a version (libcapnp-0.9.2.so is libcapnp.a).
  base=$2
  [ -f "$1/lib$base.a" ] || base=$(printf '%s' "$2" | sed 's/-[0-9][0-9.]*$//')
  [ -f "$1/lib$base.a" ] || return 0
  for want in $names; do
    # shellcheck disable=SC2254
    case "$base" in
      $want) ;;
      *) continue ;;
    esac
    found="$1/lib$base.a"
    case "$want" in
      *'*')
        for f in "$1"/lib$want.a; do
          [ -f "$f" ] || continue
          case " $archives " in *" $f "*) ;; *) archives="$archives $f" ;; esac
        done
        ;;
    esac
    return 0
  done
}

n=$#
for a do
  found=
  case "$a" in
    -L*) libdirs="$libdirs ${a#-L}" ;;
    */lib*.so | */lib*.so.*)
      file=${a##*/}
      name=${file#lib}
      name=${name%%.so*}
      archive_of "${a%/*}" "$name"
      ;;
    -l*)
      for d in $libdirs /usr/lib/x86_64-linux-gnu /usr/lib /usr/local/lib; do
        archive_of "$d" "${a#-l}"
        [ -n "$found" ] && break
      done
      ;;
  esac
  if [ -n "$found" ]; then
    case " $archives " in *" $found "*) ;; *) archives="$archives $found" ;; esac
  else
    set -- "$@" "$a"
  fi
done
shift "$n"
if [ -z "$archives" ]; then exec "$@"; fi
# shellcheck disable=SC2086
exec "$@" -Wl,--start-group $archives -Wl,--end-group
