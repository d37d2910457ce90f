#!/usr/bin/env bash
# The program's main job, end to end on this machine: sets up and builds,
# starts the bundled gateway simulator, logs in through kestrel-proxy, and
# fetches a page from the simulator's private network through the SOCKS5 port.
set -euo pipefail
. "$(dirname "$0")/steps/lib.sh"
cd "$root"

setup native >&2
cmake -S . -B build -G Ninja >&2
cmake --build build -j"$jobs" --target kestrel-proxy kestrel-gateway-sim >&2

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until a file holds a line matching a pattern and prints that line.
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq 1 200); do
    if grep -q "$pattern" "$file" 2>/dev/null; then grep -m1 "$pattern" "$file"; return 0; fi
    sleep 0.05
  done
  echo "demo: timed out waiting for '$pattern' in $file" >&2
  cat "$file" >&2 || true
  return 1
}

# The simulator picks a free port and generates a self-signed certificate,
# hence -insecure below.
build/tools/gateway_sim/kestrel-gateway-sim -listen 127.0.0.1:0 -account demo:demo-password \
  >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
gateway=$(wait_for "$work/sim.out" "listening on" | awk '{print $3}')

KESTREL_USERNAME=demo KESTREL_PASSWORD=demo-password \
  build/kestrel-proxy -gateway "$gateway" -insecure -listen 127.0.0.1:0 2>"$work/proxy.log" &
proxy=$!
pids+=($proxy)
socks=$(wait_for "$work/proxy.log" "SOCKS5 proxy listening on" | awk '{print $NF}')

echo "== kestrel-proxy is serving SOCKS5 on $socks; fetching http://intranet.example/ through it" >&2
curl -sS --max-time 20 --socks5-hostname "$socks" http://intranet.example/

kill -INT "$proxy"
wait "$proxy" || true
echo "== proxy log" >&2
cat "$work/proxy.log" >&2
