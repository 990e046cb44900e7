#!/usr/bin/env python3
"""The table of docs/performance.md from benchmark runs kept by scripts/bench.sh.

    scripts/bench_table.py RUN_DIR [RUN_DIR ...]

Each RUN_DIR holds one run's codec.json, free.json and pinned.json (AAI_BENCH_KEEP), and
frameworks-free.json and frameworks-pinned.json when frameworks_bench was built. Every figure
is the median of that run's repetitions; with several runs, each cell is the median over the runs
and the ratio column adds the range of the runs' ratios, since figures move from run to run more
than within one.
"""
import json
import os
import statistics
import sys

NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    result = {}
    for run in runs:
        # A benchmark of one repetition (the deadline's lateness) has no aggregates: its one run.
        single = run.get("repetitions") == 1 and run.get("run_type") == "iteration"
        if run.get("aggregate_name") != "median" and not single:
            continue
        name = run["run_name"].split("/real_time")[0].split("/iterations:")[0]
        run["ns"] = run["real_time"] * NS[run.get("time_unit", "ns")]
        result[name] = run
    return result


def fmt_ns(ns):
    return "%.0f ns" % ns if ns < 10_000 else "%.1f µs" % (ns / 1e3)


class Row:
    """One measurement: its value, its floor and the ratio between them, for one run."""

    def __init__(self, label, mode, value, floor, floor_label, ratio, ratio_fmt, target, met, value_fmt=fmt_ns):
        self.key = (label, mode)
        self.value, self.floor, self.ratio = value, floor, ratio
        self.floor_label, self.ratio_fmt, self.target, self.met, self.value_fmt = (
            floor_label, ratio_fmt, target, met, value_fmt)


def rows_of(run_dir):
    rows = []

    def ratio_row(label, mode, runs, name, floor, floor_label, limit):
        if name not in runs or floor not in runs:
            return
        ratio = runs[name]["ns"] / runs[floor]["ns"]
        rows.append(Row(label, mode, runs[name]["ns"], runs[floor]["ns"], floor_label, ratio, "%.2f×",
                        "≤ %g×" % limit if limit else "—", (lambda r: r <= limit) if limit else None))

    codec = medians(os.path.join(run_dir, "codec.json"))
    for record in ("LocalUser", "Domain"):
        ratio_row("%s encode+decode" % record, "—", codec, "BM_%s_RoundTrip" % record, "BM_%s_Memcpy" % record,
                  "memcpy", 40)

    for mode, file in (("free", "free.json"), ("pinned", "pinned.json")):
        runs = medians(os.path.join(run_dir, file))
        ratio_row("void call with a LocalUser", mode, runs, "call/void_localuser", "floor/void_localuser",
                  "raw round trip", 1.15)
        # The same call made with other frameworks, each held to frameworks_bench's own floor of
        # our call's bytes, measured in its run.
        frameworks = os.path.join(run_dir, "frameworks-%s.json" % mode)
        if os.path.exists(frameworks):
            others = medians(frameworks)
            for name, label in (("grpc/void_localuser", "same void call, gRPC (unary, Unix socket)"),
                                ("capnp/void_localuser", "same void call, Cap'n Proto RPC (Unix socket)")):
                ratio_row(label, mode, others, name, "floor/void_localuser", "raw round trip", None)
            # Ours beside the quicker of the two, each as a ratio to its own floor of the same run.
            theirs = [others[n]["ns"] / others["floor/void_localuser"]["ns"]
                      for n in ("grpc/void_localuser", "capnp/void_localuser") if n in others]
            ours = "call/void_localuser"
            if theirs and ours in runs and "floor/void_localuser" in others:
                mine = runs[ours]["ns"] / runs["floor/void_localuser"]["ns"]
                rows.append(Row("our void call's ratio beside the best other framework's", mode, mine, None, "",
                                mine / min(theirs), "%.2f×", "< 1×", lambda r: r < 1,
                                lambda r: "%.2f× its floor" % r))
        ratio_row("void call with a bool (setFlag1)", mode, runs, "call/void_bool", "floor/void_bool",
                  "raw round trip", None)
        ratio_row("call with a result (checkPasswordComplexity)", mode, runs, "call/check_password",
                  "floor/check_password", "raw round trip", 1.15)
        ratio_row("call with a callback", mode, runs, "call/callback", "floor/callback", "two raw round trips", 1.15)
        two, floor = "call2/void_localuser_two_threads", "floor/void_localuser"
        if two in runs and floor in runs:
            # Time per call of the two threads together (wall time / calls): calls per raw round trip.
            per_rt = runs[floor]["ns"] / runs[two]["ns"]
            least = 1.4 if mode == "free" else 0.9
            rows.append(Row("two threads, one connection", mode, runs[two]["ns"], runs[floor]["ns"],
                            "raw round trip", per_rt, "%.2f calls per round trip", "≥ %g" % least,
                            lambda r, l=least: r >= l, lambda ns: fmt_ns(ns) + " per call"))
        sink = "inprocess/sink_localuser"
        if sink in runs:
            # Two decimals: the benchmark's own bookkeeping adds a few allocations per run.
            allocs = round(runs[sink].get("allocs_per_call", float("nan")), 2)
            decode = round(runs[sink].get("record_decode_allocs", float("nan")), 2)
            rows.append(Row("in-process userChanged (a LocalUser alone)", mode, runs[sink]["ns"], decode,
                            "allocations (decoding the record)", allocs, "%.2f allocations per call",
                            "≤ decoding + 2", lambda a, d=decode: a <= d + 2))
        late = "deadline/lateness"
        if late in runs:
            median = runs[late].get("lateness_median_us", float("nan"))
            worst = runs[late].get("lateness_worst_us", float("nan"))
            rows.append(Row("a caller let go after its deadline (1,000 calls)", mode, median, None, "", worst,
                            "worst %.0f µs", "≤ 100 ms", lambda w: w <= 100_000, lambda us: "%.0f µs" % us))
        many = "scale/void_bool_idle_connections"
        if many in runs:
            # As many connections as the descriptor limit allowed, up to 10,000: the row says how many.
            count = "{:,}".format(int(runs[many].get("connections", 0)))
            ratio_row("setFlag1 on the last of %s connections" % count, mode, runs, many, "call/void_bool",
                      "setFlag1 on one connection", 1.1)
            kib = runs[many].get("service_rss_kib_per_connection", float("nan"))
            rows.append(Row("service memory per idle connection (%s)" % count, mode, kib, None, "", None, "",
                            "≤ 32 KiB", lambda _, k=kib: k <= 32, lambda k: "%.1f KiB" % k))
        user_list, raw, codec = "call/user_list_10000", "floor/user_list_bytes", "floor/user_list_codec"
        if user_list in runs and raw in runs and codec in runs:
            # The transport's floor and the codec's, measured apart in the same run, added.
            floor_ns = runs[raw]["ns"] + runs[codec]["ns"]
            rows.append(Row("a list of 10,000 users, service to client", mode, runs[user_list]["ns"], floor_ns,
                            "raw round trip of its bytes + encode and decode", runs[user_list]["ns"] / floor_ns,
                            "%.2f×", "≤ 1.5×", lambda r: r <= 1.5))
            per_byte = lambda p: "%.2f× its message" % p
            peak = runs[codec].get("decode_peak_per_message_byte", float("nan"))
            rows.append(Row("heap held at once decoding that list", mode, peak, None, "", None, "", "≤ 3× its message",
                            lambda p: p <= 3, per_byte))
            received = runs[user_list].get("receive_peak_per_message_byte", float("nan"))
            rows.append(Row("heap held at once receiving it (frame and list)", mode, received, None, "", None, "",
                            "—", None, per_byte))
        ratio_row("userChanged to 100 sinks on 100 connections, one after the other", mode, runs,
                  "fanout/user_changed_100_sinks", "floor/fanout_100_round_trips", "101 raw round trips", 1.3)
        for name, label, limit in (("inprocess/argless", "in-process call without arguments", 2),
                                   ("inprocess/void_localuser", "in-process editUser (a LocalUser and a handler)",
                                    9)):
            if name in runs:
                allocs = round(runs[name].get("allocs_per_call", float("nan")), 2)
                rows.append(Row(label, mode, runs[name]["ns"], None, "", allocs, "%.2f allocations per call",
                                "≤ %g allocations" % limit if limit else "—",
                                (lambda a, l=limit: a <= l) if limit else None))
    return rows


def cell_floor(row, floor):
    if floor is None:
        return "—"
    if row.floor_label.startswith("allocations"):
        return "%.2f %s" % (floor, row.floor_label)
    return "%s (%s)" % (fmt_ns(floor), row.floor_label)


def main(run_dirs):
    per_run = [rows_of(d) for d in run_dirs]
    print("| measurement | CPUs | median | floor (median) | ratio | target | status |")
    print("|---|---|---|---|---|---|---|")
    for first in per_run[0]:
        same = [r for rows in per_run for r in rows if r.key == first.key]
        value = statistics.median(r.value for r in same)
        floor = statistics.median(r.floor for r in same) if first.floor is not None else None
        ratio_cell, status = "—", ""
        if first.ratio is not None:
            ratios = [r.ratio for r in same]
            ratio = statistics.median(ratios)
            ratio_cell = first.ratio_fmt % ratio
            if len(same) > 1 and max(ratios) > min(ratios):
                ratio_cell += " (runs %.2f–%.2f)" % (min(ratios), max(ratios))
        else:
            ratio = None
        if first.met is not None:
            status = "met" if first.met(ratio if ratio is not None else value) else "not met"
        print("| " + " | ".join((first.key[0], first.key[1], first.value_fmt(value), cell_floor(first, floor),
                                 ratio_cell, first.target, status)) + " |")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
