# Helpers shared by the scripts that start throwaway daemons (sourced, not run). The sourcing script
# defines die first.

# Random letters and digits (no openssl needed; head reads a fixed count, so no SIGPIPE under pipefail).
rand_alnum() {
  local n=$1 s=""
  while ((${#s} < n)); do s+=$(head -c 64 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9'); done
  printf '%s' "${s:0:n}"
}

# Every local TCP port some socket holds now, from /proc (works without iproute2).
ports_in_use() {
  local f line
  for f in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $f ]] || continue
    while read -r _ line _; do
      [[ $line == *:* ]] || continue
      echo $((16#${line##*:}))
    done < <(tail -n +2 "$f")
  done
}

# free_port VAR: a port no socket uses now, outside the kernel's ephemeral range, not handed out before.
PICKED=" "
free_port() {
  local inuse p _
  inuse=" $(ports_in_use | sort -un | tr '\n' ' ') "
  for _ in $(seq 1 500); do
    p=$((20000 + RANDOM % 12000))
    [[ $inuse == *" $p "* || $PICKED == *" $p "* ]] && continue
    PICKED+="$p "
    printf -v "$1" '%s' "$p"
    return 0
  done
  die "no free port found"
}

# alive PID: the process exists and is not a zombie (a dead child stays one until its parent waits).
alive() {
  local st
  st=$({ cat "/proc/$1/stat"; } 2>/dev/null) || return 1
  st=${st##*) }
  [[ ${st%% *} != Z ]]
}

# pid_is PID NAME: the process PID is alive and runs the program NAME (guards against reused PIDs).
pid_is() {
  local pid=$1 name=$2 cmd
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $cmd == *"$name"* ]]
}
