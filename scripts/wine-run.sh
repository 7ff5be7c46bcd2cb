#!/usr/bin/env bash
# Runs a program built for Windows under Wine: "$@" is Wine's loader, the program and its
# arguments. Now and then Wine fails to start a program at all: it ends at once with a failing
# status, having printed nothing. A test program prints before anything else (even a listing of
# its cases does), so such a start is made again, twice at most, and said on standard error; a run
# that printed anything stands as it ran. What the program prints is passed on as it comes, its
# standard error joined to its output.
set -uo pipefail
seen=$(mktemp)
trap 'rm -f "$seen"' EXIT
for try in 1 2 3; do
  "$@" 2>&1 | tee "$seen"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 0 ] || [ -s "$seen" ] || [ "$try" -eq 3 ]; then exit "$rc"; fi
  echo "wine-run: Wine ended ${2:-the program} with status $rc before it printed anything; starting it again" >&2
done
