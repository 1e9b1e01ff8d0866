#!/usr/bin/env python3
"""Turns the RESULT lines that scripts/bench.sh collected into the benchmark table.

Input lines look like "stage=NAME key=value ...". Ratios are the median of the ratios of
adjacent pairs (A then B, taken right after each other), so slow phases of a noisy
machine hit both sides of a pair; the absolute figures beside them are medians per side.
"""
import statistics
import sys

MIB = 1024 * 1024


def parse(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = dict(p.split("=", 1) for p in line.split() if "=" in p)
            if "stage" in fields:
                rows.append(fields)
    return rows


def med(values):
    return statistics.median(values) if values else float("nan")


def by_stage(rows, stage):
    return [r for r in rows if r["stage"] == stage]


def download_rows(rows, size):
    a = [r for r in by_stage(rows, "download-" + size) if r.get("side") == "transfer"]
    b = [r for r in by_stage(rows, "download-" + size) if r.get("side") == "curl"]
    launched = [r for r in by_stage(rows, "download-" + size) if r.get("side") == "launched"]
    pairs = list(zip(a, b))
    a_rate = [int(x["bytes"]) / float(x["seconds"]) / MIB for x in a]
    b_rate = [int(x["bytes"]) / float(x["seconds"]) / MIB for x in b]
    ratios = [(int(x["bytes"]) / float(x["seconds"])) / (int(y["bytes"]) / float(y["seconds"])) for x, y in pairs]
    a_peak = [int(x["peak_ws"]) / MIB for x in a]
    a_base = [int(x["peak_ws_before"]) / MIB for x in a]
    # Counters read after exit where the platform keeps them, else the last sample while running.
    b_peak = [(int(x["peak_ws_after_exit"]) or int(x["peak_ws_sampled"])) / MIB for x in launched]
    after_exit = sum(1 for x in launched if int(x["peak_ws_after_exit"]))
    peak_ratios = [x / y for x, y in zip(a_peak, b_peak) if y]
    return [
        ("Download %s to file: throughput" % size.upper(), med(ratios), "higher", ">= 0.95",
         "HttpsTransfer %.1f MiB/s, curl.exe %.1f MiB/s (n=%d pairs)" % (med(a_rate), med(b_rate), len(pairs))),
        ("Download %s to file: peak working set" % size.upper(), med(peak_ratios), "lower", "flat, < 32 MiB",
         "HttpsTransfer %.1f MiB (max %.1f; %.1f MiB before the transfer), curl.exe %.1f MiB (max %.1f; %d of %d "
         "read after exit, the rest sampled while running)"
         % (med(a_peak), max(a_peak or [0]), med(a_base), med(b_peak), max(b_peak or [0]), after_exit, len(launched))),
    ]


def checksum_rows(rows):
    r = by_stage(rows, "checksum")
    prod = [float(x["seconds"]) for x in r if x.get("side") == "product"]
    bare = [float(x["seconds"]) for x in r if x.get("side") == "bare"]
    host = [float(x["seconds"]) for x in r if x.get("side") == "sha256sum"]
    size = int(next((x["bytes"] for x in r if "bytes" in x), 1 << 30)) / MIB
    # Time ratio turned into a throughput ratio: above 1 means ComputeFileSha256 is faster.
    vs_bare = [b / p for p, b in zip(prod, bare)]
    vs_host = [h / p for p, h in zip(prod, host)]
    return [
        ("ComputeFileSha256 1 GiB vs bare CNG loop", med(vs_bare), "higher", "~1",
         "%.0f MiB/s vs %.0f MiB/s (n=%d)" % (size / med(prod), size / med(bare), len(prod))),
        ("ComputeFileSha256 1 GiB vs host sha256sum", med(vs_host), "higher", "-",
         "%.0f MiB/s vs %.0f MiB/s (n=%d)" % (size / med(prod), size / med(host), len(prod))),
    ]


def logging_rows(rows, stage, label):
    runs = [x for x in by_stage(rows, stage) if "run" in x]
    if not runs:
        return []
    logged = [float(x["logged_lines_per_s"]) for x in runs]
    direct = [float(x["direct_lines_per_s"]) for x in runs]
    caller = [float(x["caller_ns_per_line"]) for x in runs]
    caller_cpu = [float(x["caller_cpu_ns_per_line"]) for x in runs]
    direct_ns = [1e9 / d for d in direct]
    lines = next(x["lines"] for x in by_stage(rows, stage) if "lines" in x)
    return [
        ("Logging%s: lines/s into the file, 4 threads" % label, med([a / b for a, b in zip(logged, direct)]), "higher", "-",
         "%.0f lines/s vs %.0f lines/s written straight by one thread (%s lines, n=%d)"
         % (med(logged), med(direct), lines, len(runs))),
        ("Logging%s: caller's cost per accepted line" % label, med([a / b for a, b in zip(caller, direct_ns)]), "lower", "-",
         "%.1f us per line on each of 4 threads (%.1f us of thread CPU time) vs %.1f us per line written straight"
         % (med(caller) / 1000, med(caller_cpu) / 1000, med(direct_ns) / 1000)),
    ]


def coinstaller_rows(rows):
    r = [x for x in by_stage(rows, "coinstaller") if x.get("summary") == "coinstaller"]
    if not r:
        return []
    x = r[-1]
    return [("Co-installer export, code 0x1E", float(x["ratio"]), "lower", "-",
             "%.2f ms per call vs %.2f ms per bare snapshot walk (%s processes, %s calls; min %.2f / %.2f ms)"
             % (float(x["export_ms"]), float(x["walk_ms"]), x["processes"], x["calls"], float(x["export_min_ms"]),
                float(x["walk_min_ms"])))]


def window_rows(rows):
    runs = [x for x in by_stage(rows, "window") if "run" in x]
    if not runs:
        return []
    a = [float(x["a_ms"]) for x in runs]
    b = [float(x["b_ms"]) for x in runs]
    return [("Wizard start to visible window", med([x / y for x, y in zip(a, b)]), "lower", "-",
             "TavuronAIApp %.0f ms vs minimal dialog %.0f ms (n=%d pairs)" % (med(a), med(b), len(runs)))]


def main():
    rows = parse(sys.argv[1])
    table = []
    table += download_rows(rows, "256m")
    table += download_rows(rows, "1g")
    table += checksum_rows(rows)
    table += logging_rows(rows, "logging", "")
    table += logging_rows(rows, "logging-debug", " (debugger sink on too)")
    table += coinstaller_rows(rows)
    table += window_rows(rows)
    print("| Figure | Ratio (ours / peer) | Better | Goal | Absolute (medians) |")
    print("|---|---|---|---|---|")
    for name, ratio, better, goal, detail in table:
        print("| %s | %.2f | %s | %s | %s |" % (name, ratio, better, goal, detail))


if __name__ == "__main__":
    main()
