#!/usr/bin/env bash
# Windows on a busy machine: with a CPU burner on every core, how long the
# window kit's DevTools commands take (window_command_bench), and how often the
# windowed program's main window opens in a number of starts.
#
#   bench/window_start.sh [--starts N] [--commands] [BINARY...]
#
# Each start runs BINARY (default build/corvane) as `gui` in namespaces of its
# own (port 8765 is private to it) on a virtual X display of its own, with its
# folders in a temporary place, and counts the start as opened when the
# application reports its native main window within 45 s (the window's 30 s
# opening budget and some room). A start that falls back to the browser window
# counts as not opened at once. Needs chromium, Xvfb, curl and unshare.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# One start, inside the namespaces: prints "opened <seconds>" or "failed <why>".
if [ "${1:-}" = --one-start ]; then
  binary=$2 work=$3
  ip link set lo up
  exec 5< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
  read -r -u 5 display
  export HOME=$work/home LOCALAPPDATA=$work/data XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/xdata \
    XDG_CACHE_HOME=$work/cache DISPLAY=:$display TARVEX_NOWINDOW= LANG=C
  unset WAYLAND_DISPLAY
  mkdir -p "$HOME"
  : >"$work/log"
  start=$(date +%s.%N)
  "$binary" gui 2>"$work/log" >/dev/null &
  program=$!
  result="failed no native main window within 45 s"
  while :; do
    now=$(date +%s.%N)
    elapsed=$(echo "$now - $start" | bc)
    if curl -s -m 2 -X POST -H 'Content-Type: text/plain' --data-binary '' http://127.0.0.1:8765/api/info 2>/dev/null |
      grep -q '"native":true'; then
      result="opened $elapsed"
      break
    fi
    if grep -qE 'not available: using|could not open|WebView2:' "$work/log"; then
      result="failed $(grep -E 'not available: using|could not open|WebView2:' "$work/log" | head -1 | cut -c1-160)"
      break
    fi
    if (($(echo "$elapsed > 45" | bc))); then break; fi
    sleep 0.25
  done
  case $result in
    failed*) result="$result | $(grep -E 'window|browser' "$work/log" | cut -c1-200 | tr '\n' '|')" ;;
  esac
  echo "$result"
  kill -INT "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  exit 0
fi

starts=20
commands=0
binaries=()
while [ $# -gt 0 ]; do
  case $1 in
    --starts) starts=$2; shift 2 ;;
    --commands) commands=1; shift ;;
    *) binaries+=("$1"); shift ;;
  esac
done
[ ${#binaries[@]} -gt 0 ] || binaries=("$top/build/corvane")

tmp=$(mktemp -d)
burners=()
stop_burners() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
  burners=()
}
trap 'stop_burners; rm -rf "$tmp"' EXIT
for _ in $(seq "$(nproc)"); do
  sha256sum /dev/zero >/dev/null &
  burners+=($!)
done
echo "burners: ${#burners[@]} (one per core); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "$commands" = 1 ]; then
  echo "== DevTools command times (ms), every core busy"
  exec 6< <(exec Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
  xvfb=$!
  read -r -u 6 display
  DISPLAY=:$display TMPDIR=$tmp "$top/build/bench/window_command_bench" --benchmark_counters_tabular=true || true
  kill "$xvfb"
  exec 6<&-
fi

# The binaries take turns, so that each meets the same load over the run.
declare -A opened
for binary in "${binaries[@]}"; do opened[$binary]=0; done
echo "== $starts starts of each of: ${binaries[*]} (taking turns), every core busy"
for i in $(seq "$starts"); do
  for binary in "${binaries[@]}"; do
    work=$tmp/start-$i
    mkdir -p "$work"
    line=$(unshare -r -n -p -f --mount-proc "$0" --one-start "$binary" "$work")
    echo "start $i, $binary: $line"
    case $line in opened*) opened[$binary]=$((opened[$binary] + 1)) ;; esac
    rm -rf "$work"
  done
done
for binary in "${binaries[@]}"; do
  echo "== $binary: main window opened in ${opened[$binary]} of $starts starts"
done
