# shellcheck shell=bash
# The one way the scripts run work side by side; sourced, not run.
#
#   spawn_init DIR [LIMIT]  logs go to DIR; at most LIMIT runs at once (0,
#                           the default: no limit)
#   spawn NAME COMMAND...   runs COMMAND in the background once fewer than
#                           LIMIT run, its output in DIR/NAME.log
#   check_spawned           shows the log of every run that has ended in
#                           failure since the last look, and then fails
#   collect [--quiet]       waits for every run and shows each one's output
#                           (--quiet: only the output, and only when there
#                           is some); fails when any run failed
#   stop_spawned            ends every run still going, children included;
#                           for the script's EXIT trap
# A script may define spawn_finished NAME STATUS SECONDS, which collect
# calls for each run (scripts/test notes the time).

spawn_dir=
spawn_limit=0
spawned=()
spawn_seen=()

spawn_init() {
  spawn_dir="$1"
  spawn_limit="${2:-0}"
  mkdir -p "$spawn_dir"
}

# log_of NAME: NAME's log, less .log: NAME with each run of blanks, colons
# and the like as one dash (tests: release -> tests-release).
log_of() {
  echo "$spawn_dir/$(tr -s -c 'a-zA-Z0-9.\n' '-' <<<"$1")"
}

spawn_running() {
  local entry n=0
  for entry in "${spawned[@]}"; do
    [ -f "$(log_of "${entry#*:}").status" ] || n=$((n + 1))
  done
  echo "$n"
}

spawn() {
  local name="$1" log
  shift
  while [ "$spawn_limit" -gt 0 ] && [ "$(spawn_running)" -ge "$spawn_limit" ]; do
    wait -n || true
  done
  log="$(log_of "$name")"
  rm -f "$log.status"
  (
    start=$SECONDS
    status=0
    # In a subshell of its own, so that a function that exits still has
    # its status written.
    ("$@") >"$log.log" 2>&1 </dev/null || status=$?
    echo "$status $((SECONDS - start))" >"$log.status"
  ) &
  spawned+=("$!:$name")
}

check_spawned() {
  local entry name log status secs bad=0
  for entry in "${spawned[@]}"; do
    name="${entry#*:}"
    log="$(log_of "$name")"
    [ -f "$log.status" ] || continue
    read -r status secs <"$log.status"
    [ "$status" -ne 0 ] || continue
    [[ " ${spawn_seen[*]} " == *" $entry "* ]] && continue
    spawn_seen+=("$entry")
    echo "== $name: failed after $secs s, beside the steps since ($log.log)" >&2
    cat "$log.log" >&2
    bad=1
  done
  return $bad
}

# shellcheck disable=SC2120,SC2119  # the option is optional
collect() {
  local quiet=0 entry name log status secs failed=()
  [ "${1:-}" != --quiet ] || quiet=1
  for entry in "${spawned[@]}"; do
    name="${entry#*:}"
    log="$(log_of "$name")"
    wait "${entry%%:*}" || true
    status=1 secs=0
    [ ! -f "$log.status" ] || read -r status secs <"$log.status"
    if [ $quiet -eq 0 ]; then
      echo "== $name" >&2
      cat "$log.log" >&2
    elif [ -s "$log.log" ]; then
      cat "$log.log"
    fi
    ! declare -F spawn_finished >/dev/null || spawn_finished "$name" "$status" "$secs"
    [ "$status" -eq 0 ] || failed+=("$name")
  done
  spawned=()
  if [ ${#failed[@]} -gt 0 ]; then
    [ $quiet -eq 1 ] || echo "failed: ${failed[*]}" >&2
    return 1
  fi
}

spawn_kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do spawn_kill_tree "$child"; done
  kill -TERM "$1" 2>/dev/null || true
}

stop_spawned() {
  local entry
  for entry in "${spawned[@]}"; do
    [ ! -f "$(log_of "${entry#*:}").status" ] || continue
    spawn_kill_tree "${entry%%:*}"
    echo "stopped: ${entry#*:} (its output so far: $(log_of "${entry#*:}").log)" >&2
  done
}
