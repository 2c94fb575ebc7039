#!/usr/bin/env bash
# Sets up, builds and runs the gateway. With a configuration file argument it
# runs the gateway alone against the node that file names. Without one it
# starts the project's fake QEN node on loopback (a local stand-in for a real
# node, for trying the gateway out) and runs the gateway non-pooled against it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kovan-gateway
bin="$PWD/build/gateway/kovan-gateway"

if [ $# -ge 1 ]; then
  exec "$bin" --config "$1"
fi

demo="$PWD/build/demo"
mkdir -p "$demo"
/usr/bin/python3 tests/functional/fake_node.py --port 0 --port-file "$demo/node.port" \
  --user demo --password demo --demo >"$demo/fake_node.log" 2>&1 &
node_pid=$!
trap 'kill "$node_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$demo/node.port" ] && break; sleep 0.05; done
port=$(cat "$demo/node.port")
cat >"$demo/config.json" <<JSON
{
  "bitcoind": { "rpcurl": "http://127.0.0.1:$port", "rpcuser": "demo", "rpcpassword": "demo" },
  "stratum": { "listen_addr": "127.0.0.1", "listen_port": 23334 },
  "mining": { "pool_address": "DEMO_ADDRESS" },
  "orvel": { "pool_host": "", "pooled_mining_only": false }
}
JSON
echo "Fake QEN node (local stand-in) on 127.0.0.1:$port; log in $demo/fake_node.log"
echo "Miners connect to stratum+tcp://127.0.0.1:23334"
"$bin" --config "$demo/config.json"
