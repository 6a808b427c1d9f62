#!/usr/bin/env bash
# Tray registration under load. Starts the program again and again while stress-ng keeps every
# core busy; each start gets a fresh private session bus with a python3-dbusmock StatusNotifier
# watcher on it, and counts as registered once the watcher lists the program's tray item. Prints
# how many starts registered, how many of them only after the tray icon was built again (later
# than the shell's first registration wait), and the median and slowest time to registration.
# It prints figures and asserts nothing.
#
# Usage: bench/tray-stress.sh [program] [starts] [seconds per start]
#   (defaults: build/brumeau, 50, 40); LOAD=0 runs without stress-ng.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
first_wait=10 # seconds: TRAY_REGISTER_WAIT in src/webshell/app.h
python=/usr/bin/python3
. "$here/bench/session.sh"

registered_items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null || true
}

now_ms() { date +%s%3N; }

# One start, on a fresh private session bus that also stands in for the system bus: writes to
# $dir/took how many milliseconds the program took to register, or nothing.
if [ "${1:-}" = --one-start ]; then
  program=$2 dir=$3 limit=$4
  $python -m dbusmock --template "$here/tests/fakes/status_notifier.py" >"$dir/watcher.log" 2>&1 &
  watcher=$!
  for _ in $(seq 400); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null |
      grep -q true && break
    sleep 0.05
  done
  start=$(now_ms)
  HOME="$dir/home" "$program" >"$dir/program.log" 2>&1 &
  prog=$!
  while [ $(( $(now_ms) - start )) -lt $((limit * 1000)) ]; do
    if registered_items | grep -q NotificationItem; then
      echo $(( $(now_ms) - start )) >"$dir/took"
      break
    fi
    sleep 0.1
  done
  kill -TERM "$prog" "$watcher" 2>/dev/null || true
  wait "$prog" "$watcher" 2>/dev/null || true
  exit 0
fi

program=$(realpath "${1:-$here/build/brumeau}")
starts=${2:-50}
limit=${3:-40}
[ -x "$program" ] || { echo "tray-stress: no program at $program" >&2; exit 1; }

# The virtual display of the tests' support library, for all the starts.
run_in_session --no-bus -- "$program" "$starts" "$limit"
start_work
export NO_AT_BRIDGE=1

if [ "${LOAD:-1}" != 0 ]; then
  stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 &
  pids+=($!)
fi

registered=0
late=0
lost=0
times=()
for run in $(seq "$starts"); do
  dir="$work/run-$run"
  mkdir -p "$dir/home"
  "$session" --no-display --system -- "$0" --one-start "$program" "$dir" "$limit"
  took=$(cat "$dir/took" 2>/dev/null || true)
  # The indicator library's own trace of a lost race: it asked for the watcher with no connection.
  grep -q "g_dbus_proxy_new: assertion" "$dir/program.log" && lost=$((lost + 1))
  if [ -n "$took" ]; then
    registered=$((registered + 1))
    times+=("$took")
    [ "$took" -gt $((first_wait * 1000)) ] && late=$((late + 1))
  elif [ -n "${KEEP:-}" ]; then
    cp "$dir/program.log" "${KEEP}-run-$run.log"
  fi
  rm -rf "$dir"
done

echo "tray items registered: $registered of $starts (within ${limit} s of each start)"
echo "registered later than ${first_wait} s (after a rebuild, or slow): $late"
echo "starts where the indicator asked for the watcher before it had a connection: $lost"
if [ ${#times[@]} -gt 0 ]; then
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "time to registration: median ${sorted[$(( ${#sorted[@]} / 2 ))]} ms, slowest ${sorted[-1]} ms"
fi
