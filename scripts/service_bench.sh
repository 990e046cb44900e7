#!/usr/bin/env bash
# Builds bench/service/service_bench in Release and runs it once (about two minutes): the time of
# a login at the service's default hash cost for each answer, the rates of 4 clients against the
# service with its database on a disk, and the same work on the store alone. The repetitions of
# all benchmarks run in a random order, so that a busy moment of the shared disk falls on all of
# them alike. Prints the medians over the repetitions with their coefficient of variation, and
# each service rate beside the store's.
#
#   scripts/service_bench.sh                 # build folder build-bench
#   AAI_SERVICE_BENCH_BUILD=<dir> AAI_SERVICE_BENCH_KEEP=<file.json> scripts/service_bench.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${AAI_SERVICE_BENCH_BUILD:-$root/build-bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAAI_BUILD_TESTS=OFF >/dev/null
nice ninja -C "$build" -j2 service_bench >/dev/null

if [[ -n "${AAI_SERVICE_BENCH_KEEP:-}" ]]; then
    json=$AAI_SERVICE_BENCH_KEEP
else
    json=$(mktemp)
    trap 'rm -f "$json"' EXIT
fi

echo "machine: $(nproc) CPUs; state directories on: $(df -T /var/tmp | awk 'NR == 2 {print $1 " (" $2 ")"}')" >&2
nice "$build/bench/service/service_bench" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$json" --benchmark_out_format=json >&2

python3 - "$json" <<'PY'
import json, sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
stats = {}
for r in runs:
    if r.get("run_type") != "aggregate" or "error_occurred" in r:
        continue
    name = r["run_name"].split("/iterations:")[0]
    stats.setdefault(name, {})[r["aggregate_name"]] = r

def median(name, key):
    return stats.get(name, {}).get("median", {}).get(key)

def cv(name, key):
    value = stats.get(name, {}).get("cv", {}).get(key)
    return "" if value is None else f"{100 * value:.0f}%"

print("\n## Login at the default hash cost (in-process, ms per login)\n")
print("| answer | median | cv |")
print("|---|---:|---:|")
for case in ("right_password", "wrong_password", "unknown_login"):
    name = "login_interactive/" + case
    if median(name, "real_time") is not None:
        print(f"| {case} | {median(name, 'real_time'):.1f} | {cv(name, 'real_time')} |")
inter = "login_interactive/interleaved"
if median(inter, "right_ms") is not None:
    print(f"\ninterleaved, medians over repetitions: right {median(inter, 'right_ms'):.1f} ms, "
          f"wrong {median(inter, 'wrong_ms'):.1f} ms ({median(inter, 'wrong_per_right'):.3f} of right, cv "
          f"{cv(inter, 'wrong_per_right')}), unknown {median(inter, 'unknown_ms'):.1f} ms "
          f"({median(inter, 'unknown_per_right'):.3f} of right, cv {cv(inter, 'unknown_per_right')})")

rows = [
    ("add user (least hash cost)", "add_user_minimal_hash", "add_user"),
    ("edit user", "edit_user", "edit_user"),
    ("authenticate (least hash cost)", "authenticate_minimal_hash", "find_user"),
    ("authenticate (default hash cost)", "authenticate_interactive_hash", None),
]
def rate(name):
    value = median(name, "items_per_second")
    return f"{value:,.0f} ({cv(name, 'items_per_second')})" if value is not None else "-"
def ratio(name, floor):
    a, b = median(name, "items_per_second"), median(floor, "items_per_second") if floor else None
    return f"{a / b:.2f}" if a and b else "-"

print("\n## 4 clients at once, database on disk (requests/s, median (cv))\n")
print("| operation | store, 4 threads | service, 4 threads | service, 4 processes | threads/store | processes/store |")
print("|---|---:|---:|---:|---:|---:|")
for label, service, store in rows:
    threads, processes = "service_threads/" + service, "service_processes/" + service
    floor = "store_threads/" + store if store else None
    print(f"| {label} | {rate(floor) if floor else '-'} | {rate(threads)} | {rate(processes)} "
          f"| {ratio(threads, floor)} | {ratio(processes, floor)} |")
errors = [r["name"] + ": " + r.get("error_message", "") for r in runs if r.get("error_occurred")]
if errors:
    print("\nfailed:\n" + "\n".join(errors))
PY
