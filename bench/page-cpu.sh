#!/usr/bin/env bash
# CPU cost of the overlay page in three states. Runs the program under a virtual display with a
# private session bus, where a python3-dbusmock stand-in owns the shell extension's name, and
# prints the CPU seconds that the program and all its processes (WebKit's included) use during a
# fixed span in each state:
#   - pointer events every 50 ms (the page at its full rate),
#   - at rest (20 frames a second),
#   - power saver at rest (the flag file present at start).
# It prints figures and asserts nothing.
#
# Usage: bench/page-cpu.sh [program] [seconds per state] [seconds to settle]
#   (defaults: build/brumeau, 10, 6)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$here/build/brumeau}")
span=${2:-10}
settle=${3:-6} # seconds for the page to load and the ghost to come to rest
python=/usr/bin/python3
[ -x "$program" ] || { echo "page-cpu: no program at $program" >&2; exit 1; }

# The virtual display and the private session bus of the tests' support library; the bus also
# stands in for the system bus, where no power-profiles service runs.
. "$here/bench/session.sh"
run_in_session --system -- "$program" "$span" "$settle"
start_work
unset BRUMEAU_BACKEND_URL BRUMEAU_DEV

# The stand-in serves the interface as its description file gives it.
parameters=$("$python" -c 'import json, sys; print(json.dumps({"interface": sys.argv[1]}))' \
  "$here/data/org.corvane.Brumeau.xml")
"$python" -m dbusmock --template "$here/tests/fakes/shell_extension.py" --parameters "$parameters" \
  >"$work/mock.log" 2>&1 &
pids+=($!)
extension_up() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner org.corvane.Brumeau 2>/dev/null | grep -q true
}
for _ in $(seq 300); do
  extension_up && break
  sleep 0.1
done
if ! extension_up; then
  echo "page-cpu: the stand-in extension did not come up:" >&2
  cat "$work/mock.log" >&2
  exit 1
fi

ticks=$(getconf CLK_TCK)

# Ends a process: SIGTERM, then SIGKILL when it is still there after 5 s.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# CPU ticks (user + system) of a process and all its descendants still alive.
tree_ticks() {
  local root=$1 total=0 pid
  local list=("$root")
  local i=0
  while [ $i -lt ${#list[@]} ]; do
    pid=${list[$i]}
    if [ -r "/proc/$pid/stat" ]; then
      # Fields after the command name (which may hold spaces): utime is 14th, stime 15th overall.
      local rest
      rest=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || rest=""
      if [ -n "$rest" ]; then
        set -- $rest
        total=$((total + ${12} + ${13}))
      fi
      for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do list+=("$child"); done
    fi
    i=$((i + 1))
  done
  echo "$total"
}

# Pointer samples every 50 ms on a wide, slow circle (far from the dizzy gestures).
feed_pointer() {
  exec "$python" - <<'PY'
import dbus, math, time
bus = dbus.SessionBus()
mock = dbus.Interface(bus.get_object('org.corvane.Brumeau', '/org/corvane/Brumeau'),
                      'org.freedesktop.DBus.Mock')
t = 0.0
while True:
    a = 2 * math.pi * t / 12
    x, y = 960 + 500 * math.cos(a), 540 + 300 * math.sin(a)
    mock.EmitSignal('org.corvane.Brumeau', 'PointerMoved', 'ii', [dbus.Int32(x), dbus.Int32(y)])
    time.sleep(0.05)
    t += 0.05
PY
}

measure() {
  local label=$1 saver=$2 pointer=$3
  local home="$work/home-$saver-$pointer"
  mkdir -p "$home/.config/brumeau" "$work/run"
  [ "$saver" = on ] && : >"$home/.config/brumeau/power-saver"
  HOME=$home XDG_RUNTIME_DIR=$work/run "$program" >"$work/program-$label.log" 2>&1 &
  local app=$!
  pids+=($app)
  local feeder=""
  if [ "$pointer" = on ]; then
    feed_pointer &
    feeder=$!
    pids+=($feeder)
  fi
  sleep "$settle"
  local before after
  before=$(tree_ticks "$app")
  sleep "$span"
  after=$(tree_ticks "$app")
  # A figure is only worth printing when what it measures ran all along.
  if ! kill -0 "$app" 2>/dev/null; then
    echo "page-cpu: the program ended during \"$label\":" >&2
    cat "$work/program-$label.log" >&2
    exit 1
  fi
  if [ -n "$feeder" ] && ! kill -0 "$feeder" 2>/dev/null; then
    echo "page-cpu: the pointer events stopped during \"$label\"" >&2
    exit 1
  fi
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null
  stop "$app"
  awk -v d=$((after - before)) -v t="$ticks" -v s="$span" -v l="$label" \
    'BEGIN { printf "%-34s %6.2f s CPU in %d s (%5.1f %%)\n", l, d / t, s, 100 * d / t / s }'
}

echo "program: $program"
measure "pointer events every 50 ms" off on
measure "at rest" off off
measure "power saver, at rest" on off
