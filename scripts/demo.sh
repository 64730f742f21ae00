#!/usr/bin/env bash
# A newcomer's first hour in one go: a headless station on a temporary log root
# (repository dry run, no submission), a few dozen units from three tester cells,
# one of them the golden cell, then where the statistics files are and the line
# that starts the statistics tool on them.
#
#   scripts/demo.sh [BUILD_FOLDER]      (`make demo` builds what it needs and runs it)
#
# BUILD_FOLDER holds station/Lumbrel and tests/nk_send_unit (build/release unless given).
# DEMO_ROOT, when set, is the folder for the files (made if missing) instead of a new
# one under /tmp; DEMO_UNITS (12; 3 to 99) is the number of units per cell.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "demo: no build folder ${1:-build/release}; run make demo" >&2; exit 2; }
station="$build/station/Lumbrel"
sender="$build/tests/nk_send_unit"
for p in "$station" "$sender"; do
  [ -x "$p" ] || { echo "demo: $p is not built; run make demo" >&2; exit 2; }
done

root="${DEMO_ROOT:-$(mktemp -d /tmp/lumbrel-demo.XXXXXX)}"
mkdir -p "$root"
root="$(cd "$root" && pwd)"
units="${DEMO_UNITS:-12}"
logs="$root/logs"
mkdir -p "$logs" "$root/data"

# A port nobody listens on, as the kernel hands one out.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

echo "demo: station on port $port, log root $logs"
"$station" --headless --port "$port" --log-root "$logs" --data-root "$root/data" \
  --repository-dry-run --no-submission >"$root/station.log" 2>&1 &
pid=$!
stop_station() {
  if kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid"
    wait "$pid"
  fi
}
trap 'stop_station || true' EXIT

# The station says so once it listens; give a busy machine a minute.
for _ in $(seq 600); do
  grep -q "Data Server Launched" "$root/station.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "demo: the station ended:" >&2; cat "$root/station.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "Data Server Launched" "$root/station.log" || { echo "demo: the station did not start listening" >&2; exit 1; }

# Three cells measure the same parts (the same serial numbers), each with noise of its own.
# A cell's folders are named after its tester name alone, so each cell has its own name.
# The last units of LINE2 (one) and LINE3 (two) are sent without a repository record: the
# repository item finds none and they end with bin 'F', as a unit does on a line.
[ "$units" -ge 3 ] || { echo "demo: DEMO_UNITS is at least 3" >&2; exit 2; }
[ "$units" -le 99 ] || { echo "demo: DEMO_UNITS is at most 99" >&2; exit 2; }
seed=1
for cell in GOLD1:1:0 LINE2:2:1 LINE3:3:2; do
  IFS=: read -r name id unrecorded <<<"$cell"
  log="$root/sender_$name.log"
  : >"$log"
  # 1 only says that some unit was binned 'F'.
  send() {
    local status=0
    "$sender" --port "$port" --cell "$name" --id "$id" "$@" >>"$log" 2>&1 || status=$?
    if [ "$status" -gt 1 ]; then
      echo "demo: sending the units of $name failed:" >&2
      cat "$log" >&2
      exit 1
    fi
  }
  recorded=$((units - unrecorded))
  send --sn ABC7234WXYZQ2A501A --units "$recorded" --seed "$seed" --record "$logs"
  if [ "$unrecorded" -gt 0 ]; then
    send --sn "$(printf 'ABC7234WXYZQ2A5%02dA' $((recorded + 1)))" --units "$unrecorded" --seed $((seed + 100))
  fi
  echo "demo: $name: $(grep -c ', bin P' "$log") passed, $(grep -c ', bin F' "$log") failed"
  seed=$((seed + 1))
done

trap - EXIT
kill -INT "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "demo: the station ended with status $status" >&2; exit 1; }

# The statistics tool with settings of its own: its var folder with the marker that opens
# the data pages, pictures in the demo folder, and the histogram page first.
mkdir -p "$root/morvell/var" "$root/morvell/pictures" "$root/morvell/config/Morvell"
touch "$root/morvell/var/.enableGrrSpecUpdate"
cat >"$root/morvell/config/Morvell/Morvell.conf" <<EOF
[General]
VarFolder=$root/morvell/var
ApplicationFolder=$root/morvell/pictures
DefaultView=0
EOF

# The GR&R page takes the cells' files together from one folder.
mkdir -p "$root/grr"
echo
echo "The statistics files, one per cell:"
for f in "$logs"/CGCal_*/Statistics/*.csv; do
  echo "  $f"
  cell="$(basename "$(dirname "$(dirname "$f")")")"
  cp "$f" "$root/grr/${cell##*_}.csv"
done
echo "The same files together, for the GR&R page: $root/grr"
echo
echo "Start the statistics tool on them (its window opens on the histogram page; drop a file of $root/grr on the graph):"
echo "  XDG_CONFIG_HOME=$root/morvell/config make -C $here run-morvell"
