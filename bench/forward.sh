#!/usr/bin/env bash
# End-to-end forwarding benchmark: the release client against the least a
# forwarder must do and against general-purpose tools (OpenBSD netcat,
# socat), over two links and with three kinds of input.
#
#   bench/forward.sh [--rounds N] [--mib N | --input FILE] [--no-tools] [--unpinned]
#                    [--reference REV | --vs CLIENT | --no-reference]
#
# Links: loopback, and a veth pair with MTU 1500 between two network
# namespaces that the script makes for the run and deletes afterwards (also
# when interrupted); the sink runs in the one, the program in the other, and
# the traffic never leaves this machine. The veth link needs root and
# iproute2's ip; without them it is skipped, and the script says so.
# Inputs: the file as standard input, the same file piped in by cat, and
# the same file written by cat into a FIFO.
#
# Programs: the client; the floors of bench_baseline: the 32 KiB read/send
# loop with the client's socket settings, the same without them, the
# zero-copy loop with the client's capture and chunks (1 MiB: splice into a
# pipe, tee into a 1 MiB capture pipe, splice into the socket) and without
# a capture (1 MiB calls); a reference client, built from REV (503a90f by
# default, the last client that copied every byte through its memory) in
# a worktree of its own that is removed afterwards, or the binary CLIENT
# given with --vs; and netcat and socat.
#
# Defaults: 9 rounds after one warm-up round, 512 MiB of random bytes; the
# environment variables VORNEL_BENCH_ROUNDS and VORNEL_BENCH_MIB change the
# defaults, and --no-tools leaves out netcat and socat. In each round every
# cell (link x input) runs every program once, in alternating order, after
# waiting (15 seconds at most, 2 after a wait in vain) for a second in which
# the CPUs were idle. The program runs on CPU 0; the sink and cat run on
# CPU 1; --unpinned leaves them all to the scheduler, as a user runs the
# client. Every run must deliver exactly the input's byte count to the sink.
# Prints a Markdown table of medians, with the client's wall and CPU time
# over the floors', the reference client's and netcat's, each ratio taken
# within a round.
#
# After the timed rounds, three more runs per cell of the client, the floor
# and the zero-copy floor with capture count their system calls per 32 KiB
# of input: reads, waits for readiness (poll and the like), sends, splices
# and tees. perf counts them at the kernel's tracepoints without slowing
# the run (root, Debian's linux-perf); without it the counts are skipped,
# and the script says so. In every cell the client is also counted with
# splice refused (ENOSYS) and preadv2 refused as Linux 6.1 refuses
# RWF_NOWAIT for pipes (EOPNOTSUPP), injected by strace into those calls
# (Debian's strace), so that its copying route, the one of older kernels
# and filters, is measured here too.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

rounds="${VORNEL_BENCH_ROUNDS:-9}"
mib="${VORNEL_BENCH_MIB:-512}"
input=""
tools=1
pinned=1
reference=503a90f
vs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    --input) input="$2"; shift 2 ;;
    --no-tools) tools=0; shift ;;
    --unpinned) pinned=0; shift ;;
    --reference) reference="$2"; shift 2 ;;
    --vs) vs="$2"; reference=""; shift 2 ;;
    --no-reference) reference=""; shift ;;
    *)
      echo "usage: bench/forward.sh [--rounds N] [--mib N | --input FILE] [--no-tools] [--unpinned]" \
        "[--reference REV | --vs CLIENT | --no-reference]" >&2
      exit 2
      ;;
  esac
done

build_release client bench_run bench_sink bench_baseline
try_install bench
[ -n "$input" ] || input="$(make_input "$mib")"
bytes="$(stat -L -c %s "$input")"

work="$(mktemp -d)"
ref_tree=""
# Per link: the sink's address, its process, the command prefix that runs a
# program beside the sink, and how many connections it has served.
declare -A addr=([loopback]=127.0.0.1) sink_pid=() prefix=([loopback]="") served=()
have_netns=0
netns_send="vornel-bench-$$-send"
netns_sink="vornel-bench-$$-sink"
cleanup() {
  local link
  for link in "${!sink_pid[@]}"; do kill "${sink_pid[$link]}" 2>/dev/null || true; done
  if ((have_netns)); then
    # Deleting a namespace also deletes its end of the veth pair, and so the pair.
    ip netns del "$netns_send" 2>/dev/null || true
    ip netns del "$netns_sink" 2>/dev/null || true
  fi
  if [ -n "$ref_tree" ]; then git -C "$root" worktree remove --force "$ref_tree" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The reference client, built with the client preset in a worktree of its
# own.
if [ -n "$reference" ]; then
  ref_tree="$work/reference"
  git -C "$root" worktree add --detach -q "$ref_tree" "$reference"
  (cd "$ref_tree" && cmake --preset client >/dev/null && cmake --build --preset client -j"$(nproc)" --target client >/dev/null)
  vs="$ref_tree/build/client/cmd/client/client"
  vs_name="client $reference"
elif [ -n "$vs" ]; then
  vs_name="client $(basename "$vs") (--vs)"
fi

# name|command, with @ADDR@ and @PORT@ standing for the sink's address and
# port. The client comes first, the floor second, the zero-copy floors
# third and fourth: the ratios use them.
programs=(
  "client --enc none|$build/cmd/client/client --enc none --target-ipv4 @ADDR@ --port @PORT@"
  "floor: loop, client's socket settings|$build/bench/bench_baseline --client-settings @PORT@ @ADDR@"
  "zero-copy floor: 1 MiB chunks as the client's, 1 MiB capture pipe|$build/bench/bench_baseline --client-settings --zero-copy --capture @PORT@ @ADDR@"
  "zero-copy floor: 1 MiB calls, no capture|$build/bench/bench_baseline --client-settings --zero-copy @PORT@ @ADDR@"
  "baseline: loop, no socket options|$build/bench/bench_baseline @PORT@ @ADDR@"
)
zc=2 zc_bare=3
ref=-1
if [ -n "$vs" ]; then
  ref=${#programs[@]}
  programs+=("$vs_name|$vs --enc none --target-ipv4 @ADDR@ --port @PORT@")
fi
netcat=-1
if ((tools)); then
  if command -v nc >/dev/null && nc -h 2>&1 | grep -q '^OpenBSD netcat'; then
    netcat=${#programs[@]}
    programs+=("netcat -N|nc -N @ADDR@ @PORT@")
  else
    echo "skipping OpenBSD netcat: not installed (Debian package netcat-openbsd)" >&2
  fi
  if command -v socat >/dev/null; then
    programs+=("socat -u|socat -u STDIN TCP4:@ADDR@:@PORT@")
  else
    echo "skipping socat: not installed (Debian package socat)" >&2
  fi
fi

cpu_prog=() cpu_other=()
placement="unpinned"
if ((pinned)) && [ "$(nproc)" -ge 2 ]; then
  cpu_prog=(taskset -c 0) cpu_other=(taskset -c 1)
  placement="program on CPU 0, sink and cat on CPU 1"
fi

links=(loopback)

# Makes the veth link: two namespaces, one pair of ends in 10.213.76.0/30,
# MTU 1500. Returns 1 when it cannot be made.
make_veth() {
  have_netns=1
  ip netns add "$netns_send" && ip netns add "$netns_sink" &&
    ip link add vb-send netns "$netns_send" mtu 1500 type veth \
      peer name vb-sink netns "$netns_sink" mtu 1500 &&
    ip -n "$netns_send" addr add 10.213.76.1/30 dev vb-send &&
    ip -n "$netns_sink" addr add 10.213.76.2/30 dev vb-sink &&
    ip -n "$netns_send" link set vb-send up &&
    ip -n "$netns_sink" link set vb-sink up
}
if [ "$(id -u)" -ne 0 ]; then
  echo "skipping the veth link: making network namespaces needs root" >&2
elif ! command -v ip >/dev/null; then
  echo "skipping the veth link: ip not installed (Debian package iproute2)" >&2
elif ! make_veth; then
  echo "skipping the veth link: could not make the namespaces and the veth pair" >&2
else
  links+=(veth)
  addr[veth]=10.213.76.2
  prefix[veth]="ip netns exec $netns_send"
fi
inputs=(file pipe fifo)
mkfifo "$work/fifo"

# The system calls counted, by what they do; a call this machine's kernel
# does not have (poll on arm64, say) is left out.
declare -A call_kind=(
  [read]=reads [readv]=reads [pread64]=reads [preadv2]=reads
  [poll]=polls [ppoll]=polls [select]=polls [pselect6]=polls [epoll_wait]=polls [epoll_pwait]=polls
  [sendto]=sends [sendmsg]=sends
  [splice]=splices [tee]=tees
)
kinds=(reads polls sends splices tees)
count_runs=3
counter=() refuser=()
if [ "$(id -u)" -ne 0 ]; then
  echo "skipping the system call counts: perf's tracepoints need root" >&2
elif ! command -v perf >/dev/null; then
  echo "skipping the system call counts: perf not installed (Debian package linux-perf)" >&2
else
  events=""
  for call in "${!call_kind[@]}"; do
    if perf stat -e "syscalls:sys_enter_$call" -o /dev/null true 2>/dev/null; then
      events+="${events:+,}syscalls:sys_enter_$call"
    fi
  done
  if [ -z "$events" ]; then
    echo "skipping the system call counts: perf cannot count the syscall tracepoints" >&2
  else
    counter=(perf stat -x ';' -e "$events" -o "$work/counts" --)
    if command -v strace >/dev/null; then
      # The kernel route refused (splice, as a filter or an emulator may
      # refuse it), and preadv2 as Linux 6.1 refuses it for pipes: the
      # copying route of such a kernel. Only these calls stop the program
      # (seccomp-bpf), so it runs at speed.
      refuser=(strace -f --seccomp-bpf -qq -o /dev/null -e trace=preadv2,splice
        -e inject=preadv2:error=EOPNOTSUPP -e inject=splice:error=ENOSYS)
    else
      echo "skipping the counts with splice and preadv2 refused: strace not installed (Debian package strace)" >&2
    fi
  fi
fi
# Per link: client, floor and zero-copy floor in every cell, and the
# client with splice and preadv2 refused.
counted_runs=0
if ((${#counter[@]})); then
  counted_runs=$((count_runs * 3 * ${#inputs[@]}))
  if ((${#refuser[@]})); then counted_runs=$((counted_runs + count_runs * ${#inputs[@]})); fi
fi

conditions="$(run_conditions)"
connections=$(((rounds + 1) * ${#programs[@]} * ${#inputs[@]} + counted_runs))

# wait_lines LINK N: waits (at most 2 minutes) until LINK's sink has printed
# N lines.
wait_lines() {
  local i
  for ((i = 0; i < 2400; i++)); do
    [ "$(wc -l <"$work/$1.sink")" -ge "$2" ] && return 0
    kill -0 "${sink_pid[$1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "the $1 sink stopped answering" >&2
  exit 1
}

declare -A port=()
for link in "${links[@]}"; do
  sink_cmd=("${cpu_other[@]}" "$build/bench/bench_sink" "$connections" "${addr[$link]}")
  if [ "$link" = veth ]; then sink_cmd=(ip netns exec "$netns_sink" "${sink_cmd[@]}"); fi
  # Made here, so that it is there for wait_lines before the sink starts.
  : >"$work/$link.sink"
  # ip netns exec and taskset exec the sink, so this is the sink's own id.
  "${sink_cmd[@]}" >>"$work/$link.sink" &
  sink_pid[$link]=$!
  served[$link]=0
  wait_lines "$link" 1
  port[$link]="$(head -1 "$work/$link.sink")"
done

# run_one LINK INPUT INDEX RESULT_FILE [WRAPPER...]: one run of
# programs[INDEX], checked; WRAPPER runs the launcher (a counter).
run_one() {
  local link="$1" in="$2" name="${programs[$3]%%|*}" cmd="${programs[$3]#*|}" res="$4"
  shift 4
  cmd="${cmd//@PORT@/${port[$link]}}"
  local -a pre argv
  read -r -a argv <<<"${cmd//@ADDR@/${addr[$link]}}"
  read -r -a pre <<<"${prefix[$link]}"
  argv=("${pre[@]}" "${cpu_prog[@]}" "$@" "$build/bench/bench_run" "$res" "${argv[@]}")
  if [ "$in" = file ]; then
    "${argv[@]}" <"$input" >/dev/null 2>"$work/stderr"
  elif [ "$in" = pipe ]; then
    # shellcheck disable=SC2002
    "${cpu_other[@]}" cat "$input" | "${argv[@]}" >/dev/null 2>"$work/stderr"
  else
    # Each side's open waits for the other's.
    "${cpu_other[@]}" cat "$input" >"$work/fifo" &
    local writer=$!
    "${argv[@]}" <"$work/fifo" >/dev/null 2>"$work/stderr"
    wait "$writer" || true
  fi
  served[$link]=$((served[$link] + 1))
  wait_lines "$link" $((served[$link] + 1))
  local got status
  got="$(sed -n "$((served[$link] + 1))p" "$work/$link.sink")"
  status="$(tail -1 "$res" | field status /dev/stdin)"
  if [ "$status" != 0 ] || [ -s "$work/stderr" ] || [ "$got" != "$bytes" ]; then
    echo "$name, $link, $in: exit status $status, sink received $got of $bytes bytes" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
}

# run_cell LINK INPUT ROUND: every program once; odd rounds in the listed
# order, even rounds in reverse, so that no program always follows the same
# one. Round 0 is the warm-up, whose results are dropped.
run_cell() {
  local i n=${#programs[@]} res
  for ((i = 0; i < n; i++)); do
    local k=$i
    (($3 % 2 == 0)) && k=$((n - 1 - i))
    res="$work/$1.$2.$k.res"
    (($3 == 0)) && res="$work/warmup"
    run_one "$1" "$2" "$k" "$res"
  done
}

echo "input: $input ($bytes bytes); links: ${links[*]}; $rounds rounds after a warm-up" >&2
cells=()
for link in "${links[@]}"; do
  for in in "${inputs[@]}"; do cells+=("$link.$in"); done
done
# On a machine that stays busy, waiting the full time before every cell
# would make the run long without making it quieter: after a wait in vain
# the next one is short, until a quiet second has come again.
quiet_wait=15
for ((r = 0; r <= rounds; r++)); do
  for cell in "${cells[@]}"; do
    if ((r > 0)); then
      if wait_for_quiet "$quiet_wait"; then
        quiet_wait=15
      else
        quiet_wait=2
        echo "round $r, $cell starts on a busy machine" >&2
      fi
    fi
    run_cell "${cell%.*}" "${cell#*.}" "$r"
  done
  ((r == 0)) || echo "round $r of $rounds done" >&2
done

# count_cell LINK INPUT: the counted runs of the cell, each appending
# "reads=N polls=N sends=N splices=N tees=N" to $work/LINK.INPUT.count.VARIANT.
count_cell() {
  local variant idx r call n k line
  local -a wrapper
  for variant in client floor zero-copy refused; do
    idx=0 wrapper=("${counter[@]}")
    [ "$variant" = floor ] && idx=1
    [ "$variant" = zero-copy ] && idx=$zc
    if [ "$variant" = refused ]; then
      ((${#refuser[@]})) || continue
      wrapper=("${refuser[@]}" "${counter[@]}")
    fi
    for ((r = 0; r < count_runs; r++)); do
      run_one "$1" "$2" "$idx" "$work/countrun" "${wrapper[@]}"
      declare -A sum=()
      for k in "${kinds[@]}"; do sum[$k]=0; done
      while IFS=';' read -r n _ call _; do
        call="${call##*sys_enter_}"
        [[ "$n" =~ ^[0-9]+$ && -n "${call_kind[$call]:-}" ]] || continue
        sum[${call_kind[$call]}]=$((sum[${call_kind[$call]}] + n))
      done <"$work/counts"
      line=""
      for k in "${kinds[@]}"; do line+="${line:+ }$k=${sum[$k]}"; done
      echo "$line" >>"$work/$1.$2.count.$variant"
      unset sum
    done
  done
}
if ((${#counter[@]})); then
  for cell in "${cells[@]}"; do count_cell "${cell%.*}" "${cell#*.}"; done
  echo "system calls counted" >&2
fi
chunks=$(((bytes + 32767) / 32768))

# med CELL INDEX FIELD: the median of FIELD over the cell's runs of a program.
med() { field "$3" "$work/$1.$2.res" | median; }
# paired CELL A B FIELD: the median over the rounds of FIELD of program A
# over that of program B in the same round. The two ran next to each other,
# so a spell of load elsewhere on the machine tends to hit both.
paired() {
  paste <(field "$4" "$work/$1.$2.res") <(field "$4" "$work/$1.$3.res") |
    awk '{ print $1 / $2 }' | median | awk '{ printf "%.2f", $1 }'
}
heading() {
  case "$1" in
    loopback.file) echo "loopback, file" ;;
    loopback.pipe) echo "loopback, pipe" ;;
    veth.file) echo "veth MTU 1500, file" ;;
    veth.pipe) echo "veth MTU 1500, pipe" ;;
    loopback.fifo) echo "loopback, FIFO" ;;
    veth.fifo) echo "veth MTU 1500, FIFO" ;;
  esac
}
# row TITLE FUNCTION ARG...: a table row of FUNCTION CELL ARG... per cell.
row() {
  local out="| $1 |" fn="$2" cell
  shift 2
  for cell in "${cells[@]}"; do out+=" $("$fn" "$cell" "$@") |"; done
  echo "$out"
}
seconds() { awk -v w="$(med "$1" "$2" "$3")" 'BEGIN { printf "%.3f", w / 1e9 }'; }
mbps() { awk -v w="$(med "$1" "$2" wall_ns)" -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 / (w / 1e9) }'; }
rss() { awk -v r="$(med "$1" "$2" maxrss_kib)" 'BEGIN { printf "%.2f", r / 1024 }'; }

echo
echo "Forwarding $((bytes / 1048576)) MiB to a sink; medians of $rounds rounds; $placement."
while IFS= read -r line; do echo "    $line"; done <<<"$conditions"
echo "    cells started without a quiet second first: $busy_rounds of $((rounds * ${#cells[@]}))"
echo
header="| wall time (s) |" rule="|---|"
for cell in "${cells[@]}"; do
  header+=" $(heading "$cell") |"
  rule+="---:|"
done
echo "$header"
echo "$rule"
for i in "${!programs[@]}"; do row "${programs[$i]%%|*}" seconds "$i" wall_ns; done
row "**client / zero-copy floor with capture**" paired 0 "$zc" wall_ns
row "client / zero-copy floor without capture" paired 0 "$zc_bare" wall_ns
row "client / floor (read/send loop)" paired 0 1 wall_ns
if ((ref >= 0)); then row "**client / ${programs[$ref]%%|*}**" paired 0 "$ref" wall_ns; fi
if ((netcat >= 0)); then row "client / netcat -N" paired 0 "$netcat" wall_ns; fi
row "client MB/s" mbps 0
row "client peak RSS (MiB)" rss 0
if ((ref >= 0)); then row "${programs[$ref]%%|*} peak RSS (MiB)" rss "$ref"; fi
row "client CPU time (s)" seconds 0 cpu_ns
row "zero-copy floor with capture, CPU time (s)" seconds "$zc" cpu_ns
row "zero-copy floor without capture, CPU time (s)" seconds "$zc_bare" cpu_ns
row "floor (read/send loop), CPU time (s)" seconds 1 cpu_ns
if ((ref >= 0)); then row "${programs[$ref]%%|*}, CPU time (s)" seconds "$ref" cpu_ns; fi
row "**client / zero-copy floor with capture, CPU time**" paired 0 "$zc" cpu_ns
row "client / zero-copy floor without capture, CPU time" paired 0 "$zc_bare" cpu_ns
row "client / floor (read/send loop), CPU time" paired 0 1 cpu_ns
if ((ref >= 0)); then row "**client / ${programs[$ref]%%|*}, CPU time**" paired 0 "$ref" cpu_ns; fi
# per_chunk CELL VARIANT: median reads / polls / sends / splices / tees per chunk.
per_chunk() {
  local f="$work/$1.count.$2"
  if [ ! -s "$f" ]; then
    echo "-"
    return
  fi
  local k out=""
  for k in "${kinds[@]}"; do
    out+="${out:+ / }$(field "$k" "$f" | median | awk -v c="$chunks" '{ printf "%.3f", $1 / c }')"
  done
  echo "$out"
}
if ((${#counter[@]})); then
  row "client reads / polls / sends / splices / tees per chunk" per_chunk client
  row "floor (read/send loop), per chunk" per_chunk floor
  row "zero-copy floor with capture, per chunk" per_chunk zero-copy
  row "client, splice refused and preadv2 as by Linux 6.1, per chunk" per_chunk refused
fi
echo
echo "The client's capture keeps the newest of its last 1 MiB in a pipe of 1 MiB (256 slots of" \
  "a page): at most 1 MiB of kernel memory, pages that a file's input shares with the page" \
  "cache; its peak RSS above holds the capture's memory part, used only where the pipe" \
  "cannot hold the bytes (more pieces than slots)."
echo
echo "The ratios are medians of the ratio within each round. Every run delivered" \
  "exactly $bytes bytes to the sink. Wall times of the runs in round order, in seconds:"
echo
for cell in "${cells[@]}"; do
  for i in "${!programs[@]}"; do
    echo "- $(heading "$cell"), ${programs[$i]%%|*}:" \
      "$(field wall_ns "$work/$cell.$i.res" | awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 / 1e9 }')"
  done
done
if ((${#counter[@]})); then
  echo
  echo "System calls of the counted runs (${kinds[*]}), for $chunks chunks of 32 KiB:"
  echo
  for cell in "${cells[@]}"; do
    for variant in client floor zero-copy refused; do
      [ -s "$work/$cell.count.$variant" ] || continue
      echo "- $(heading "$cell"), $variant:" "$(tr '\n' ';' <"$work/$cell.count.$variant" | sed 's/;$//; s/;/; /g')"
    done
  done
fi
