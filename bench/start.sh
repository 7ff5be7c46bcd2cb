#!/usr/bin/env bash
# Headless start: the time from starting the program to its first answer on "/ping", and its
# resident memory (VmRSS) one second later, idle. Ten starts on one data folder (the second and
# later find their key and records, as every start after the first does). Given a second build
# folder (for example one built from an older commit), runs both alternately in the same run.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/start.sh [build-dir] [other-build-dir] [starts]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-}
starts=${3:-10}
export LC_ALL=C

. bench/lib.sh
need_built "$build" kivo startprobe
[ -z "$other" ] || need_built "$other" kivo
need_whole starts "$starts" 1 50
enter_netns "$0" "$build" "$other" "$starts"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
probe=$build/startprobe
builds=("$build")
[ -n "$other" ] && builds+=("$other")

declare -A ms rss
for b in "${builds[@]}"; do
  mkdir -p "$work/$(basename "$(realpath "$b")")-$(echo "$b" | md5sum | cut -c1-6)"
done
dataFor() { echo "$work/$(basename "$(realpath "$1")")-$(echo "$1" | md5sum | cut -c1-6)"; }
for b in "${builds[@]}"; do
  # a first start makes the key and the records; it is not counted
  KIVO_DIR=$(dataFor "$b") XDG_DATA_HOME=$work/xdg BROWSER=true "$probe" 8765 100 "$b/kivo" >/dev/null 2>&1
done
for i in $(seq "$starts"); do
  for b in "${builds[@]}"; do
    out=$(KIVO_DIR=$(dataFor "$b") XDG_DATA_HOME=$work/xdg BROWSER=true "$probe" 8765 1000 "$b/kivo" 2>/dev/null | tail -1)
    ms[$b]+="${out% *} "
    rss[$b]+="${out#* } "
  done
done

echo "headless start, $starts starts each (min / median / max)"
printf '%-40s %28s %34s\n' "build" "start to /ping (ms)" "idle RSS 1 s later (KiB)"
for b in "${builds[@]}"; do
  printf '%-40s %28s %34s\n' "$b" "$(mmm <<<"${ms[$b]}")" "$(mmm <<<"${rss[$b]}")"
done
echo "goals: start under 50 ms (median), idle RSS under 12 MiB (12288 KiB)"
