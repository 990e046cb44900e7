#!/usr/bin/env bash
# System calls per call, beside the raw round trip's: each call and its floor runs a fixed number of
# iterations under `strace -f -c` (both processes), twice with different counts, and the difference
# divided by the difference in iterations is what one call makes, without anything set up once.
#
#   scripts/syscalls.sh                   # build folder build/release, 2,000 and 4,000 iterations
#   AAI_BENCH_BUILD=<dir> scripts/syscalls.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${AAI_BENCH_BUILD:-$root/build/release}
command -v strace >/dev/null || { echo "syscalls.sh: strace is not installed" >&2; exit 2; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAAI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target rpc_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {  # count FILTER ITERATIONS -> the strace summary file
    AAI_BENCH_ITERATIONS=$2 strace -f -c -o "$out/$2.txt" "$build/bench/rpc_bench" \
        --benchmark_filter="$1" >/dev/null 2>&1
    echo "$out/$2.txt"
}

echo "| benchmark | system calls per call | of which |"
echo "|---|---|---|"
for name in floor/void_localuser call/void_localuser floor/check_password call/check_password \
            floor/callback call/callback; do
    small=$(count "^$name/" 2000)
    large=$(count "^$name/" 4000)
    python3 - "$small" "$large" "$name" <<'PY'
import sys

def calls(path):
    counted = {}
    for line in open(path):
        fields = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] not in ("total",):
            counted[fields[-1]] = int(fields[3])
    return counted

small, large = calls(sys.argv[1]), calls(sys.argv[2])
per = {k: (large.get(k, 0) - small.get(k, 0)) / 2000 for k in set(small) | set(large)}
shown = {k: v for k, v in per.items() if abs(v) >= 0.05}
detail = ", ".join(f"{k} {v:.2f}" for k, v in sorted(shown.items(), key=lambda kv: -kv[1]))
print(f"| {sys.argv[3]} | {sum(shown.values()):.2f} | {detail} |")
PY
done
