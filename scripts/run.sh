#!/usr/bin/env bash
# Sets up, builds and runs the gateway. With a configuration file argument it
# runs the gateway alone against the node that file names. Without one it
# starts the project's fake QEN node on loopback (a local stand-in for a real
# node, for trying the gateway out: it serves varied templates, moves its tip
# now and then and checks every block it gets) and runs the gateway
# non-pooled against it; Ctrl-C stops both.
#
# Demo settings (environment): DEMO_LISTEN_ADDR (default 127.0.0.1; 0.0.0.0
# lets miners on the network in), DEMO_STRATUM_PORT (default 23334),
# DEMO_TIP_SECONDS (default 60: how often the fake node's tip moves),
# DEMO_API_PORT (default 8080: the dashboard on 127.0.0.1; 0 leaves it off).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kovan-gateway
bin="$PWD/build/gateway/kovan-gateway"

if [ $# -ge 1 ]; then
  exec "$bin" --config "$1"
fi

listen_addr="${DEMO_LISTEN_ADDR:-127.0.0.1}"
stratum_port="${DEMO_STRATUM_PORT:-23334}"
tip_seconds="${DEMO_TIP_SECONDS:-60}"
api_port="${DEMO_API_PORT:-8080}"
# The demo's blocks pay this address (the BIP173 example address): the coins
# exist only on the fake node.
demo_address="bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"
demo="$PWD/build/demo"
mkdir -p "$demo"
rm -f "$demo/node.port"
# A fresh password per run; the fake node only listens on loopback.
password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

/usr/bin/python3 tests/functional/framework/fake_node.py --port 0 --port-file "$demo/node.port" \
  --user demo --password "$password" --demo --demo-interval "$tip_seconds" >"$demo/fake_node.log" 2>&1 &
node_pid=$!
trap 'kill "$node_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 100); do
  [ -s "$demo/node.port" ] && break
  if ! kill -0 "$node_pid" 2>/dev/null; then
    echo "the fake node did not start:" >&2
    cat "$demo/fake_node.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$demo/node.port" ]; then
  echo "the fake node did not report its port within 5 s; see $demo/fake_node.log" >&2
  exit 1
fi
port=$(cat "$demo/node.port")
umask 077
cat >"$demo/config.json" <<JSON
{
  "bitcoind": { "rpcurl": "http://127.0.0.1:$port", "rpcuser": "demo", "rpcpassword": "$password" },
  "stratum": { "listen_addr": "$listen_addr", "listen_port": $stratum_port },
  "mining": { "pool_address": "$demo_address" },
  "api": { "listen_addr": "127.0.0.1", "listen_port": $api_port, "miner_listen_port": 0 },
  "orvel": { "pool_host": "", "pooled_mining_only": false }
}
JSON
shown_addr="$listen_addr"
[ "$shown_addr" = "0.0.0.0" ] && shown_addr="<this machine's address>"
echo "Fake QEN node (local stand-in, not a real node) on 127.0.0.1:$port; its log: $demo/fake_node.log"
echo "Miners connect to stratum+tcp://$shown_addr:$stratum_port (any username; blocks pay $demo_address)"
[ "$api_port" != 0 ] && echo "Dashboard: http://127.0.0.1:$api_port/"
"$bin" --config "$demo/config.json"
