#!/usr/bin/env bash
# End-to-end forwarding benchmark: the release client against the least any
# forwarder must do (bench_baseline) and against general-purpose tools
# (OpenBSD netcat, socat), all sending one input file to a loopback sink.
#
#   bench/forward.sh [--rounds N] [--mib N | --input FILE]
#
# Defaults: 5 rounds after one warm-up round, 1024 MiB of random bytes. Each
# round runs every program once, in alternating order; the sink runs on CPU 1
# and the program on CPU 0. Each round first waits (a minute at most) for a
# second in which the CPUs were idle. Every run must deliver exactly the
# input's byte count to the sink. Prints a Markdown table of medians.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

rounds=5
mib=1024
input=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    --input) input="$2"; shift 2 ;;
    *) echo "usage: bench/forward.sh [--rounds N] [--mib N | --input FILE]" >&2; exit 2 ;;
  esac
done

build_release client bench_run bench_sink bench_baseline
try_install netcat-openbsd socat
[ -n "$input" ] || input="$(make_input "$mib")"
bytes="$(stat -L -c %s "$input")"

# name|command, with @PORT@ standing for the sink's port.
programs=(
  "client|$build/cmd/client/client --enc none --target-ipv4 127.0.0.1 --port @PORT@"
  "baseline|$build/bench/bench_baseline @PORT@"
)
if command -v nc >/dev/null && nc -h 2>&1 | grep -q '^OpenBSD netcat'; then
  programs+=("netcat -N|nc -N 127.0.0.1 @PORT@")
else
  echo "skipping OpenBSD netcat: not installed (Debian package netcat-openbsd)" >&2
fi
if command -v socat >/dev/null; then
  programs+=("socat -u|socat -u STDIN TCP4:127.0.0.1:@PORT@")
else
  echo "skipping socat: not installed (Debian package socat)" >&2
fi

cpu_prog=() cpu_sink=()
if [ "$(nproc)" -ge 2 ]; then
  cpu_prog=(taskset -c 0) cpu_sink=(taskset -c 1)
fi

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -z "$sink_pid" ] || kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

conditions="$(run_conditions)"
connections=$(((rounds + 1) * ${#programs[@]}))
"${cpu_sink[@]}" "$build/bench/bench_sink" "$connections" >"$work/sink.out" &
sink_pid=$!

# wait_lines N: waits (at most 2 minutes) until the sink has printed N lines.
wait_lines() {
  local i
  for ((i = 0; i < 2400; i++)); do
    [ "$(wc -l <"$work/sink.out")" -ge "$1" ] && return 0
    kill -0 "$sink_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the sink stopped answering" >&2
  exit 1
}
wait_lines 1
port="$(head -1 "$work/sink.out")"

served=0
# run_one INDEX RESULT_FILE: one run of programs[INDEX], checked.
run_one() {
  local name="${programs[$1]%%|*}" cmd="${programs[$1]#*|}"
  local -a argv
  read -r -a argv <<<"${cmd//@PORT@/$port}"
  "${cpu_prog[@]}" "$build/bench/bench_run" "$2" "${argv[@]}" <"$input" >/dev/null 2>"$work/stderr"
  served=$((served + 1))
  wait_lines $((served + 1))
  local got status
  got="$(sed -n "$((served + 1))p" "$work/sink.out")"
  status="$(tail -1 "$2" | field status /dev/stdin)"
  if [ "$status" != 0 ] || [ -s "$work/stderr" ] || [ "$got" != "$bytes" ]; then
    echo "$name: exit status $status, sink received $got of $bytes bytes" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
}

echo "input: $input ($bytes bytes); $rounds rounds after a warm-up" >&2
for i in "${!programs[@]}"; do run_one "$i" "$work/warmup"; done
for ((r = 1; r <= rounds; r++)); do
  wait_for_quiet || echo "round $r starts on a busy machine" >&2
  order=("${!programs[@]}")
  # Every other round runs the programs in reverse, so no program always
  # follows the same one.
  if ((r % 2 == 0)); then
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do run_one "$i" "$work/$i.res"; done
  else
    for i in "${order[@]}"; do run_one "$i" "$work/$i.res"; done
  fi
  echo "round $r of $rounds done" >&2
done

client_wall="$(field wall_ns "$work/0.res" | median)"
echo
echo "Forwarding $((bytes / 1048576)) MiB from a file to a loopback sink;" \
  "medians of $rounds runs each, program on CPU 0, sink on CPU 1."
while IFS= read -r line; do echo "    $line"; done <<<"$conditions"
echo "    rounds started without a quiet second first: $busy_rounds of $rounds"
echo
echo "| program | wall time (s) | MB/s | peak RSS (MiB) | client time / program time |"
echo "|---|---:|---:|---:|---:|"
for i in "${!programs[@]}"; do
  name="${programs[$i]%%|*}"
  wall="$(field wall_ns "$work/$i.res" | median)"
  rss="$(field maxrss_kib "$work/$i.res" | median)"
  awk -v n="$name" -v w="$wall" -v r="$rss" -v b="$bytes" -v c="$client_wall" 'BEGIN {
    printf "| %s | %.3f | %.0f | %.2f | %.2f |\n", n, w / 1e9, b / 1e6 / (w / 1e9), r / 1024, c / w }'
done
echo
echo "Every run delivered exactly $bytes bytes to the sink. Wall times of the runs, in seconds:"
echo
for i in "${!programs[@]}"; do
  echo "- ${programs[$i]%%|*}: $(field wall_ns "$work/$i.res" | awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 / 1e9 }')"
done
