#!/usr/bin/env bash
# Demo benchmark: input piped at once into the release client's
# --demo-pipeline, standard output to /dev/null, against demo_floor, which
# formats every 16-byte piece the same way on one thread and writes each line
# with one write.
#
#   bench/demo.sh [--rounds N] [--mib N | --input FILE]
#
# Defaults: 5 rounds after one warm-up round, 16 MiB of random bytes. First
# one run of each writes its output to a file, and demo_floor --check
# verifies it against the input byte for byte. The timed runs count the
# demo's lines by its write calls (one per line). Each round first waits (a
# minute at most) for a second in which the CPUs were idle. Prints a Markdown
# table.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

rounds=5
mib=16
input=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    --input) input="$2"; shift 2 ;;
    *) echo "usage: bench/demo.sh [--rounds N] [--mib N | --input FILE]" >&2; exit 2 ;;
  esac
done

build_release client bench_run demo_floor
[ -n "$input" ] || input="$(make_input "$mib")"
bytes="$(stat -L -c %s "$input")"
client="$build/cmd/client/client"
floor="$build/bench/demo_floor"
# The demo's fixed pause between its two release lines.
pause_ns=2000000000
# Write calls besides the chunk lines: the end-of-stream and release lines.
closing_writes=3

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
conditions="$(run_conditions)"

# run NAME RESULT_FILE OUTPUT: one run with the input piped in.
run() {
  local -a argv=("$floor")
  [ "$1" = demo ] && argv=("$client" --demo-pipeline)
  # Through a pipe, as a user would pipe input in; a file as standard input
  # would hand the reads more at once than a pipe holds.
  # shellcheck disable=SC2002
  cat "$input" | "$build/bench/bench_run" "$2" "${argv[@]}" >"$3" 2>"$work/stderr"
  local status
  status="$(tail -1 "$2" | field status /dev/stdin)"
  if [ "$status" != 0 ] || [ -s "$work/stderr" ]; then
    echo "$1: exit status $status" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
}

echo "input: $input ($bytes bytes); $rounds rounds after a warm-up" >&2
for name in demo floor; do
  run "$name" "$work/check.res" "$work/out"
  lines="$("$floor" --check "$input" <"$work/out" | field lines /dev/stdin)"
  writes="$(tail -1 "$work/check.res" | field syscw /dev/stdin)"
  if [ "$writes" -ne $((lines + closing_writes)) ]; then
    echo "$name: $writes write calls for $lines lines; not one write per line" >&2
    exit 1
  fi
  echo "$name: output verified against the input ($lines chunk lines)" >&2
done
rm -f "$work/out"

run demo "$work/warmup" /dev/null
run floor "$work/warmup" /dev/null
for ((r = 1; r <= rounds; r++)); do
  wait_for_quiet || echo "round $r starts on a busy machine" >&2
  if ((r % 2)); then
    run demo "$work/demo.res" /dev/null
    run floor "$work/floor.res" /dev/null
  else
    run floor "$work/floor.res" /dev/null
    run demo "$work/demo.res" /dev/null
  fi
  echo "round $r of $rounds done" >&2
done

demo_wall="$(field wall_ns "$work/demo.res" | median)"
floor_wall="$(field wall_ns "$work/floor.res" | median)"
demo_lines="$(field syscw "$work/demo.res" | awk -v c="$closing_writes" '{ print $1 - c }' | median)"
min_per_line="$(field syscw "$work/demo.res" |
  awk -v c="$closing_writes" -v b="$bytes" '{ v = b / ($1 - c); if (NR == 1 || v < m) m = v } END { print m }')"
demo_rss="$(field maxrss_kib "$work/demo.res" | median)"
floor_rss="$(field maxrss_kib "$work/floor.res" | median)"

echo
echo "$((bytes / 1048576)) MiB piped into the demo, standard output to /dev/null;" \
  "medians of $rounds runs each."
while IFS= read -r line; do echo "    $line"; done <<<"$conditions"
echo "    rounds started without a quiet second first: $busy_rounds of $rounds"
echo
echo "| program | time (s) | chunk lines | bytes per line | peak RSS (MiB) | demo time / floor time |"
echo "|---|---:|---:|---:|---:|---:|"
awk -v w="$demo_wall" -v p="$pause_ns" -v l="$demo_lines" -v b="$bytes" -v r="$demo_rss" -v f="$floor_wall" 'BEGIN {
  printf "| client --demo-pipeline, less the 2 s pause | %.3f | %d | %.2f | %.2f | %.2f |\n",
    (w - p) / 1e9, l, b / l, r / 1024, (w - p) / f }'
awk -v w="$floor_wall" -v b="$bytes" -v r="$floor_rss" 'BEGIN {
  l = int((b + 15) / 16)
  printf "| demo_floor | %.3f | %d | %.2f | %.2f | |\n", w / 1e9, l, b / l, r / 1024 }'
echo
echo "Fewest bytes per line in any demo run: $min_per_line."
echo "Both outputs were verified against the input byte for byte. Times of the runs, in seconds:"
echo
field wall_ns "$work/demo.res" | awk -v p="$pause_ns" '{ printf "%s%.3f", (NR > 1 ? " " : "- demo, less the pause: "), ($1 - p) / 1e9 } END { print "" }'
field wall_ns "$work/floor.res" | awk '{ printf "%s%.3f", (NR > 1 ? " " : "- demo_floor: "), $1 / 1e9 } END { print "" }'
