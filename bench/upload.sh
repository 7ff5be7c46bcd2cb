#!/usr/bin/env bash
# Upload speed of one large file the way the page sends it ("/api/init", 8 MiB chunks to
# "/api/chunk" six at a time on kept-alive connections, "/api/done"), side by side in one run with
# nginx's WebDAV module receiving the very same chunk PUTs into files on the same disk. Also dd's
# page-cache write rate for scale, and Kivo's peak memory. With KIVO_BASE set to other builds' kivo
# binaries (separated by spaces), each takes its turn in every round too (a before-and-after in one
# run). Runs in a private network namespace: everything stays on lo.
#   bash bench/upload.sh [build-dir] [size-MiB] [rounds]
# build-dir must hold kivo and upclient (cmake --build build --target kivo upclient).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
rounds=${3:-3}
export LC_ALL=C

. bench/lib.sh
if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  need_tools curl nginx timeout
  nginx -V 2>&1 | grep -q -- --with-http_dav_module || { echo "bench: this nginx has no WebDAV module" >&2; exit 2; }
  need_built "$build" kivo upclient
  need_programs KIVO_BASE ${KIVO_BASE:-}
  need_whole size-MiB "$mib" 8 4096
  need_whole rounds "$rounds" 1
fi
enter_netns "$0" "$build" "$mib" "$rounds"

chunk=$((8 * 1024 * 1024))
size=$((mib * 1024 * 1024))
work_folder 'stop_nginx "$work";'

# Both servers write next to each other in $work, on one disk; nginx's workers run as another user.
mkdir -p "$work/data" "$work/www/up" "$work/ng" "$work/ngbody"
chmod 755 "$work"
chmod 777 "$work/www/up" "$work/ngbody"
head -c "$size" /dev/urandom > "$work/src.bin"
cat "$work/src.bin" > /dev/null  # the client reads it from the page cache

# nginx gets the same 1 MiB copy buffer that Kivo uses per chunk.
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/ngbody; proxy_temp_path $work/ng; fastcgi_temp_path $work/ng;
  uwsgi_temp_path $work/ng; scgi_temp_path $work/ng;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  server {
    listen 127.0.0.1:8780;
    root $work/www;
    location /up/ { dav_methods PUT; create_full_put_path on; dav_access user:rw group:rw all:r; }
  }
}
CONF
nginx -c "$work/nginx.conf"

now() { date +%s.%N; }
rate() { awk -v s="$size" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", s / (b - a) / 1e6 }'; }
# Dropping a written file before its pages reach the disk leaves the next round a clean page cache.
settle() { rm -rf "$@"; sync; }
# Seconds are taken by the clients themselves (curl's request time, upclient's own clock): starting
# a curl process costs tens of milliseconds, which the page's requests on an open connection do not.
secs_of_curl() { awk '/^time / { print $2 }' "$1"; }

# MB/s of init, every chunk and done of a fresh start of the program $1, checked byte for byte
# against the source afterwards; its peak memory (VmHWM, KiB) goes to $work/hwm
kivo_round() {
  local ti tc td id name api="http://127.0.0.1:8765/api"
  start_kivo "$1" "$work/data"
  key=$kivo_key
  curl -sf --max-time 60 -w '\ntime %{time_total}\n' -X POST "$api/init?k=$key&name=big.bin&size=$size" >"$work/init" ||
    { echo "bench: /api/init failed" >&2; return 1; }
  id=$(sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p' "$work/init")
  ti=$(secs_of_curl "$work/init")
  tc=$(timeout 300 "$build/upclient" 127.0.0.1 8765 "$work/src.bin" "$chunk" 6 "/api/chunk?k=$key&id=$id&off={off}" |
    awk '{ print $2 }') || return 1
  curl -sf --max-time 60 -w '\ntime %{time_total}\n' -X POST "$api/done?id=$id&k=$key" >"$work/done" ||
    { echo "bench: /api/done failed" >&2; return 1; }
  name=$(sed -n 's/.*"name":"\([^"]*\)".*/\1/p' "$work/done")
  td=$(secs_of_curl "$work/done")
  proc_status "$kivo_pid" VmHWM > "$work/hwm"
  stop_kivo
  [ -n "$name" ] && [ -n "$tc" ] || { echo "bench: the upload failed" >&2; return 1; }
  cmp -s "$work/src.bin" "$work/data/$name" || { echo "bench: kivo saved $name, not the bytes sent" >&2; return 1; }
  settle "$work/data/$name"
  rate 0 "$(awk -v a="$ti" -v b="$tc" -v c="$td" 'BEGIN { print a + b + c }')"
}

# MB/s of the same chunk PUTs, each stored by nginx as a file of its own
nginx_round() {
  local tc dir="$work/www/up/r$1"
  tc=$(timeout 300 "$build/upclient" 127.0.0.1 8780 "$work/src.bin" "$chunk" 6 "/up/r$1/{off}" | awk '{ print $2 }') ||
    return 1
  for ((off = 0; off < size; off += chunk)); do cat "$dir/$off"; done | cmp -s - "$work/src.bin" ||
    { echo "bench: nginx stored other bytes than were sent" >&2; return 1; }
  settle "$dir"
  rate 0 "$tc"
}

# Writes size bytes of zeros with dd at offset 0 of one file, or with six dd at once into one
# preallocated file (as Kivo's chunks land) or into six files (as nginx's do).
dd_part() { dd if=/dev/zero of="$1" bs=8M iflag=count_bytes oflag=seek_bytes seek="$2" count="$3" conv=notrunc status=none; }
dd_round() {
  local t0 t1 w from part=$(( (size / chunk + 5) / 6 * chunk ))
  [ "$1" = six-in-one ] && fallocate -l "$size" "$work/dd.bin"
  t0=$(now)
  if [ "$1" = one ]; then
    dd_part "$work/dd.bin" 0 "$size"
  else
    for w in 0 1 2 3 4 5; do
      from=$((w * part))
      [ "$from" -lt "$size" ] || break
      if [ "$1" = six-in-one ]; then
        dd_part "$work/dd.bin" "$from" "$(( size - from < part ? size - from : part ))" &
      else
        dd_part "$work/dd.bin.$w" 0 "$(( size - from < part ? size - from : part ))" &
      fi
    done
    wait
  fi
  t1=$(now)
  settle "$work"/dd.bin*
  rate "$t0" "$t1"
}

# Memory that was just freed can be slow to fill again on a virtual machine whose host takes free
# pages back; writing and dropping a file of the same size first makes every measurement meet the
# same, warm page cache.
warm() { dd_part "$work/warm.bin" 0 "$size"; settle "$work/warm.bin"; }

sync
bins=("$build/kivo")
for b in ${KIVO_BASE:-}; do bins+=("$b"); done
declare -A ks mem
ns=() d1=() d6=() d6f=()
for r in $(seq "$rounds"); do
  # take turns at going first, so that none always meets another's leftovers
  order=(nginx "${bins[@]}")
  [ $((r % 2)) = 1 ] && order=("${bins[@]}" nginx)
  for who in "${order[@]}"; do
    warm
    if [ "$who" = nginx ]; then
      v=$(nginx_round "$r") || exit 1
      ns+=("$v")
    else
      v=$(kivo_round "$who") || exit 1
      ks[$who]+="$v " mem[$who]+="$(cat "$work/hwm") "
    fi
  done
  warm; d1+=("$(dd_round one)")
  warm; d6+=("$(dd_round six-in-one)")
  warm; d6f+=("$(dd_round six-files)")
done

n=$(echo "${ns[*]}" | median)
echo "upload of $mib MiB in 8 MiB chunks, six at a time, over loopback; $rounds rounds (min / median / max)"
row() { printf '%-52s %22s   %s\n' "$1" "$2" "${3:-}"; }
row "what" "MB/s"
row "nginx: WebDAV PUT of the same chunks" "$(echo "${ns[*]}" | mmm)"
for b in "${bins[@]}"; do
  k=$(echo "${ks[$b]}" | median)
  row "kivo $b: init, chunk PUTs, done" "$(echo "${ks[$b]}" | mmm)" \
    "ratio to nginx (medians) $(awk -v k="$k" -v n="$n" 'BEGIN { printf "%.2f", k / n }')"
done
row "dd to the page cache, one writer" "$(echo "${d1[*]}" | mmm)"
row "dd, six writers into one preallocated file" "$(echo "${d6[*]}" | mmm)"
row "dd, six writers into six files" "$(echo "${d6f[*]}" | mmm)"
for b in "${bins[@]}"; do
  printf 'kivo %s peak memory (VmHWM, KiB) after an upload: %s\n' "$b" "$(echo "${mem[$b]}" | mmm)"
done
