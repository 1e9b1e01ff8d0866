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


def rate(row, key="seconds"):
    return int(row["bytes"]) / float(row[key]) / MIB


def download_rows(rows, size):
    stage = by_stage(rows, "download-" + size)
    a = [r for r in stage if r.get("side") == "transfer"]
    bare = [r for r in stage if r.get("side") == "bare"]
    b = [r for r in stage if r.get("side") == "curl"]
    launched = [r for r in stage if r.get("side") == "launched"]
    if not a:
        return []
    vs_bare = [rate(x) / rate(y) for x, y in zip(a, bare)]
    vs_curl = [rate(x) / rate(y) for x, y in zip(a, b)]
    a_peak = [int(x["peak_ws"]) / MIB for x in a]
    a_base = [int(x["peak_ws_before"]) / MIB for x in a]
    # Counters read after exit where the platform keeps them, else the last sample while running.
    b_peak = [(int(x["peak_ws_after_exit"]) or int(x["peak_ws_sampled"])) / MIB for x in launched]
    after_exit = sum(1 for x in launched if int(x["peak_ws_after_exit"]))
    peak_ratios = [x / y for x, y in zip(a_peak, b_peak) if y]
    return [
        ("Download %s to file: throughput vs bare libcurl" % size.upper(), med(vs_bare), "higher", ">= 0.95",
         "HttpsTransfer %.1f MiB/s, bare libcurl program %.1f MiB/s (n=%d pairs)"
         % (med([rate(x) for x in a]), med([rate(x) for x in bare]), len(vs_bare))),
        ("Download %s to file: throughput vs curl.exe" % size.upper(), med(vs_curl), "higher", ">= 0.95",
         "HttpsTransfer %.1f MiB/s, curl.exe %.1f MiB/s (n=%d pairs)"
         % (med([rate(x) for x in a]), med([rate(x) for x in b]), len(vs_curl))),
        ("Download %s to file: peak working set vs curl.exe" % size.upper(), med(peak_ratios), "lower",
         "flat, < 32 MiB",
         "HttpsTransfer %.1f MiB (max %.1f; %.1f MiB before the transfer), curl.exe %.1f MiB (max %.1f; %d of %d "
         "read after exit, the rest sampled while running)"
         % (med(a_peak), max(a_peak or [0]), med(a_base), med(b_peak), max(b_peak or [0]), after_exit, len(launched))),
    ]


def whole_rows(rows, size):
    stage = by_stage(rows, "whole-" + size)
    if not stage:
        return []
    wizard = [float(x["seconds"]) for x in stage if x.get("side") == "wizard"]
    download = [float(x["seconds"]) for x in stage if x.get("side") == "curl"]
    hashing = [float(x["seconds"]) for x in stage if x.get("side") == "bare" and "digest" in x]
    launch = [float(x["seconds"]) for x in stage if x.get("side") == "launch"]
    sums = [d + h + l for d, h, l in zip(download, hashing, launch)]
    ratios = [w / s for w, s in zip(wizard, sums)]
    return [
        ("Whole run %s: button to installer started vs sum of peers" % size.upper(), med(ratios), "lower", "<= 1.10",
         "wizard %.2f s vs %.2f s = curl.exe download %.2f s + bare CNG hash %.2f s + installer start %.3f s "
         "(pairs %s; n=%d pairs)"
         % (med(wizard), med(sums), med(download), med(hashing), med(launch),
            " ".join("%.2f" % r for r in ratios), len(ratios))),
    ]


def retry_rows(rows, size):
    stage = by_stage(rows, "retry-" + size)
    whole = [x for x in stage if x.get("side") == "wizard"]
    retry = [x for x in stage if x.get("side") == "retry"]
    if not retry:
        return []
    ratios = [float(r["seconds"]) / float(w["seconds"]) for w, r in zip(whole, retry)]
    fetched = [(int(r["bytes"]) - int(r["kept"])) / int(r["bytes"]) for r in retry]
    return [
        ("Retry after a cut at 90 %% of %s: button to installer started vs a whole run" % size.upper(), med(ratios),
         "lower", "<= 0.2",
         "retry %.2f s vs whole run %.2f s; the retry fetched %.0f %% of the bytes (n=%d pairs)"
         % (med([float(r["seconds"]) for r in retry]), med([float(w["seconds"]) for w in whole]),
            100 * med(fetched), len(ratios))),
    ]


def proxy_rows(rows, size="256m"):
    """The transfer through a proxy against curl.exe -x through the same proxy, paired by
    round where the lines carry one, else in the order they came."""
    stage = by_stage(rows, "proxy-" + size)
    a = [r for r in stage if r.get("side") == "transfer"]
    b = [r for r in stage if r.get("side") == "curl"]
    if not a:
        return []
    if all("round" in r for r in a + b):
        peers = {r["round"]: r for r in b}
        pairs = [(x, peers[x["round"]]) for x in a if x["round"] in peers]
    else:
        pairs = list(zip(a, b))
    ratios = [rate(x) / rate(y) for x, y in pairs]
    return [
        ("Proxy: download %s through squid, throughput vs curl.exe -x" % size.upper(), med(ratios), "higher",
         ">= 0.95", "HttpsTransfer %.1f MiB/s, curl.exe %.1f MiB/s through the same proxy (n=%d pairs)"
         % (med([rate(x) for x, _ in pairs]), med([rate(y) for _, y in pairs]), len(pairs))),
    ]


def checksum_rows(rows):
    r = by_stage(rows, "checksum")
    prod = [float(x["seconds"]) for x in r if x.get("side") == "product"]
    bare = [float(x["seconds"]) for x in r if x.get("side") == "bare"]
    host = [float(x["seconds"]) for x in r if x.get("side") == "sha256sum"]
    if not prod:
        return []
    size = int(next((x["bytes"] for x in r if "bytes" in x), 1 << 30)) / MIB
    # Time ratio turned into a throughput ratio: above 1 means ComputeFileSha256 is faster.
    vs_bare = [b / p for p, b in zip(prod, bare)]
    vs_host = [h / p for p, h in zip(prod, host)]
    return [
        ("ComputeFileSha256 1 GiB vs bare CNG loop", med(vs_bare), "higher", "~1",
         "%.0f MiB/s vs %.0f MiB/s (n=%d)" % (size / med(prod), size / med(bare), len(prod))),
        ("ComputeFileSha256 1 GiB vs host sha256sum (reference)", med(vs_host), "higher", "none (native program)",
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
        ("Logging%s: lines/s into the file, 4 threads" % label, med([a / b for a, b in zip(logged, direct)]), "higher",
         ">= 0.8" if not label else "none (Wine's debug output)",
         "%.0f lines/s vs %.0f lines/s written straight by one thread (%s lines, n=%d)"
         % (med(logged), med(direct), lines, len(runs))),
        ("Logging%s: caller's cost per accepted line" % label, med([a / b for a, b in zip(caller, direct_ns)]), "lower",
         "CPU < 2 us per line" if not label else "none (Wine's debug output)",
         "%.1f us per line on each of 4 threads (%.1f us of thread CPU time) vs %.1f us per line written straight"
         % (med(caller) / 1000, med(caller_cpu) / 1000, med(direct_ns) / 1000)),
    ]


def coinstaller_rows(rows):
    r = [x for x in by_stage(rows, "coinstaller") if x.get("summary") == "coinstaller"]
    if not r:
        return []
    x = r[-1]
    return [("Co-installer export, code 0x1E", float(x["ratio"]), "lower", "~1 (the walk it contains)",
             "%.2f ms per call vs %.2f ms per bare snapshot walk (%s processes, %s calls; min %.2f / %.2f ms)"
             % (float(x["export_ms"]), float(x["walk_ms"]), x["processes"], x["calls"], float(x["export_min_ms"]),
                float(x["walk_min_ms"])))]


def window_rows(rows):
    runs = [x for x in by_stage(rows, "window") if "run" in x]
    if not runs:
        return []
    a = [float(x["a_ms"]) for x in runs]
    b = [float(x["b_ms"]) for x in runs]
    ar = [float(x["a_responsive_ms"]) for x in runs]
    br = [float(x["b_responsive_ms"]) for x in runs]
    return [
        ("Wizard start to visible window", med([x / y for x, y in zip(a, b)]), "lower", "<= 1.2",
         "TavuronAIApp %.0f ms vs minimal dialog %.0f ms (n=%d pairs)" % (med(a), med(b), len(runs))),
        ("Wizard start to answering window (message loop runs)", med([x / y for x, y in zip(ar, br)]), "lower",
         "none (shows the work after the window is shown)",
         "TavuronAIApp %.0f ms vs minimal dialog %.0f ms (n=%d pairs)" % (med(ar), med(br), len(runs))),
    ]


STEPS = ["entry", "single_instance", "logging", "com", "window_class", "common_controls", "dialog", "shown",
         "controller"]


def step_table(rows):
    runs = [x for x in by_stage(rows, "window-steps") if "run" in x]
    if not runs:
        return []
    lines = ["", "Wizard start-up steps (traced copy of the wizard, medians of %d starts; ms from before "
             "CreateProcessW):" % len(runs), "", "| Step ends | At (ms) | Step took (ms) |", "|---|---|---|"]
    marks = []
    for step in STEPS + ["visible_ms", "responsive_ms"]:
        values = [float(x[step]) for x in runs if step in x]
        if values:
            marks.append((med(values), step.replace("_ms", " (seen by the benchmark)")))
    previous = 0.0
    for at, step in sorted(marks):
        lines.append("| %s | %.1f | %.1f |" % (step, at, at - previous))
        previous = at
    return lines


# The stage whose RESULT lines each figure reads.
def figure_stage(name):
    for prefix, stage in (("Download", "download"), ("Whole run", "whole"), ("ComputeFileSha256", "checksum"),
                          ("Logging", "logging"), ("Co-installer", "coinstaller"), ("Wizard start", "window"),
                          ("Proxy", "proxy")):
        if name.startswith(prefix):
            return stage
    return None


def stage_table(rows):
    status = [x for x in rows if x["stage"] == "status"]
    if not status:
        return []
    lines = ["", "| Stage | Outcome | Minutes |", "|---|---|---|"]
    for x in status:
        outcome = "completed" if x["outcome"] == "completed" else "FAILED (exit %s)" % x.get("exit", "?")
        lines.append("| %s | %s | %.1f |" % (x["name"], outcome, int(x["seconds"]) / 60.0))
    return lines


def main():
    rows = parse(sys.argv[1])
    failed = {x["name"] for x in rows if x["stage"] == "status" and x["outcome"] != "completed"}
    table = []
    table += download_rows(rows, "256m")
    table += download_rows(rows, "1g")
    table += whole_rows(rows, "256m")
    table += whole_rows(rows, "1g")
    table += retry_rows(rows, "256m")
    table += proxy_rows(rows)
    table += checksum_rows(rows)
    table += logging_rows(rows, "logging", "")
    table += logging_rows(rows, "logging-debug", " (debugger sink on too)")
    table += coinstaller_rows(rows)
    table += window_rows(rows)
    print("| Figure | Ratio (ours / peer) | Better | Goal | Absolute (medians) |")
    print("|---|---|---|---|---|")
    for name, ratio, better, goal, detail in table:
        if figure_stage(name) in failed:
            detail += "; STAGE FAILED part-way, from the pairs before the failure"
        print("| %s | %.2f | %s | %s | %s |" % (name, ratio, better, goal, detail))
    for line in step_table(rows):
        print(line)
    for line in stage_table(rows):
        print(line)


if __name__ == "__main__":
    main()
