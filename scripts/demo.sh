#!/usr/bin/env bash
# Builds the example service and client, then runs a session between the two processes: the
# service keeps its users and groups in a database in a state directory and serves them on a
# private socket, the client administers users and groups through it and prints the replies and
# notifications that come back; then the aai command calls the same service from the shell; then
# the service is stopped and started again, and the user the client added logs in.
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
state=$ZEL_IPC_DIR/state

start_service() {
  rm -f "$ZEL_IPC_DIR/AAI.sock"
  "$dir/examples/aai_example_service" --state-dir "$state" &
  service=$!
  for _ in $(seq 200); do
    [ -S "$ZEL_IPC_DIR/AAI.sock" ] && return
    kill -0 "$service" 2>/dev/null || { echo "the service did not start" >&2; exit 1; }
    sleep 0.05
  done
}
start_service

"$dir/examples/aai_example_client"

echo "== the same service from the shell"
echo "\$ aai call IUsersAndGroupsServer.validateNetworkUsername margaret"
"$dir/tools/aai/aai" call IUsersAndGroupsServer.validateNetworkUsername margaret
echo "\$ aai describe IUsersAndGroupsServer.checkPasswordComplexity"
"$dir/tools/aai/aai" describe IUsersAndGroupsServer.checkPasswordComplexity

echo "== the service stopped and started again: what it committed is still there"
kill -TERM "$service"
wait "$service"
start_service
echo "\$ aai call IUsersAndGroupsServer.authenticateUser '{\"loginName\": \"Margaret H. Lindqvist\", \"sessionId\": 1}' 'Initial#Passw0rd' '[]'"
"$dir/tools/aai/aai" call IUsersAndGroupsServer.authenticateUser \
  '{"loginName": "Margaret H. Lindqvist", "sessionId": 1}' 'Initial#Passw0rd' '[]'
echo "\$ grep -c 'Initial#Passw0rd' $state/aai.db*   # passwords are kept only as argon2id hashes"
grep -c 'Initial#Passw0rd' "$state"/aai.db* || true

kill -TERM "$service"
wait "$service"
