"""Turns a run's results into the Markdown tables of bench/README.md and the ratio chart.
Every ratio is taken within one round (the relay and the reference measured minutes apart)
and then summarised over the rounds as median (min–max)."""

import os
import re
import statistics
import subprocess

REFERENCE = "haproxy-1t"
CONNECT_REFERENCE = "stunnel-connect"
PEERS = ["haproxy-1t", "haproxy", "stunnel", "nginx", "socat"]
ROW_ORDER = ["zelvanproxy", "zelvanproxy-x2", "haproxy-1t", "haproxy", "stunnel", "nginx", "nginx-tls13", "socat", "direct",
             "loopback"]
CONNECT_ROWS = ["zelvanproxy-connect", "stunnel-connect"]


def row_order(results, connect=False):
    """The fixed order, with builds compared under --compare right after zelvanproxy."""
    fixed = CONNECT_ROWS if connect else ROW_ORDER
    run = results["meta"].get("connect_rows" if connect else "rows", [])
    extra = [name for name in run if name not in fixed]
    return fixed[:1] + extra + fixed[1:]

# key: (column title, unit, higher is better)
METRICS = {
    "upload_mib_s": ("upload", "MiB/s", True),
    "upload_cpu_s_gib": ("upload CPU", "s/GiB", False),
    "download_mib_s": ("download", "MiB/s", True),
    "download_cpu_s_gib": ("download CPU", "s/GiB", False),
    "integrity_mib_s": ("duplex echo", "MiB/s", True),
    "upload_core": ("relay core busy, upload", "share", False),
    "download_core": ("relay core busy, download", "share", False),
    "rtt_p50_us": ("echo p50", "µs", False),
    "rtt_p99_us": ("echo p99", "µs", False),
    "conn_seq_per_s": ("conn/s, 1 at a time", "1/s", True),
    "conn_seq_cpu_ms": ("CPU/conn, 1 at a time", "ms", False),
    "conn_seq_p50_ms": ("one conn, p50", "ms", False),
    "conn_par_per_s": ("conn/s, 8 at a time", "1/s", True),
    "conn_par_cpu_ms": ("CPU/conn, 8 at a time", "ms", False),
    "idle_small_kib": ("RSS/idle conn, {small}", "KiB", False),
    "idle_large_kib": ("RSS/idle conn, {large}", "KiB", False),
    "burst_p50_ms": ("burst, time to echo p50", "ms", False),
    "burst_p99_ms": ("burst, time to echo p99", "ms", False),
    "burst_served_share": ("burst, clients served", "share", True),
    "resumed_seq_per_s": ("conn/s, resumable target", "1/s", True),
    "resumed_seq_cpu_ms": ("CPU/conn, resumable target", "ms", False),
}

SECTIONS = [
    ("Bulk throughput and CPU", ["upload_mib_s", "upload_cpu_s_gib", "download_mib_s", "download_cpu_s_gib",
                                 "integrity_mib_s", "upload_core", "download_core"]),
    ("Echo latency and connection rate", ["rtt_p50_us", "rtt_p99_us", "conn_seq_per_s", "conn_seq_cpu_ms",
                                          "conn_seq_p50_ms", "conn_par_per_s", "conn_par_cpu_ms"]),
    ("Idle connections", ["idle_small_kib", "idle_large_kib"]),
    ("Burst of clients connecting at once", ["burst_p50_ms", "burst_p99_ms", "burst_served_share"]),
]
CONNECT_METRICS = ["upload_mib_s", "upload_cpu_s_gib", "download_mib_s", "download_cpu_s_gib", "conn_seq_per_s",
                   "conn_seq_cpu_ms", "conn_seq_p50_ms", "conn_par_per_s", "conn_par_cpu_ms"]
RESUMPTION_METRICS = ["conn_seq_per_s", "resumed_seq_per_s", "resumed_seq_cpu_ms", "resumed_seq_p50_ms"]
METRICS["resumed_seq_p50_ms"] = ("one conn, p50, resumable target", "ms", False)
# CPU per connection with full handshakes and with resumed ones, side by side.
HANDSHAKE_CPU_METRICS = ["conn_seq_cpu_ms", "resumed_seq_cpu_ms"]
for _prefix, _name in (("nologger", "no Logger"), ("logger", "Logger")):
    METRICS[f"{_prefix}_cpu_ms"] = (f"CPU/client, {_name}", "ms", False)
    METRICS[f"{_prefix}_echo_p50_us"] = (f"open session echo p50, {_name}", "µs", False)
    METRICS[f"{_prefix}_echo_p95_us"] = (f"open session echo p95, {_name}", "µs", False)
LOGGER_METRICS = ["nologger_cpu_ms", "logger_cpu_ms", "nologger_echo_p50_us", "logger_echo_p50_us",
                  "nologger_echo_p95_us", "logger_echo_p95_us"]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            match = re.search(r"^model name\s*:\s*(.+)$", info.read(), re.MULTILINE)
            return match.group(1).strip() if match else "?"
    except OSError:
        return "?"


def values(results, phase, key, relay):
    if key in DERIVED:
        return DERIVED[key](results, phase, relay)
    return results.get(phase, {}).get(key, {}).get(relay) or []


def core_use(direction):
    """Share of one core the relay used while it moved the bytes: near 1, the relay was the limit."""
    def per_round(results, phase, relay):
        speeds = results.get(phase, {}).get(f"{direction}_mib_s", {}).get(relay) or []
        cpus = results.get(phase, {}).get(f"{direction}_cpu_s_gib", {}).get(relay) or []
        return [s * c / 1024.0 if s is not None and c is not None else None for s, c in zip(speeds, cpus)]
    return per_round


DERIVED = {"upload_core": core_use("upload"), "download_core": core_use("download")}


def ratios(results, phase, key, relay, reference):
    """Per-round ratios relay/reference, rounds where either failed left out."""
    mine, theirs = values(results, phase, key, relay), values(results, phase, key, reference)
    return [a / b for a, b in zip(mine, theirs) if a is not None and b not in (None, 0)]


def best_peer_ratios(results, phase, key, relay):
    out = []
    for rep, mine in enumerate(values(results, phase, key, relay)):
        peers = [values(results, phase, key, p) for p in PEERS]
        round_values = [v[rep] for v in peers if rep < len(v) and v[rep] is not None]
        if mine is not None and round_values and max(round_values) > 0:
            out.append(mine / max(round_values))
    return out


def number(value):
    if value is None:
        return "–"
    size = abs(value)
    if size >= 100:
        return f"{value:.0f}"
    if size >= 10:
        return f"{value:.1f}"
    if size >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def spread(samples, formatter=number):
    samples = [s for s in samples if s is not None]
    if not samples:
        return "–"
    median = formatter(statistics.median(samples))
    if len(samples) == 1:
        return median
    return f"{median} ({formatter(min(samples))}–{formatter(max(samples))})"


def ratio_text(value):
    return f"{value:.2f}"


def title(results, key):
    counts = results["meta"]["settings"]["idle_counts"]
    name, unit, higher = METRICS[key]
    return name.format(small=counts[0], large=counts[-1]), unit, higher


ABSOLUTE_ONLY = {"upload_core", "download_core"}


def table(results, phase, keys, rows, reference, absolute, extra=()):
    """extra: further columns as (title, cell(results, phase, relay)) after the figures."""
    keys = [k for k in keys if absolute or k not in ABSOLUTE_ONLY]
    present = [r for r in rows if any(values(results, phase, k, r) for k in keys)]
    if not present:
        return ""
    labels = results["meta"]["labels"]
    header, rule = ["relay"], ["---"]
    for key in keys:
        name, unit, higher = title(results, key)
        header.append(f"{name} [{unit}]" if absolute else f"{name} {'↑' if higher else '↓'}")
        rule.append("---:")
    header += [name for name, _ in extra]
    rule += ["---:"] * len(extra)
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(rule) + "|"]
    for relay in present:
        cells = [labels.get(relay, relay)]
        for key in keys:
            if absolute:
                cells.append(spread(values(results, phase, key, relay)))
            else:
                cells.append(spread(ratios(results, phase, key, relay, reference), ratio_text))
        cells += [cell(results, phase, relay) for _, cell in extra]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def handshake_totals(results, phase, relay):
    """The resumable target's handshakes for this relay, summed over the rounds: all, resumed,
    and those of a version before TLS 1.3."""
    return [sum(v for v in values(results, phase, f"resumed_seq_{kind}", relay) if v is not None)
            for kind in ("handshakes", "resumed", "older")]


def resumed_cell(results, phase, relay):
    handshakes, resumed, _ = handshake_totals(results, phase, relay)
    return f"{resumed}/{handshakes}" if handshakes else "–"


def version_cell(results, phase, relay):
    handshakes, _, older = handshake_totals(results, phase, relay)
    if not handshakes:
        return "–"
    if older == 0:
        return "1.3"
    if older == handshakes:
        return "before 1.3"
    return f"mixed, {older}/{handshakes} before 1.3"


RESUMPTION_COLUMNS = [("resumed", resumed_cell), ("TLS version", version_cell)]


def logger_ratios(results, phase, relay, key):
    """Per round: the figure with a Logger over the same relay's figure without one."""
    mine = values(results, phase, f"logger_{key}", relay)
    without = values(results, phase, f"nologger_{key}", relay)
    return [a / b for a, b in zip(mine, without) if a is not None and b not in (None, 0)]


def logger_ratio_cell(key):
    return lambda results, phase, relay: spread(logger_ratios(results, phase, relay, key), ratio_text)


def zombies_cell(results, phase, relay):
    counts = [v for v in values(results, phase, "logger_zombies", relay) if v is not None]
    return str(max(counts)) if counts else "–"


def descriptors_cell(results, phase, relay):
    seen = sorted({v for v in values(results, phase, "logger_fds", relay) if v is not None})
    return "; ".join(seen) if seen else "not written"


LOGGER_COLUMNS = [("CPU/client, Logger over none", logger_ratio_cell("cpu_ms")),
                  ("the same without the programs' own CPU", logger_ratio_cell("relay_cpu_ms")),
                  ("echo p50, Logger over none", logger_ratio_cell("echo_p50_us")),
                  ("unwaited children, most in a round", zombies_cell),
                  ("descriptors the program saw", descriptors_cell)]


def integrity_line(results, phase):
    verdicts = []
    for relay in row_order(results):
        runs = values(results, phase, "integrity_ok", relay)
        if runs:
            passed = sum(1 for v in runs if v)
            verdicts.append(f"{results['meta']['labels'].get(relay, relay)} {passed}/{len(runs)}")
    return "Checksummed full-duplex echo stream, rounds passed byte for byte: " + ", ".join(verdicts) + "."


def goal_rows(results):
    phase = "pinned"

    def median(samples):
        return statistics.median(samples) if samples else None

    def row(goal, samples, limit, at_least):
        value = median(samples)
        if value is None:
            return f"| {goal} | – | not measured |"
        if limit is None:
            return f"| {goal} | {spread(samples, ratio_text)} | reported |"
        met = value >= limit if at_least else value <= limit
        return f"| {goal} | {spread(samples, ratio_text)} | {'met' if met else 'not met'} |"

    z, zc = "zelvanproxy", "zelvanproxy-connect"
    return [
        "| goal for zelvanproxy (pinned) | ratio, median (min–max) | status |",
        "|---|---:|---|",
        row("upload ≥ 1.2× HAProxy 1 thread", ratios(results, phase, "upload_mib_s", z, REFERENCE), 1.2, True),
        row("download ≥ 1.2× HAProxy 1 thread", ratios(results, phase, "download_mib_s", z, REFERENCE), 1.2, True),
        row("upload CPU/GiB ≤ 0.8× HAProxy 1 thread", ratios(results, phase, "upload_cpu_s_gib", z, REFERENCE),
            0.8, False),
        row("download CPU/GiB ≤ 0.8× HAProxy 1 thread",
            ratios(results, phase, "download_cpu_s_gib", z, REFERENCE), 0.8, False),
        row("conn/s 1 at a time ≥ 1.2× best peer", best_peer_ratios(results, phase, "conn_seq_per_s", z), 1.2, True),
        row("conn/s 8 at a time ≥ 1.2× best peer", best_peer_ratios(results, phase, "conn_par_per_s", z), 1.2, True),
        row("CPU/conn, full handshakes, 1 at a time ≤ 0.75× HAProxy 1 thread",
            ratios(results, phase, "conn_seq_cpu_ms", z, REFERENCE), 0.75, False),
        row("CPU/conn, resumed sessions, 1 at a time, against HAProxy 1 thread",
            ratios(results, phase, "resumed_seq_cpu_ms", z, REFERENCE), None, False),
        row("with a Logger program: CPU/client ≤ 1.3× without (the programs' own CPU left out)",
            logger_ratios(results, phase, z, "relay_cpu_ms"), 1.3, False),
        row("with a Logger program: open session's echo p50 ≤ 1.3× without",
            logger_ratios(results, phase, z, "echo_p50_us"), 1.3, False),
        row("echo p50 ≤ 0.9× HAProxy 1 thread", ratios(results, phase, "rtt_p50_us", z, REFERENCE), 0.9, False),
        row("burst p99 time to echo ≤ 1.5× HAProxy 1 thread",
            ratios(results, phase, "burst_p99_ms", z, REFERENCE), 1.5, False),
        row("RSS/idle conn (smaller count) ≤ HAProxy 1 thread",
            ratios(results, phase, "idle_small_kib", z, REFERENCE), 1.0, False),
        row("RSS/idle conn (larger count) ≤ HAProxy 1 thread",
            ratios(results, phase, "idle_large_kib", z, REFERENCE), 1.0, False),
        row("via tinyproxy: upload ≥ 2× stunnel", ratios(results, phase, "upload_mib_s", zc, CONNECT_REFERENCE),
            2.0, True),
        row("via tinyproxy: download ≥ 2× stunnel",
            ratios(results, phase, "download_mib_s", zc, CONNECT_REFERENCE), 2.0, True),
        row("via tinyproxy: conn/s 1 at a time ≥ 2× stunnel",
            ratios(results, phase, "conn_seq_per_s", zc, CONNECT_REFERENCE), 2.0, True),
        row("via tinyproxy: conn/s 8 at a time ≥ 2× stunnel",
            ratios(results, phase, "conn_par_per_s", zc, CONNECT_REFERENCE), 2.0, True),
    ]


def busy_note(load_before):
    """The load at the end includes the run's own last scenarios; only the load before it says
    that other work shared the machine."""
    return " (other work was running)" if load_before >= 1.0 else ""


def render(results):
    meta = results["meta"]
    settings = meta["settings"]
    out = [
        f"Run of {meta['started']} ({meta['mode']} mode, {meta.get('minutes', '?')} minutes): "
        f"{meta['reps']['pinned']} rounds pinned, {meta['reps']['unpinned']} unpinned; "
        f"{settings['bulk_bytes'] >> 20} MiB per bulk transfer, {settings['echo_count']} echo round trips, "
        f"up to {settings['conn_count']} connections or {settings['conn_seconds']} s per connection-rate run. "
        f"Machine: {meta['cpu']}, {meta['cores']} cores, Linux {meta['kernel']}, load average "
        f"{meta['load_before']:.1f} before and {meta.get('load_after', 0):.1f} after"
        f"{busy_note(meta['load_before'])}. "
        f"Negotiated cipher: {meta.get('cipher', '?')}.",
        "",
        "Ratios are the relay's figure over HAProxy with one thread measured in the same round; ↑ means higher "
        "is better, ↓ lower is better.",
        "",
        "### Goals",
        "",
    ] + goal_rows(results)
    for phase in ("pinned", "unpinned"):
        if phase not in results:
            continue
        where = ("relay pinned to CPU 1; generator, target and tinyproxy on CPU 0" if phase == "pinned"
                 else "nothing pinned")
        out += ["", f"### {phase.capitalize()} ({where})", ""]
        limits = [f"{c.upper()} on one core: {number(results[phase].get('speed_' + c))} MiB/s"
                  for c in ("aes-128-gcm", "aes-256-gcm")]
        out += ["Machine limits: " + "; ".join(limits) + " (openssl speed, 16 KiB blocks). The rows plain TCP "
                "and direct TLS are the generator and target alone, without a relay.", ""]
        for name, keys in SECTIONS:
            ratio_table = table(results, phase, keys, row_order(results), REFERENCE, False)
            if not ratio_table:
                continue
            out += [f"#### {name}: ratio to HAProxy 1 thread", "", ratio_table, ""]
            if phase == "pinned":
                out += [f"#### {name}: medians (min–max)", "",
                        table(results, phase, keys, row_order(results), REFERENCE, True), ""]
        out += [integrity_line(results, phase), ""]
        out += ["#### Through tinyproxy (HTTP CONNECT): ratio to stunnel through the same tinyproxy", "",
                table(results, phase, CONNECT_METRICS, row_order(results, True), CONNECT_REFERENCE, False), ""]
        out += ["#### Through tinyproxy: ratio to HAProxy 1 thread without a proxy", "",
                table(results, phase, CONNECT_METRICS, row_order(results, True), REFERENCE, False), ""]
        if phase == "pinned":
            out += ["#### Through tinyproxy: medians (min–max)", "",
                    table(results, phase, CONNECT_METRICS, row_order(results, True), REFERENCE, True), ""]
        if any(values(results, phase, "resumed_seq_per_s", r) for r in row_order(results)):
            out += ["#### Against a target that issues session tickets (each relay with its default session "
                    "reuse; zelvanproxy resumes with TargetSessionReuse, on by default): medians (min–max)", "",
                    "Each relay meets a target of its own in each round, which counts its handshakes: resumed "
                    "is the handshakes that resumed a session over all of them in all rounds (a "
                    "round's first one or two, the probe that finds the relay ready and the warm-up, are full "
                    "handshakes), TLS version the version they used.", "",
                    table(results, phase, RESUMPTION_METRICS, row_order(results), REFERENCE, True,
                          RESUMPTION_COLUMNS), "",
                    "#### CPU per connection, full handshakes beside resumed ones: ratio to HAProxy 1 thread", "",
                    table(results, phase, HANDSHAKE_CPU_METRICS, row_order(results), REFERENCE, False), ""]
        logger_table = table(results, phase, LOGGER_METRICS, row_order(results), REFERENCE, True, LOGGER_COLUMNS)
        if logger_table:
            out += ["#### A Logger program at every event: medians (min–max)", "",
                    f"{results['meta']['settings']['logger_clients']} clients one after another, each one echo of "
                    "one byte, while one open session echoes 64 bytes every millisecond; once with a Logger "
                    "program that exits at once, once without. The ratios are taken within each round. The "
                    "relay's CPU counts the children it has waited for, not a detached program's own time; "
                    "unwaited children are the relay's descendants left in state Z a second after the clients; "
                    "the descriptors are those the program's first start was given.", "",
                    logger_table, ""]
    versions = meta["versions"]
    out += ["Peers: " + "; ".join(f"{v}" for v in versions.values()) + "."]
    return "\n".join(out) + "\n"


BEGIN = "<!-- results: written by bench/run.sh -->"
END = "<!-- end of results -->"


def update_readme(path, text):
    with open(path) as readme:
        content = readme.read()
    start, end = content.find(BEGIN), content.find(END)
    if start < 0 or end < start:
        raise SystemExit(f"{path} has no results markers")
    content = content[:start + len(BEGIN)] + "\n\n" + text + "\n" + content[end:]
    with open(path, "w") as readme:
        readme.write(content)


CHART_METRICS = ["upload_mib_s", "upload_cpu_s_gib", "download_mib_s", "download_cpu_s_gib", "rtt_p50_us",
                 "conn_seq_per_s", "conn_par_per_s", "conn_seq_cpu_ms", "idle_small_kib", "idle_large_kib"]
CHART_RELAYS = ["zelvanproxy", "haproxy", "stunnel", "nginx", "socat"]
CHART_CONNECT = ["upload_mib_s", "download_mib_s", "conn_seq_per_s", "conn_par_per_s"]


def advantage(results, key, relay, reference):
    """How many times better than the reference, whichever way the metric points."""
    samples = ratios(results, "pinned", key, relay, reference)
    if not samples:
        return None
    median = statistics.median(samples)
    return median if METRICS[key][2] else (1.0 / median if median > 0 else None)


def chart(results, png, work):
    def label(key):
        name, _, _ = title(results, key)
        return name.replace("RSS/idle conn", "RSS/idle")

    # Only relays with figures: gnuplot refuses a column that holds nothing.
    relays = [r for r in CHART_RELAYS if any(advantage(results, k, r, REFERENCE) for k in CHART_METRICS)]
    rows = []
    for key in CHART_METRICS:
        cells = [advantage(results, key, r, REFERENCE) for r in relays]
        rows.append([label(key)] + cells)
    for key in CHART_CONNECT:
        cell = advantage(results, key, "zelvanproxy-connect", CONNECT_REFERENCE)
        rows.append(["tinyproxy: " + label(key), cell] + [None] * (len(relays) - 1))
    data = os.path.join(work, "ratios.dat")
    with open(data, "w") as out:
        for row in rows:
            cells = ["NaN" if c is None else f"{c:.4f}" for c in row[1:]]
            out.write(f"\"{row[0]}\" " + " ".join(cells) + "\n")
    labels = results["meta"]["labels"]
    names = [labels.get(r, r) for r in relays]
    names[0] = "zelvanproxy (tinyproxy rows: over stunnel via tinyproxy)"
    # log2 of the ratio on a linear axis: bars grow up from 1 when better and down when worse.
    plots = ", ".join(f"'{data}' using (${i + 2} > 0 ? log(${i + 2})/log(2) : NaN):xtic(1) title \"{name}\""
                      for i, name in enumerate(names))
    script = f"""
set terminal pngcairo size 1500,760 font "DejaVu Sans,11"
set output '{png}'
set title "How many times better than HAProxy with one thread (pinned rounds, median of per-round ratios)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [-5.5:3.5]
set ytics ("1/32" -5, "1/16" -4, "1/8" -3, "1/4" -2, "1/2" -1, "equal" 0, "2×" 1, "4×" 2, "8×" 3, "16×" 4)
set grid ytics
set xtics rotate by -35 scale 0
set bmargin 9
set rmargin 16
set key below
set arrow from graph 0, first 0 to graph 1, first 0 nohead lw 2 lc rgb "black"
plot {plots}
"""
    script_path = os.path.join(work, "ratios.gp")
    with open(script_path, "w") as out:
        out.write(script)
    subprocess.run(["gnuplot", script_path], check=True)
