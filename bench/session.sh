# Sourced by the benchmark scripts; $program is the program under measure, in its build folder.

# Runs the calling script again, with its arguments after `--`, under bench_session (the X server
# and private session bus of the tests' support library, with the options before `--`), unless it
# already runs there. $session names bench_session for further runs.
run_in_session() {
  session=$(dirname "$program")/bench/bench_session
  [ -x "$session" ] || { echo "$(basename "$0"): no $session (build first)" >&2; exit 1; }
  [ -z "${BRUMEAU_BENCH_SESSION:-}" ] || return 0
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  exec "$session" "${options[@]}" -- "$0" "$@"
}

# A work folder in $work, and the processes whose ids go into $pids: all gone when the script ends.
start_work() {
  work=$(mktemp -d)
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
