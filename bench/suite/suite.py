#!/usr/bin/env python3
"""Runs the relay benchmark: zelvanproxy and the peers an operator might use instead, side by
side against the same local TLS target, in rounds so that every ratio compares runs made
minutes apart. Started by bench/run.sh, which installs and builds what is needed first."""

import argparse
import json
import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peers  # noqa: E402
import report  # noqa: E402
import scenarios  # noqa: E402
from scenarios import say  # noqa: E402

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Sizes of the two modes. Every loop of the generator is bounded by its count and its seconds.
MODES = {
    "full": dict(reps=5, unpinned_reps=1, bulk_bytes=1 << 30, echo_count=5000, conn_count=3000, conn_seconds=1.5,
                 parallel=8, idle_counts=(1000, 5000), integrity_bytes=64 << 20, resumption=True, burst_clients=1000,
                 logger_clients=200,
                 unpinned_after_minutes=21),
    "quick": dict(reps=3, unpinned_reps=1, bulk_bytes=96 << 20, echo_count=2000, conn_count=400, conn_seconds=1.0,
                  parallel=8, idle_counts=(200, 1000), integrity_bytes=16 << 20, resumption=False, burst_clients=300,
                  logger_clients=200,
                  unpinned_after_minutes=4),
}


class Env:
    """Paths, ports and CPU sets shared by every measurement of a run."""

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.zelvanproxy = os.path.join(build, "zelvanproxy")
        self.bench_load = os.path.join(build, "bench", "bench_load")
        self.bench_target = os.path.join(build, "bench", "bench_target")
        self.ca = os.path.join(work, "ca.pem")
        self.cert = os.path.join(work, "target.pem")
        self.key = os.path.join(work, "target.key")
        self.target_port = self.plain_port = self.tinyproxy_port = None
        self.relay_cpus = self.load_cpus = None

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as out:
            out.write(text)
        return path


def make_certificates(env):
    """A target certificate signed by the demo CA that the bench build compiles into zelvanproxy;
    the other relays are given the same CA as a file. Made fresh for every run, never kept."""
    demo_pem = os.path.join(env.build, "builtin-ca", "demo-ca.pem")
    demo_key = os.path.join(env.build, "builtin-ca", "demo-ca.key")
    if not os.path.exists(demo_key):
        sys.exit("the build has no demo CA key (built with ZELVAN_CA_CERT?): the target cannot be signed")
    shutil.copy(demo_pem, env.ca)
    csr = os.path.join(env.work, "target.csr")
    extensions = env.write("target.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n")
    quiet = dict(check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", env.key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", demo_pem, "-CAkey", demo_key, "-CAcreateserial",
                    "-CAserial", os.path.join(env.work, "ca.srl"), "-out", env.cert, "-days", "2",
                    "-extfile", extensions], **quiet)


class Target:
    # The line bench_target prints as it exits; its counts cover the target's whole life.
    COUNTS = re.compile(r"bench_target: (\d+) handshakes, (\d+) resumed, (\d+) before TLS 1\.3")

    def __init__(self, env, cpus, *options, errors=None):
        """errors: a file in the work folder for the target's standard error. A file and not a
        pipe, because the counts are read only after the target has exited."""
        command = [env.bench_target, "--threads", "2"] + list(options)
        command = scenarios.pinned(env, command, cpus)
        self.errors = os.path.join(env.work, errors) if errors else None
        with open(self.errors or os.devnull, "w") as stderr:
            self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            sys.exit(f"the target did not start: {' '.join(command)}")
        self.port = int(line.split()[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def stop_and_count(self, prefix):
        """Stops the target and returns its handshakes, those resumed and those of a version
        before TLS 1.3, as prefix_handshakes, prefix_resumed and prefix_older."""
        self.stop()
        with open(self.errors) as errors:
            match = self.COUNTS.search(errors.read())
        if not match:
            say(f"  the target left no handshake counts in {self.errors}")
            return {}
        return {f"{prefix}_{key}": int(count)
                for key, count in zip(("handshakes", "resumed", "older"), match.groups())}


def record(results, phase, relay, rep, reps, values):
    for key, value in values.items():
        results[phase].setdefault(key, {}).setdefault(relay.name, [None] * reps)[rep] = value


def measure_relay(env, relay, mode, phase, rep, results):
    if relay.handshakes_only:
        measure_handshakes(env, relay, mode, phase, rep, results)
    else:
        measure_scenarios(env, relay, mode, phase, rep, results)
    if mode["resumption"] and relay.name != "loopback" and phase == "pinned":
        measure_resumable(env, relay, mode, rep, results)


def record_connection_rates(env, relay, mode, phase, rep, results):
    reps = results["meta"]["reps"][phase]
    record(results, phase, relay, rep, reps,
           scenarios.connection_rate(env, relay, "conn_seq", mode["conn_count"], 1, mode["conn_seconds"]))
    record(results, phase, relay, rep, reps,
           scenarios.connection_rate(env, relay, "conn_par", mode["conn_count"], mode["parallel"],
                                     mode["conn_seconds"]))


def measure_handshakes(env, relay, mode, phase, rep, results):
    relay.start(env.relay_cpus)
    try:
        scenarios.warm_up(env, relay)
        record_connection_rates(env, relay, mode, phase, rep, results)
    finally:
        relay.stop()


def wanted(mode, scenario):
    return mode["scenarios"] is None or scenario in mode["scenarios"]


def measure_scenarios(env, relay, mode, phase, rep, results):
    s = mode
    reps = results["meta"]["reps"][phase]
    relay.start(env.relay_cpus)
    try:
        scenarios.warm_up(env, relay)
        for direction in ("upload", "download"):
            if wanted(s, "bulk"):
                record(results, phase, relay, rep, reps, scenarios.bulk(env, relay, direction, s["bulk_bytes"]))
        if wanted(s, "echo"):
            record(results, phase, relay, rep, reps, scenarios.echo(env, relay, s["echo_count"]))
        if wanted(s, "conn"):
            record_connection_rates(env, relay, mode, phase, rep, results)
        if wanted(s, "integrity"):
            record(results, phase, relay, rep, reps, scenarios.integrity(env, relay, s["integrity_bytes"]))
        # A relay with a thread or a process per connection would spend the round on 1,000 of them.
        if not relay.tls_direct and not relay.idle_small_only and wanted(s, "burst"):
            record(results, phase, relay, rep, reps, scenarios.burst(env, relay, s["burst_clients"]))
        if relay.runs_logger and wanted(s, "logger"):
            record(results, phase, relay, rep, reps, scenarios.churn(env, relay, "nologger", s["logger_clients"]))
    finally:
        relay.stop()
    if relay.runs_logger and wanted(s, "logger"):
        record(results, phase, relay, rep, reps, scenarios.with_logger(env, relay, s["logger_clients"]))
    # Memory does not depend on pinning; the unpinned round leaves it out to stay in time.
    if relay.measures_idle and phase == "pinned" and wanted(s, "idle"):
        relay.start(env.relay_cpus)
        try:
            counts = s["idle_counts"][:1] if relay.idle_small_only else s["idle_counts"]
            record(results, phase, relay, rep, reps, scenarios.idle(env, relay, counts))
        finally:
            relay.stop()


def measure_resumable(env, relay, mode, rep, results):
    """Connection rate against a target that issues session tickets. The target is started for
    this relay alone and stopped after it, so the handshake counts it gives at its end (the
    warm-up connection included) say how this relay resumed and with which version."""
    reps = results["meta"]["reps"]["pinned"]
    target = Target(env, env.load_cpus, "--cert", env.cert, "--key", env.key, "--resumption",
                    errors=f"resumable-target-{relay.name}.log")
    try:
        relay.extra_lines = list(relay.session_reuse_lines)
        relay.start(env.relay_cpus, target_port=target.port)
        try:
            scenarios.warm_up(env, relay)
            record(results, "pinned", relay, rep, reps,
                   scenarios.connection_rate(env, relay, "resumed_seq", mode["conn_count"], 1,
                                             mode["conn_seconds"]))
        finally:
            relay.stop()
            relay.extra_lines = []
    finally:
        record(results, "pinned", relay, rep, reps, target.stop_and_count("resumed_seq"))


def measure_connect_relay(env, relay, mode, phase, rep, results):
    reps = results["meta"]["reps"][phase]
    relay.start(env.relay_cpus)
    try:
        scenarios.warm_up(env, relay)
        for direction in ("upload", "download"):
            record(results, phase, relay, rep, reps, scenarios.bulk(env, relay, direction, mode["bulk_bytes"]))
        record(results, phase, relay, rep, reps,
               scenarios.connection_rate(env, relay, "conn_seq", mode["conn_count"], 1, mode["conn_seconds"]))
        record(results, phase, relay, rep, reps,
               scenarios.connection_rate(env, relay, "conn_par", mode["conn_count"], mode["parallel"],
                                         mode["conn_seconds"]))
    finally:
        relay.stop()


def run_phase(env, phase, mode, relays, connect_relays, results):
    pinned = phase == "pinned"
    env.relay_cpus, env.load_cpus = ("1", "0") if pinned else (None, None)
    results[phase] = {}
    started = []
    try:
        target = Target(env, env.load_cpus, "--cert", env.cert, "--key", env.key)
        started.append(target)
        plain = Target(env, env.load_cpus, "--plain")
        started.append(plain)
        env.target_port, env.plain_port = target.port, plain.port
        tinyproxy = peers.Tinyproxy(env)
        if connect_relays:
            tinyproxy.start(env.load_cpus)
            started.append(tinyproxy)
            env.tinyproxy_port = tinyproxy.port
        for cipher in ("aes-128-gcm", "aes-256-gcm"):
            results[phase][f"speed_{cipher}"] = scenarios.openssl_speed(env, cipher)
        reps = results["meta"]["reps"][phase]
        active = [r for r in relays if (not r.handshakes_only or pinned) and not (r.unpinned_only and pinned)]
        for rep in range(reps):
            # A different relay goes first in each round, so none always meets a cold machine.
            order = active[rep % len(active):] + active[:rep % len(active)]
            for relay in order:
                say(f"{phase} round {rep + 1}/{reps}: {relay.name}")
                measure_relay(env, relay, mode, phase, rep, results)
            for relay in connect_relays:
                say(f"{phase} round {rep + 1}/{reps}: {relay.name}")
                measure_connect_relay(env, relay, mode, phase, rep, results)
            save(env, results)
    finally:
        for process in reversed(started):
            process.stop()


def save(env, results):
    with open(os.path.join(env.work, "results.json"), "w") as out:
        json.dump(results, out, indent=1)


def versions():
    def first_line(command):
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=10)
            return (done.stdout + done.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"
    return {
        "haproxy": first_line(["haproxy", "-v"]),
        "stunnel": first_line(["sh", "-c", "stunnel -version 2>&1 | grep -m1 '^stunnel'"]),
        "nginx": first_line(["nginx", "-v"]),
        "socat": first_line(["sh", "-c", "socat -V | grep -m1 'socat version'"]),
        "tinyproxy": first_line(["tinyproxy", "-v"]),
        "openssl": first_line(["openssl", "version"]),
    }


def negotiated_cipher(env):
    try:
        with open(os.path.join(env.work, "zelvanproxy.log")) as log:
            match = re.search(r"SSL connection with \S+ using (\S+ \(\d+ bits\))", log.read())
            return match.group(1) if match else "?"
    except OSError:
        return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder with zelvanproxy and the bench tools")
    parser.add_argument("--quick", action="store_true", help="small sizes and fewer rounds (under 5 minutes)")
    parser.add_argument("--reps", type=int, help="rounds with the relay pinned (default: 5, quick 3)")
    parser.add_argument("--unpinned-reps", type=int, help="rounds without pinning (default: 1)")
    parser.add_argument("--resumption", action="store_true",
                        help="also measure against a target that resumes sessions (always in the full run)")
    names = ", ".join(cls.name for cls in peers.RELAYS + peers.CONNECT_RELAYS)
    parser.add_argument("--only", help=f"comma-separated relay names to run (development): {names}")
    parser.add_argument("--report", dest="report", action="store_true", default=None,
                        help="rewrite bench/README.md's results and the chart (default for the full run)")
    parser.add_argument("--no-report", dest="report", action="store_false")
    parser.add_argument("--compare", metavar="NAME=BINARY", action="append", default=[],
                        help="another zelvanproxy build to run beside this one, as relay zelvanproxy-NAME "
                             "(before/after a change); may be repeated")
    parser.add_argument("--keep", action="store_true", help="keep the work folder with configurations and logs")
    parser.add_argument("--scenarios", help="comma-separated scenarios of the plain relays to run (development): "
                        "bulk, echo, conn, integrity, burst, idle, logger (zelvanproxy with and without a Logger "
                        "program), resumed (the target issues session tickets); the HTTP proxy rows are left out")
    args = parser.parse_args()

    mode_name = "quick" if args.quick else "full"
    mode = dict(MODES[mode_name])
    mode["reps"] = args.reps or mode["reps"]
    mode["unpinned_reps"] = args.unpinned_reps if args.unpinned_reps is not None else mode["unpinned_reps"]
    write_report = args.report if args.report is not None else not args.quick
    mode["resumption"] = mode["resumption"] or args.resumption
    mode["scenarios"] = sorted(args.scenarios.split(",")) if args.scenarios else None
    if args.scenarios:
        mode["resumption"] = "resumed" in mode["scenarios"]

    # Thousands of idle connections: the relays, the target and the generator inherit this.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 2 * mode["idle_counts"][-1] + 1000:
        sys.exit(f"the open-files limit {hard} is too low for {mode['idle_counts'][-1]} idle connections")

    work = tempfile.mkdtemp(prefix="zelvan-bench-")
    env = Env(os.path.abspath(args.build), work)
    make_certificates(env)
    only = set(args.only.split(",")) if args.only else None
    relay_classes, connect_classes = list(peers.RELAYS), list(peers.CONNECT_RELAYS)
    for position, compared in enumerate(args.compare, start=1):
        name, _, binary = compared.partition("=")
        plain, connect = peers.compared_zelvan(name, os.path.abspath(binary))
        relay_classes.insert(relay_classes.index(peers.Zelvan) + position, plain)
        connect_classes.insert(position, connect)
    relays = [cls(env) for cls in relay_classes if not only or cls.name in only or cls.name == peers.REFERENCE]
    connect_relays = [cls(env) for cls in connect_classes
                      if not only or cls.name in only or cls.name == peers.CONNECT_REFERENCE]
    if (only and not any(cls.name in only for cls in connect_classes)) or args.scenarios:
        connect_relays = []

    results = {"meta": {
        "mode": mode_name, "settings": {k: v for k, v in mode.items()},
        "reps": {"pinned": mode["reps"], "unpinned": mode["unpinned_reps"]},
        "started": time.strftime("%Y-%m-%d %H:%M"), "kernel": platform.release(),
        "cpu": report.cpu_model(), "cores": os.cpu_count(), "versions": versions(),
        "load_before": os.getloadavg()[0],
        "labels": {r.name: r.label for r in relays + connect_relays},
        "rows": [r.name for r in relays], "connect_rows": [r.name for r in connect_relays],
    }}
    begin = time.monotonic()
    say(f"work folder {work}; mode {mode_name}")
    try:
        run_phase(env, "pinned", mode, relays, connect_relays, results)
        # The run must end in its time: on a machine too busy for that, the unpinned round goes.
        if mode["unpinned_reps"] > 0 and time.monotonic() - begin > mode["unpinned_after_minutes"] * 60:
            say("no time left for the unpinned round")
            results["meta"]["reps"]["unpinned"] = 0
        elif mode["unpinned_reps"] > 0:
            run_phase(env, "unpinned", mode, relays, connect_relays, results)
    finally:
        results["meta"]["minutes"] = round((time.monotonic() - begin) / 60, 1)
        results["meta"]["load_after"] = os.getloadavg()[0]
        results["meta"]["cipher"] = negotiated_cipher(env)
        save(env, results)
    text = report.render(results)
    print(text)
    results_dir = os.path.join(BENCH, "results")
    os.makedirs(results_dir, exist_ok=True)
    with open(os.path.join(results_dir, f"{mode_name}.json"), "w") as out:
        json.dump(results, out, indent=1)
    if write_report:
        report.update_readme(os.path.join(BENCH, "README.md"), text)
        report.chart(results, os.path.join(BENCH, "ratios.png"), work)
        say("bench/README.md and bench/ratios.png updated")
    say(f"done in {results['meta']['minutes']} minutes")
    if args.keep:
        say(f"work folder kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
