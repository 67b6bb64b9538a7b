# The stage table of scripts/test: each stage is recorded as it ends, and the table is printed
# on any exit, failures too (stages_print, from an EXIT trap). Sourced, not run.

stage_rows=()
stage_name=""
stage_start=0
stage_ticks=$(getconf CLK_TCK)
# Where a stage's subshell leaves its CPU time; a background job sets its own.
stage_cpu_file=""

# Sets cpu_ticks to the CPU time (user + system) of the finished children of the calling shell
# (builtins only: no subshell of its own may stand in for the caller as $BASHPID).
children_cpu() {
  local stat f
  read -r stat < "/proc/$BASHPID/stat"
  read -r -a f <<< "${stat##*) }"
  cpu_ticks=$(( f[13] + f[14] ))
}

# stage_row NAME WALL_SECONDS CPU_TICKS|"" STATUS
stage_row() {
  local cpu="?"
  if [ -n "$3" ]; then cpu=$(( $3 / stage_ticks )); fi
  stage_rows+=("$(printf '%-40s %7ss %9ss  %s' "$1" "$2" "$cpu" "$4")")
}

# stage NAME COMMAND...: runs COMMAND as one row of the table; returns its status. COMMAND runs
# in a subshell that counts its own children's CPU time: the shell reaps jobs that run in the
# background whenever they end, which would add theirs to the row of whatever runs then.
stage() {
  stage_name=$1
  shift
  stage_start=$SECONDS
  local rc=0 cpu result
  : > "$stage_cpu_file"
  (
    rc=0
    "$@" || rc=$?
    children_cpu
    echo "$cpu_ticks" > "$stage_cpu_file"
    exit $rc
  ) || rc=$?
  cpu=$(< "$stage_cpu_file")
  if [ "$rc" -eq 0 ]; then result=ok; else result="FAILED (exit $rc)"; fi
  stage_row "$stage_name" $(( SECONDS - stage_start )) "$cpu" "$result"
  stage_name=""
  return $rc
}

# Prints the table; a stage still running is marked interrupted.
stages_print() {
  if [ -n "$stage_name" ]; then
    stage_row "$stage_name" $(( SECONDS - stage_start )) "" interrupted
  fi
  printf '\n%-40s %8s %10s  %s\n' stage wall cpu status
  printf '%s\n' "${stage_rows[@]}"
  printf '%-40s %7ss\n' total "$SECONDS"
}
