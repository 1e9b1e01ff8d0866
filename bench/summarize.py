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


def rounds(rows, stage):
    """The kept rounds of one stage: {round: [rows]}, in order. A round is kept whole or not at all."""
    out = {}
    for r in by_stage(rows, stage):
        if "round" in r:
            out.setdefault(int(r["round"]), []).append(r)
    return [out[k] for k in sorted(out)]


def pick(round_rows, **want):
    """The one row of a round with the given fields (None when absent)."""
    for r in round_rows:
        if all(r.get(k) == v for k, v in want.items()) and ("part" in want or "part" not in r):
            return r
    return None


def pairs_text(ratios):
    return " ".join("%.2f" % r for r in ratios)


def download_rows(rows, size):
    runs = rounds(rows, "download-" + size)
    runs = [r for r in runs if pick(r, side="transfer") and pick(r, side="bare") and pick(r, side="curl")]
    if not runs:
        return []
    a = [pick(r, side="transfer") for r in runs]
    bare = [pick(r, side="bare") for r in runs]
    b = [pick(r, side="curl") for r in runs]
    launched = [pick(r, side="launched") for r in runs]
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
         "HttpsTransfer %.1f MiB/s, bare libcurl program %.1f MiB/s (pairs %s; n=%d)"
         % (med([rate(x) for x in a]), med([rate(x) for x in bare]), pairs_text(vs_bare), len(vs_bare))),
        ("Download %s to file: throughput vs curl.exe (reference)" % size.upper(), med(vs_curl), "higher",
         "none (another program: 100 KiB receive buffer)",
         "HttpsTransfer %.1f MiB/s, curl.exe %.1f MiB/s (n=%d)"
         % (med([rate(x) for x in a]), med([rate(x) for x in b]), len(vs_curl))),
        ("Download %s to file: peak working set vs curl.exe" % size.upper(), med(peak_ratios), "lower",
         "flat, < 32 MiB",
         "HttpsTransfer %.1f MiB (max %.1f; %.1f MiB before the transfer), curl.exe %.1f MiB (max %.1f; %d of %d "
         "read after exit, the rest sampled while running)"
         % (med(a_peak), max(a_peak or [0]), med(a_base), med(b_peak), max(b_peak or [0]), after_exit, len(launched))),
    ]


def seconds(row):
    return float(row["seconds"])


def whole_rows(rows, size):
    runs = rounds(rows, "whole-" + size)
    if not runs:
        return []
    wizard = [seconds(pick(r, side="wizard")) for r in runs]
    download = [seconds(pick(r, part="download", side="bare")) for r in runs]
    hashing = [seconds(pick(r, part="hash", side="bare")) for r in runs]
    start = [seconds(pick(r, part="start", side="launch")) for r in runs]
    curl = [seconds(pick(r, part="reference", side="curl")) for r in runs]
    sums = [d + h + s for d, h, s in zip(download, hashing, start)]
    curl_sums = [c + h + s for c, h, s in zip(curl, hashing, start)]
    ratios = [w / s for w, s in zip(wizard, sums)]
    curl_ratios = [w / s for w, s in zip(wizard, curl_sums)]
    return [
        ("Whole run %s: button to installer started vs bare libcurl + hash + start" % size.upper(), med(ratios),
         "lower", "<= 1.10",
         "wizard %.2f s vs %.2f s = bare libcurl download %.2f s + bare CNG hash %.2f s + installer start %.3f s "
         "(pairs %s; n=%d)"
         % (med(wizard), med(sums), med(download), med(hashing), med(start), pairs_text(ratios), len(ratios))),
        ("Whole run %s: vs curl.exe + hash + start (reference)" % size.upper(), med(curl_ratios), "lower", "none",
         "wizard %.2f s vs %.2f s, curl.exe download %.2f s (n=%d)"
         % (med(wizard), med(curl_sums), med(curl), len(curl_ratios))),
    ]


def retry_rows(rows, size):
    runs = rounds(rows, "retry-" + size)
    if not runs:
        return []
    retry = [pick(r, side="retry") for r in runs]
    served = [pick(r, side="served", part="wizard") for r in runs]
    bare_served = [pick(r, side="served", part="bare") for r in runs]
    download = [seconds(pick(r, part="download", side="bare")) for r in runs]
    hashing = [seconds(pick(r, part="hash", side="bare")) for r in runs]
    start = [seconds(pick(r, part="start", side="launch")) for r in runs]
    whole = [seconds(pick(r, part="reference", side="wizard")) for r in runs]
    sums = [d + h + s for d, h, s in zip(download, hashing, start)]
    ratios = [seconds(r) / s for r, s in zip(retry, sums)]
    vs_whole = [seconds(r) / w for r, w in zip(retry, whole)]
    total = int(retry[0]["bytes"])
    fetched = [int(x["bytes"]) for x in served]
    statuses = sorted({x["statuses"] for x in served})
    return [
        ("Retry after a cut at 90 %% of %s: button to installer started vs bare Range download + hash + start"
         % size.upper(), med(ratios), "lower", "<= 1.10",
         "retry %.2f s vs %.2f s = bare Range download %.2f s + bare CNG hash %.2f s + installer start %.3f s; "
         "nginx sent the wizard %.1f %% of the bytes (%s; the bare program %.1f %%) (pairs %s; n=%d)"
         % (med([seconds(r) for r in retry]), med(sums), med(download), med(hashing), med(start),
            100.0 * med(fetched) / total, " / ".join("status " + s for s in statuses),
            100.0 * med([int(x["bytes"]) for x in bare_served]) / total, pairs_text(ratios), len(ratios))),
        ("Retry after a cut at 90 %% of %s: vs a whole run of the wizard (reference)" % size.upper(), med(vs_whole),
         "lower", "none (the hash of the whole file is in both)",
         "retry %.2f s vs whole run %.2f s (n=%d)" % (med([seconds(r) for r in retry]), med(whole), len(vs_whole))),
    ]


def proxy_rows(rows, size="256m"):
    """The transfer through a proxy against curl.exe -x through the same proxy."""
    runs = rounds(rows, "proxy-" + size)
    runs = [r for r in runs if pick(r, side="transfer") and pick(r, side="curl")]
    if not runs:
        return []
    a = [pick(r, side="transfer") for r in runs]
    b = [pick(r, side="curl") for r in runs]
    ratios = [rate(x) / rate(y) for x, y in zip(a, b)]
    return [
        ("Proxy: download %s through squid, throughput vs curl.exe -x" % size.upper(), med(ratios), "higher",
         ">= 0.95", "HttpsTransfer %.1f MiB/s, curl.exe %.1f MiB/s through the same proxy (pairs %s; n=%d)"
         % (med([rate(x) for x in a]), med([rate(y) for y in b]), pairs_text(ratios), len(ratios))),
    ]


def checksum_rows(rows):
    runs = rounds(rows, "checksum")
    if not runs:
        return []
    prod = [seconds(pick(r, side="product")) for r in runs]
    bare = [seconds(pick(r, side="bare")) for r in runs]
    host = [seconds(pick(r, side="sha256sum")) for r in runs]
    size = int(next((x["bytes"] for x in by_stage(rows, "checksum") if "bytes" in x and "round" not in x),
                    1 << 30)) / MIB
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
    formatting = [float(x["format_cpu_ns_per_line"]) for x in runs if "format_cpu_ns_per_line" in x]
    own = ("; building the same message through a stream alone: %.1f us of thread CPU time" % (med(formatting) / 1000)
           if formatting else "")
    lines = next(x["lines"] for x in by_stage(rows, stage) if "lines" in x)
    return [
        ("Logging%s: lines/s into the file, 4 threads" % label, med([a / b for a, b in zip(logged, direct)]), "higher",
         ">= 0.8" if not label else "none (Wine's debug output)",
         "%.0f lines/s vs %.0f lines/s written straight by one thread (%s lines, n=%d)"
         % (med(logged), med(direct), lines, len(runs))),
        ("Logging%s: caller's cost per accepted line" % label, med([a / b for a, b in zip(caller, direct_ns)]), "lower",
         "CPU < 2 us per line" if not label else "none (Wine's debug output)",
         "%.1f us per line on each of 4 threads (%.1f us of thread CPU time%s) vs %.1f us per line written straight"
         % (med(caller) / 1000, med(caller_cpu) / 1000, own, med(direct_ns) / 1000)),
    ]


def coinstaller_rows(rows):
    r = [x for x in by_stage(rows, "coinstaller") if x.get("summary") == "coinstaller"]
    if not r:
        return []
    x = r[-1]
    return [("Co-installer export, code 0x1E, vs the bare chain of its system calls", float(x["ratio_chain"]), "lower",
             "<= 1.10",
             "%.2f ms per call vs %.2f ms per bare chain (%s processes, %s calls; min %.2f / %.2f ms)"
             % (float(x["export_ms"]), float(x["chain_ms"]), x["processes"], x["calls"], float(x["export_min_ms"]),
                float(x["chain_min_ms"]))),
            ("Co-installer export, code 0x1E, vs a bare snapshot walk (reference)", float(x["ratio_walk"]), "lower",
             "none (the largest call of the chain)",
             "%.2f ms per call vs %.2f ms per bare walk (min %.2f ms)"
             % (float(x["export_ms"]), float(x["walk_ms"]), float(x["walk_min_ms"])))]


def window_rows(rows, stage, peer, goal, reference):
    runs = [x for x in by_stage(rows, stage) if "run" in x]
    if not runs:
        return []
    a = [float(x["a_ms"]) for x in runs]
    b = [float(x["b_ms"]) for x in runs]
    ar = [float(x["a_responsive_ms"]) for x in runs]
    br = [float(x["b_responsive_ms"]) for x in runs]
    suffix = " (reference)" if reference else ""
    visible = [x / y for x, y in zip(a, b)]
    return [
        ("Wizard start to visible window vs %s%s" % (peer, suffix), med(visible), "lower", goal,
         "TavuronAIApp %.0f ms vs %s %.0f ms (pairs %s; n=%d)" % (med(a), peer, med(b), pairs_text(visible), len(runs))),
        ("Wizard start to answering window vs %s (message loop runs)" % peer, med([x / y for x, y in zip(ar, br)]),
         "lower", "none (shows the work after the window is shown)",
         "TavuronAIApp %.0f ms vs %s %.0f ms (n=%d)" % (med(ar), peer, med(br), len(runs))),
    ]


STEPS = ["entry", "single_instance", "logging", "com", "window_class", "common_controls", "dialog", "shown",
         "controller"]


# Spans of a start that the traced programs mark: (name, from mark, to mark). A program
# without one of the two marks has no value for that span.
SPANS = [("process start to entry (loading)", None, "entry"),
         ("entry to common controls (single instance, logging, COM, window class)", "entry",
          "common_controls"),
         ("- single-instance snapshot walk", "entry", "single_instance"),
         ("- logging's start", "single_instance", "logging"),
         ("- COM", "logging", "com"),
         ("- strings and window class", "com", "window_class"),
         ("- common controls", "window_class", "common_controls"),
         ("common controls to dialog created (bring to front, focus, pictures, texts)", "common_controls",
          "dialog"),
         ("dialog created to visible", "dialog", "visible_ms"),
         ("process start to visible", None, "visible_ms")]

# The traced programs of the steps stage, by the letter the benchmark gives them, beside the
# wizard (a).
STEP_PEERS = [("c", "Start-up peer", "peer"), ("b", "Wizard-like dialog", "dialog")]


def span_median(runs, start, end):
    values = [float(x[end]) - (float(x[start]) if start else 0.0) for x in runs if end in x and (not start or start in x)]
    return med(values) if values else None


def step_table(rows, failed):
    runs = [x for x in by_stage(rows, "window-steps") if "run" in x]
    if not runs and "window-steps" not in failed:
        return []
    wizard = [x for x in runs if x.get("program", "a") == "a"]
    peers = [(title, short, [x for x in runs if x.get("program") == letter]) for letter, title, short in STEP_PEERS]
    peers = [(title, short, starts) for title, short, starts in peers if starts]
    note = "; STAGE FAILED, from the starts before the failure" if "window-steps" in failed else ""
    lines = ["", "Wizard start-up steps (traced copy of the wizard, stripped; medians of %d starts; ms from before "
             "CreateProcessW%s):" % (len(wizard), note), "", "| Step ends | At (ms) | Step took (ms) |", "|---|---|---|"]
    marks = []
    for step in STEPS + ["visible_ms", "responsive_ms"]:
        values = [float(x[step]) for x in wizard if step in x]
        if values:
            marks.append((med(values), step.replace("_ms", " (seen by the benchmark)")))
    previous = 0.0
    for at, step in sorted(marks):
        lines.append("| %s | %.1f | %.1f |" % (step, at, at - previous))
        previous = at
    if wizard and peers:
        names = " and ".join("the traced %s" % title.lower() for title, _, _ in peers)
        lines += ["", "The same spans of the traced wizard and %s, started in turn (medians of %s starts each; each "
                  "span's median taken separately; - where a program has no such marks):"
                  % (names, " / ".join(str(len(starts)) for _, _, starts in peers)), "",
                  "| Span | Wizard (ms) | %s |" % " | ".join("%s (ms) | Wizard - %s (ms)" % (title, short)
                                                            for title, short, _ in peers),
                  "|---|---|%s" % ("---|---|" * len(peers))]
        for name, start, end in SPANS:
            ours = span_median(wizard, start, end)
            cells = ["-" if ours is None else "%.1f" % ours]
            for _, _, starts in peers:
                theirs = span_median(starts, start, end)
                cells.append("-" if theirs is None else "%.1f" % theirs)
                cells.append("-" if ours is None or theirs is None else "%+.1f" % (ours - theirs))
            lines.append("| %s | %s |" % (name, " | ".join(cells)))
    return lines


# The stage whose RESULT lines each figure reads.
def figure_stage(name):
    for prefix, stage in (("Download", "download"), ("Whole run", "whole"), ("Retry", "retry"),
                          ("ComputeFileSha256", "checksum"), ("Logging", "logging"), ("Co-installer", "coinstaller"),
                          ("Wizard start", "window"), ("Proxy", "proxy")):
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


def header(rows, failed):
    info = {}
    for x in by_stage(rows, "run"):
        info.update(x)
    if "started" not in info:
        return []
    selected = info.get("selected", "").split(",")
    every = info.get("all", "").split(",")
    ran = [x["name"] for x in rows if x["stage"] == "status"]
    if failed:
        verdict = "stages FAILED: %s" % ", ".join(sorted(failed))
    elif set(every) <= set(ran):
        verdict = "a full run: every stage completed"
    else:
        verdict = "a partial run (stages %s)" % ", ".join(s for s in selected if s)
    # A 1-minute load above the CPU count at either end: other work shared the machine.
    try:
        loads = [float(info[k].split("/")[0]) for k in ("load_start", "load_end") if k in info]
        loaded = max(loads) > float(info.get("cpus", "0"))
    except ValueError:
        loaded = False
    if loaded:
        verdict += ("; the machine was LOADED (1-minute load above its CPU count): absolute figures are slower "
                    "and single pairs noisier than on a quiet machine")
    return ["Run %s on %s CPUs (%s), %s GiB memory, %s; load average (1/5/15 min) %s at start, %s at end; "
            "%s pairs per figure%s; %s." % (info["started"], info.get("cpus", "?"), info.get("model", "?").replace("_", " "),
                                          info.get("memory_gib", "?"), info.get("wine", "?").replace("_", " "),
                                          info.get("load_start", "?").replace("/", " "),
                                          info.get("load_end", "?").replace("/", " "), info.get("runs", "?"),
                                          " (%s for the downloads)" % info["download_runs"] if "download_runs" in info
                                          else "", verdict),
            ""]


def goal_met(ratio, goal):
    """"yes" or "NO" for a goal of the form ">= X" or "<= X"; "-" for a reference or a
    goal read by eye."""
    parts = goal.split()
    if len(parts) < 2 or parts[0] not in (">=", "<="):
        return "-"
    try:
        bound = float(parts[1])
    except ValueError:
        return "-"
    met = ratio >= bound if parts[0] == ">=" else ratio <= bound
    return "yes" if met else "NO"


def report(rows):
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
    table += window_rows(rows, "window", "start-up peer", "<= 1.10", False)
    table += window_rows(rows, "window-dialog", "wizard-like dialog", "none", True)
    table += window_rows(rows, "window-minimal", "minimal dialog", "none", True)
    lines = header(rows, failed)
    lines += ["| Figure | Ratio (ours / peer) | Better | Goal | Met | Absolute (medians) |",
              "|---|---|---|---|---|---|"]
    missed = []
    for name, ratio, better, goal, detail in table:
        if figure_stage(name) in failed:
            detail += "; STAGE FAILED part-way, from the runs before the failure"
        met = goal_met(round(ratio, 2), goal)
        if met == "NO":
            missed.append(name)
        lines.append("| %s | %.2f | %s | %s | %s | %s |" % (name, ratio, better, goal, met, detail))
    lines += ["", "Goals missed in this run: %s." % ("; ".join(missed) if missed else "none")]
    lines += step_table(rows, failed)
    lines += stage_table(rows)
    return lines


BEGIN = "<!-- bench-report:begin (made by bench/summarize.py; do not edit by hand) -->"
END = "<!-- bench-report:end -->"


def main():
    if len(sys.argv) == 4 and sys.argv[2] == "--update":
        # Puts the report between the markers of the notes.
        doc = sys.argv[3]
        with open(doc) as f:
            text = f.read()
        if BEGIN not in text or END not in text:
            sys.exit("%s has no report markers" % doc)
        head, rest = text.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        with open(doc, "w") as f:
            f.write(head + BEGIN + "\n" + "\n".join(report(parse(sys.argv[1]))) + "\n" + END + tail)
        return
    if len(sys.argv) != 2:
        sys.exit("usage: summarize.py RESULTS [--update NOTES.md]")
    print("\n".join(report(parse(sys.argv[1]))))


if __name__ == "__main__":
    main()
