#!/bin/sh
# kivo.exe under Wine, started as the Linux program is: the same arguments and environment, its
# exit status, and its end when the starter kills the pid it got. Wine runs a program in the
# process that starts it, so the last step replaces this shell with Wine: a signal sent to this
# pid (SIGKILL included) reaches the Windows process itself, and nothing is left behind.
#   KIVO_EXE=build-win/kivo.exe KIVO_WINE=/usr/lib/wine/wine64 kivo-wine.sh ARG...
# Absolute Linux paths, in the arguments and in KIVO_DIR, are handed over as Wine's drive Z:
# names them (/tmp/a b -> Z:\tmp\a b), the form a Windows program is given by its own shell.
# Runs inside the test namespace, whose Wine server (scripts/run-tests.sh) makes the sockets.
set -u
: "${KIVO_EXE:?names kivo.exe}" "${KIVO_WINE:?names Wine's loader}"

windows() {
  case $1 in
  /*) printf 'Z:%s' "$1" | tr / '\\' ;;
  *) printf '%s' "$1" ;;
  esac
}

n=$#
while [ "$n" -gt 0 ]; do
  set -- "$@" "$(windows "$1")"
  shift
  n=$((n - 1))
done
if [ -n "${KIVO_DIR:-}" ]; then
  KIVO_DIR=$(windows "$KIVO_DIR")
  export KIVO_DIR
fi
export WINEDEBUG=${WINEDEBUG:--all}
. "$(dirname "$0")/wait.sh"
. "$(dirname "$0")/server.sh"
reclaim_port
exec "$KIVO_WINE" "$KIVO_EXE" "$@"
