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
program=$(realpath "${1:-$here/build/brumeau}")
starts=${2:-50}
limit=${3:-40}
first_wait=10 # seconds: TRAY_REGISTER_WAIT in src/webshell/app.h
python=/usr/bin/python3
[ -x "$program" ] || { echo "tray-stress: no program at $program" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1

if [ "${LOAD:-1}" != 0 ]; then
  stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 &
  pids+=($!)
fi

registered_items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null || true
}

now_ms() { date +%s%3N; }

registered=0
late=0
lost=0
times=()
for run in $(seq "$starts"); do
  dir="$work/run-$run"
  mkdir -p "$dir/home"
  dbus-daemon --session --nofork --print-address=1 >"$dir/bus" 2>/dev/null &
  bus=$!
  for _ in $(seq 100); do [ -s "$dir/bus" ] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus")
  $python -m dbusmock --template "$here/tests/fakes/status_notifier.py" >"$dir/watcher.log" 2>&1 &
  watcher=$!
  for _ in $(seq 400); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null |
      grep -q true && break
    sleep 0.05
  done
  start=$(now_ms)
  HOME="$dir/home" DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" "$program" \
    >"$dir/program.log" 2>&1 &
  prog=$!
  took=""
  while [ $(( $(now_ms) - start )) -lt $((limit * 1000)) ]; do
    if registered_items | grep -q NotificationItem; then
      took=$(( $(now_ms) - start ))
      break
    fi
    sleep 0.1
  done
  kill -TERM "$prog" "$watcher" 2>/dev/null || true
  wait "$prog" "$watcher" 2>/dev/null || true
  kill -TERM "$bus" 2>/dev/null || true
  wait "$bus" 2>/dev/null || true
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
