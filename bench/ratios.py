#!/usr/bin/env python3
"""Ratios of medians from one Google Benchmark JSON report.

  build/bench/codec_benchmark --benchmark_repetitions=15 \
      --benchmark_enable_random_interleaving=true --benchmark_format=json > codec.json
  bench/ratios.py codec.json DumpJson:LibraryDump UnpackMsgpack:LibraryFromMsgpack

Each OURS:PEER pair matches benchmarks named OURS/<case> and PEER/<case>; for every case it prints
both medians and ours/peer (below 1 means ours is faster). Benchmarks measured in real time
(UseRealTime, the name ends in /real_time) are compared in real time, the others in CPU time, which
a busy machine disturbs less.
"""
import json
import sys


def medians(report):
    out = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            clock = "real_time" if b["run_name"].endswith("/real_time") else "cpu_time"
            out[b["run_name"]] = (b[clock], b["time_unit"] + " " + clock.replace("_", " "))
    return out


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        report = json.load(f)
    found = medians(report)
    if not found:
        sys.exit("no median aggregates: run with --benchmark_repetitions=N (N > 1)")
    for pair in sys.argv[2:]:
        ours, peer = pair.split(":")
        for name, (time, unit) in sorted(found.items()):
            if not name.startswith(ours + "/"):
                continue
            case = name[len(ours) + 1:]
            other = found.get(peer + "/" + case)
            if other is None:
                continue
            print(f"{ours} vs {peer} [{case}]: {time:.3f} vs {other[0]:.3f} {unit}, "
                  f"ours/peer time = {time / other[0]:.3f}, ours/peer speed = {other[0] / time:.3f}")


if __name__ == "__main__":
    main()
