#!/usr/bin/env bash
# Demo benchmark: input piped at once into the release client's
# --demo-pipeline against demo_floor, which formats every 16-byte piece the
# same way on one thread and writes each line with one write; standard output
# once to /dev/null and once to a pipe read by cat.
#
#   bench/demo.sh [--rounds N] [--mib N | --input FILE] [--other CLIENT] [--busy]
#
# Defaults: 5 rounds after one warm-up round, 16 MiB of random bytes.
# --other adds another build of the client (an older commit's, say), run in
# the same rounds, so that the two compare under the same load. --busy adds,
# in every round, the same runs again with one busy loop per core (at the
# user's priority) running from before the first of them to after the last,
# as on a machine that builds something beside the demo. First one run of
# each program writes its output to a file, and demo_floor --check verifies
# it against the input byte for byte. The timed runs count the demo's lines
# by its write calls (one per line). Each round first waits (a minute at
# most) for a second in which the CPUs were idle. Runs are unpinned, as a
# user runs the client. Prints a Markdown table of medians: wall time, CPU
# time (user and system, all threads), voluntary context switches (one for
# each time a thread slept waiting for the other or for I/O) and involuntary
# ones (a thread that could run taken off its core for another).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

rounds=5
mib=16
input=""
other=""
busy=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    --input) input="$2"; shift 2 ;;
    --other) other="$(realpath "$2")"; shift 2 ;;
    --busy) busy=1; shift ;;
    *)
      echo "usage: bench/demo.sh [--rounds N] [--mib N | --input FILE] [--other CLIENT] [--busy]" >&2
      exit 2
      ;;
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
trap 'stop_busy_loops; rm -rf "$work"' EXIT
conditions="$(run_conditions)"

programs=(demo floor)
[ -z "$other" ] || programs+=(other)
outputs=(null pipe)
loads=(quiet)
[ "$busy" = 0 ] || loads+=(busy)

# run NAME RESULT_FILE OUTPUT: one run with the input piped in; OUTPUT is a
# file, or "pipe" for a pipe read by cat.
run() {
  local -a argv=("$floor")
  [ "$1" = demo ] && argv=("$client" --demo-pipeline)
  [ "$1" = other ] && argv=("$other" --demo-pipeline)
  # Through a pipe, as a user would pipe input in; a file as standard input
  # would hand the reads more at once than a pipe holds.
  # shellcheck disable=SC2002
  if [ "$3" = pipe ]; then
    cat "$input" | "$build/bench/bench_run" "$2" "${argv[@]}" 2>"$work/stderr" | cat >/dev/null
  else
    cat "$input" | "$build/bench/bench_run" "$2" "${argv[@]}" >"$3" 2>"$work/stderr"
  fi
  local status
  status="$(tail -1 "$2" | field status /dev/stdin)"
  if [ "$status" != 0 ] || [ -s "$work/stderr" ]; then
    echo "$1: exit status $status" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
}

echo "input: $input ($bytes bytes); $rounds rounds after a warm-up" >&2
for name in "${programs[@]}"; do
  rm -f "$work/check.res"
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

# round N: every program with every output under every load; the warm-up
# round is round 0 and keeps no results.
round() {
  local load out name res dest
  for load in "${loads[@]}"; do
    [ "$load" = quiet ] || start_busy_loops
    for out in "${outputs[@]}"; do
      # Every other round in the reverse order, so that no program always
      # runs right after the same other one.
      order=("${programs[@]}")
      (($1 % 2)) || mapfile -t order < <(printf '%s\n' "${programs[@]}" | tac)
      for name in "${order[@]}"; do
        res="$work/$name.$out.$load.res"
        [ "$1" -gt 0 ] || res="$work/warmup"
        dest=/dev/null
        [ "$out" = null ] || dest=pipe
        run "$name" "$res" "$dest"
      done
    done
    stop_busy_loops
  done
}

round 0
for ((r = 1; r <= rounds; r++)); do
  wait_for_quiet || echo "round $r starts on a busy machine" >&2
  round "$r"
  echo "round $r of $rounds done" >&2
done

# The medians of one program in one cell (NAME.OUTPUT.LOAD): wall time
# less the pause, CPU time, voluntary and involuntary context switches,
# chunk lines, peak RSS in KiB.
medians() {
  local pause=0 f="$work/$1.res"
  [ "${1%%.*}" = floor ] || pause=$pause_ns
  echo "$(field wall_ns "$f" | awk -v p="$pause" '{ print $1 - p }' | median)" \
    "$(field cpu_ns "$f" | median)" \
    "$(field nvcsw "$f" | median)" \
    "$(field nivcsw "$f" | median)" \
    "$(field syscw "$f" | awk -v c="$closing_writes" '{ print $1 - c }' | median)" \
    "$(field maxrss_kib "$f" | median)"
}
# Without --other there are no other.*.res, and cat's failure must not end the script.
min_per_line="$({ cat "$work"/demo.*.res; cat "$work"/other.*.res 2>/dev/null || true; } |
  field syscw /dev/stdin |
  awk -v c="$closing_writes" -v b="$bytes" '{ v = b / ($1 - c); if (NR == 1 || v < m) m = v } END { print m }')"

echo
busy_note=""
[ "$busy" = 0 ] || busy_note=" \"busy\": one busy loop per core ($(nproc)) beside the runs."
echo "$((bytes / 1048576)) MiB piped into the demo, unpinned; medians of $rounds runs each," \
  "all cells interleaved in every round; the demo's times less its 2 s pause.$busy_note"
while IFS= read -r line; do echo "    $line"; done <<<"$conditions"
echo "    rounds started without a quiet second first: $busy_rounds of $rounds"
echo
echo "| standard output | load | program | wall time (s) | CPU time (s) | voluntary context switches | involuntary context switches | chunk lines | bytes per line | peak RSS (MiB) | wall / floor | CPU / floor |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for out in "${outputs[@]}"; do
  out_label=/dev/null
  [ "$out" = null ] || out_label="a pipe read by cat"
  for load in "${loads[@]}"; do
    read -r floor_wall floor_cpu _ <<<"$(medians "floor.$out.$load")"
    for name in "${programs[@]}"; do
      label="client --demo-pipeline"
      [ "$name" = other ] && label="$other --demo-pipeline"
      [ "$name" = floor ] && label="demo_floor"
      read -r wall cpu cs ics lines rss <<<"$(medians "$name.$out.$load")"
      awk -v o="$out_label" -v ld="$load" -v n="$label" -v w="$wall" -v c="$cpu" -v cs="$cs" \
        -v ics="$ics" -v l="$lines" -v b="$bytes" -v r="$rss" -v fw="$floor_wall" -v fc="$floor_cpu" 'BEGIN {
        printf "| %s | %s | %s | %.3f | %.3f | %d | %d | %d | %.2f | %.2f | %.2f | %.2f |\n",
          o, ld, n, w / 1e9, c / 1e9, cs, ics, l, b / l, r / 1024, w / fw, c / fc }'
    done
  done
done
echo
echo "Fewest bytes per line in any demo run: $min_per_line."
echo "All outputs were verified against the input byte for byte. Times of the runs, in seconds (wall, CPU):"
echo
for out in "${outputs[@]}"; do
  for load in "${loads[@]}"; do
    for name in "${programs[@]}"; do
      pause=0
      [ "$name" = floor ] || pause=$pause_ns
      f="$work/$name.$out.$load.res"
      paste -d' ' <(field wall_ns "$f") <(field cpu_ns "$f") |
        awk -v n="$name, $out, $load" -v p="$pause" '{ printf "%s%.3f/%.3f", (NR > 1 ? " " : "- " n ": "), ($1 - p) / 1e9, $2 / 1e9 } END { print "" }'
    done
  done
done
