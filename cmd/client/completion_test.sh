#!/usr/bin/env bash
# Loads the bash completion of client into this bash and calls it the way
# readline does, with the line split into COMP_WORDS as an interactive bash
# splits it (at blanks and at the default word-break characters, so
# "--enc=n" arrives as --enc, =, n), then compares COMPREPLY.
#
#   completion_test.sh PATH-TO-completion.bash
set -uo pipefail
# shellcheck source=cmd/client/completion.bash
source "$1" || exit 1
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

failures=0 passes=0
# expect LINE REPLIES WORD...: completing at the end of LINE, split into the
# WORDs, must give the blank-separated REPLIES in any order.
expect() {
  local line="$1" want="$2"
  shift 2
  COMP_LINE="$line" COMP_POINT=${#line} COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
  COMPREPLY=(x)
  _client client "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
  local got
  got="$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')"
  got="${got% }"
  want="$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')"
  want="${want% }"
  if [ "$got" = "$want" ]; then
    passes=$((passes + 1))
  else
    echo "FAIL: [$line]: got [$got], want [$want]"
    failures=$((failures + 1))
  fi
}

all="--demo-pipeline --enc --help --port --target-ipv4 -h"

# Option names.
expect "client " "$all" client ""
expect "client -" "$all" client -
expect "client --" "--demo-pipeline --enc --help --port --target-ipv4" client --
expect "client -h" "-h" client -h
expect "client --e" "--enc" client --e
expect "client --x" "" client --x
# --enc takes none, written apart or after '='.
expect "client --enc " "none" client --enc ""
expect "client --enc n" "none" client --enc n
expect "client --enc=" "none" client --enc =
expect "client --enc=n" "none" client --enc = n
expect "client --enc=x" "" client --enc = x
# --demo-pipeline takes a value only after '='; a separate word is no value.
expect "client --demo-pipeline=" "true false" client --demo-pipeline =
expect "client --demo-pipeline=t" "true" client --demo-pipeline = t
expect "client --demo-pipeline " "$all" client --demo-pipeline ""
# No guesses for a port or an address, and never file names.
expect "client --port " "" client --port ""
expect "client --target-ipv4 " "" client --target-ipv4 ""
expect "client --port=" "" client --port =
# A value is used up whatever it holds, so --enc here is --port's value.
expect "client --port --enc " "$all" client --port --enc ""
expect "client --target-ipv4 --enc " "$all" client --target-ipv4 --enc ""
# Words bash split at ':' and '=' count as one argument, as the parser sees them.
expect "client --target-ipv4 ::ffff:1.2.3.4 --p" "--port" \
  client --target-ipv4 :: ffff : 1.2.3.4 --p
expect "client --target-ipv4=::ffff:1.2.3.4 --enc " "none" \
  client --target-ipv4 =:: ffff : 1.2.3.4 --enc ""
expect "client --enc=none --p" "--port" client --enc = none --p
# After -- every argument is ignored.
expect "client -- " "" client -- ""
expect "client -- --e" "" client -- --e

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
