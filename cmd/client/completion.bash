# bash completion for client(1)                            -*- shell-script -*-
#
# Offers what the command line accepts: the options, none after --enc, and
# true or false only after --demo-pipeline=, since a separate word after
# --demo-pipeline is no value of it but an ignored argument. The values of
# --port and --target-ipv4 are left to the user. File names are never offered:
# arguments that are not options are ignored.

_client() {
  # Bash splits the line at '=' and ':' as well as at blanks; the parser sees
  # whole arguments, so glue back what no blank separates.
  local -a words=()
  local line="${COMP_LINE:0:COMP_POINT}" i w lead
  for ((i = 0; i <= COMP_CWORD; i++)); do
    lead="${line%%[![:space:]]*}"
    line="${line:${#lead}}"
    if ((i == COMP_CWORD)); then
      w="$line" # the current word, up to the cursor
    else
      w="${COMP_WORDS[i]}"
      line="${line:${#w}}"
    fi
    if ((i > 0)) && [ -z "$lead" ]; then
      words[-1]+="$w"
    else
      words+=("$w")
    fi
  done
  local cur="${words[-1]}" n=$((${#words[@]} - 1))

  # Walk the arguments before the current one as the parser does: --enc,
  # --port and --target-ipv4 written alone use up the next argument.
  local value_of=""
  for ((i = 1; i < n; i++)); do
    case "${words[i]}" in
      --) COMPREPLY=(); return ;;
      --enc | --port | --target-ipv4) ((i + 1 == n)) && value_of="${words[i]}"; ((i += 1)) ;;
    esac
  done

  local -a candidates=()
  if [ "$value_of" = --enc ]; then
    candidates=(none)
  elif [ -n "$value_of" ]; then
    candidates=()
  else
    case "$cur" in
      --enc=*) candidates=(--enc=none) ;;
      --demo-pipeline=*) candidates=(--demo-pipeline=true --demo-pipeline=false) ;;
      --*=*) candidates=() ;;
      -* | "") candidates=(--demo-pipeline --enc --help --port --target-ipv4 -h) ;;
    esac
  fi

  # Readline replaces only the text after the last word-break character, so
  # each reply loses the part of the word before it.
  local keep="${cur%"${cur##*["$COMP_WORDBREAKS"]}"}"
  COMPREPLY=()
  for w in "${candidates[@]}"; do
    [[ "$w" == "$cur"* ]] && COMPREPLY+=("${w#"$keep"}")
  done
}
complete -F _client client
