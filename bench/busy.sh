#!/usr/bin/env bash
# bench/busy.sh COMMAND [ARG...]: runs the command with one busy loop per
# core beside it for its whole run, at the command's own priority, as on a
# machine that is busy with something else; the loops end with the command,
# also when it fails or is interrupted. The exit status is the command's.
#
#   bench/busy.sh scripts/test     the suite on a machine with every core busy
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: bench/busy.sh COMMAND [ARG...]" >&2
  exit 2
fi

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
trap stop_busy_loops EXIT
# An interrupt ends the command and then the script, through the EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM

start_busy_loops
echo "busy.sh: ${#busy_loops[@]} busy loops beside: $*" >&2
"$@"
