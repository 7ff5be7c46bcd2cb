# The Wine server of the suites that start kivo.exe, sourced by them (POSIX sh). They run in a
# prefix of their own (WINEPREFIX), one suite at a time, so that its server can be ended without
# touching the unit tests, which share the main prefix's server. Ending it matters: the server
# makes the programs' sockets, and after a kivo.exe is killed it may keep that program's listening
# socket, and so port 8765, open with nobody accepting.
#   KIVO_WINE names Wine's loader; wineserver sits beside it. Needs wait.sh.
_wineserver="$(dirname "${KIVO_WINE:?names Wine's loader}")/wineserver"

# The pids of the kivo.exe processes of this prefix: Wine names the Windows program first in its
# command line (the programs kivo.exe starts name it later), and its environment carries the prefix.
kivo_pids() {
  for _p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$_p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=${WINEPREFIX:-}" || continue
    { tr '\0' '\n' <"$_p/cmdline"; } 2>/dev/null | head -n 1 | grep -qi 'kivo\.exe$' || continue
    echo "${_p#/proc/}"
  done
}

port_free() { ! ss -ltn 2>/dev/null | grep -q ':8765 '; }
port_held_by_wine() { ss -ltnp 2>/dev/null | grep ':8765 ' | grep -q wineserver; }

# Starts this prefix's server (making the prefix when it is new) and keeps it running, with the
# prefix's services started from here: the services Wine starts with the first program would
# otherwise inherit that program's output pipes, and a test reading them would never see them end.
# A program of the suite before that is still ending starts a server of its own when it finds none
# (Wine does that for any program), and the persistent one then cannot start: that server is ended
# as well, three times at most, and what the last refusal said is shown.
start_wine_server() {
  mkdir -p "$WINEPREFIX" || return 1
  _tries=0
  while :; do
    "$_wineserver" -k 2>/dev/null
    "$_wineserver" -w
    # its output to a file: the server it leaves running would hold a pipe open
    "$_wineserver" -p </dev/null >"$WINEPREFIX/server-start.log" 2>&1 && break
    _tries=$((_tries + 1))
    if [ "$_tries" -ge 3 ]; then
      echo "wineserver -p: $(cat "$WINEPREFIX/server-start.log")" >&2
      return 1
    fi
  done
  "$KIVO_WINE" wineboot -i </dev/null >/dev/null 2>&1
}

# Ends this prefix's server, and with it every socket it kept.
end_wine_server() {
  "$_wineserver" -k 2>/dev/null
  "$_wineserver" -w
}

# When no kivo.exe of this prefix runs and the port is still held by the server, the socket of a
# killed one outlived it: the server is ended, which frees it, and a fresh one started.
reclaim_port() {
  port_held_by_wine || return 0
  [ -z "$(kivo_pids)" ] || return 0
  echo "note: the Wine server kept port 8765 of a killed kivo.exe; it is ended to free it" >&2
  end_wine_server
  wait_until 10 port_free
  start_wine_server
}
