# Waiting for a condition in the Wine scripts, sourced by them (POSIX sh).
#   wait_until SECONDS COMMAND [ARG...]
# Runs COMMAND until it succeeds (status 0) or SECONDS have passed (status 1); it is asked again a
# moment after each failure, so a condition that holds early costs no more than that moment.
wait_until() {
  _wait_end=$(($(date +%s%N) / 1000000 + $1 * 1000))
  shift
  until "$@"; do
    [ "$(($(date +%s%N) / 1000000))" -lt "$_wait_end" ] || return 1
    sleep 0.05
  done
}
