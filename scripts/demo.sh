#!/usr/bin/env bash
# Builds the example service and client, then runs a session between the two processes: the
# service serves an in-memory users-and-groups store on a private socket, the client administers
# users and groups through it and prints the replies and notifications that come back; then the
# aai command calls the same service from the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/demo}
./scripts/deps.sh

# The first build takes a few minutes: its progress shows, and so does its error if it fails.
echo "== building the example service and client in $dir"
log=$(mktemp)
if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAAI_BUILD_TESTS=OFF -DAAI_BUILD_BENCH=OFF \
     >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "configuring the build failed" >&2
  exit 1
fi
rm -f "$log"
cmake --build "$dir" -j "$(nproc)" --target aai_example_service aai_example_client aai_cli ||
  { echo "the build failed: its error is above" >&2; exit 1; }
echo "== the session"

export ZEL_IPC_DIR
ZEL_IPC_DIR=$(mktemp -d)
trap 'kill "$service" 2>/dev/null || true; rm -rf "$ZEL_IPC_DIR"' EXIT

"$dir/examples/aai_example_service" &
service=$!
for _ in $(seq 200); do
  [ -S "$ZEL_IPC_DIR/AAI.sock" ] && break
  kill -0 "$service" 2>/dev/null || { echo "the service did not start" >&2; exit 1; }
  sleep 0.05
done

"$dir/examples/aai_example_client"

echo "== the same service from the shell"
echo "\$ aai call IUsersAndGroupsServer.validateNetworkUsername margaret"
"$dir/tools/aai/aai" call IUsersAndGroupsServer.validateNetworkUsername margaret
echo "\$ aai describe IUsersAndGroupsServer.checkPasswordComplexity"
"$dir/tools/aai/aai" describe IUsersAndGroupsServer.checkPasswordComplexity

kill -TERM "$service"
wait "$service"
