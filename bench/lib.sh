# shellcheck shell=bash
# Shared pieces of the benchmark scripts; sourced, not run.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# VORNEL_BENCH_BUILD_DIR names another build directory for the release
# preset, so that a benchmark can run beside a build of the preset.
build="${VORNEL_BENCH_BUILD_DIR:-$root/build/release}"

# Installs what the release preset needs (as root; scripts/deps test), then
# builds the given targets with that preset.
build_release() {
  "$root/scripts/deps" test
  # Presets are read from the working directory.
  (cd "$root" && cmake --preset release -B "$build" >/dev/null)
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}

# Installs the optional tools of a profile when root and they are missing.
# It does not stop the benchmark, which skips what needs a missing tool and
# says so; but what scripts/deps reported (what is missing, or why apt-get
# failed) is shown, so that a failure is never silent.
try_install() {
  local out
  if ! out="$("$root/scripts/deps" "$@" 2>&1)"; then
    printf '%s\n' "$out" >&2
    echo "scripts/deps $* failed; going on without what it would install" >&2
  fi
}

# Median of the numbers on standard input, one per line.
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# field NAME FILE: the values of NAME=<value> on every line of FILE.
field() {
  sed -n "s/.*\\<$1=\\([^ ]*\\).*/\\1/p" "$2"
}

# Makes a file of random bytes of the given size in MiB, reusing one made
# earlier; prints its path.
make_input() {
  local mib="$1" dir="$build/bench-data"
  local path="$dir/random-${mib}MiB.bin"
  mkdir -p "$dir"
  if [ ! -f "$path" ] || [ "$(stat -c %s "$path")" -ne $((mib * 1048576)) ]; then
    head -c $((mib * 1048576)) /dev/urandom >"$path.tmp"
    mv "$path.tmp" "$path"
  fi
  echo "$path"
}

# wait_for_quiet [SECONDS]: waits, SECONDS (default 60) at most, for a second
# in which the CPUs were at least 90% idle, so that a round does not start
# while another job holds them; returns 1 when none came.
busy_rounds=0
wait_for_quiet() {
  local i a b
  for ((i = 0; i < ${1:-60}; i++)); do
    read -r -a a < <(head -1 /proc/stat)
    sleep 1
    read -r -a b < <(head -1 /proc/stat)
    local total=0 k
    for k in 1 2 3 4 5 6 7 8; do total=$((total + b[k] - a[k])); done
    if ((total > 0 && (b[4] - a[4]) * 100 >= 90 * total)); then return 0; fi
  done
  busy_rounds=$((busy_rounds + 1))
  return 1
}

# Describes the machine and its load, for the record of a run.
run_conditions() {
  echo "host: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "$(free -g | awk '/^Mem:/ { print $2 }') GiB; kernel $(uname -r)"
  echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# One busy loop per core, at the caller's priority, as on a machine that is
# busy with something else: each its own process with no child, so that
# killing it by its id (kept in busy_loops) ends the loop. stop_busy_loops
# ends them all; call it on every way out.
busy_loops=()
start_busy_loops() {
  local i
  for ((i = 0; i < $(nproc); i++)); do
    sh -c 'while :; do :; done' &
    busy_loops+=("$!")
  done
}
stop_busy_loops() {
  [ ${#busy_loops[@]} -eq 0 ] || kill "${busy_loops[@]}" 2>/dev/null || true
  [ ${#busy_loops[@]} -eq 0 ] || wait "${busy_loops[@]}" 2>/dev/null || true
  busy_loops=()
}
