"""The measurements: each runs the load generator (or openssl) once against a started relay and
returns plain numbers, or None for a run that failed (the failure is logged, the suite goes on)."""

import json
import os
import re
import resource
import subprocess
import sys
import time

from peers import resident_kb, thread_count, zombies

GIB = float(1 << 30)


def say(text):
    print(time.strftime("%H:%M:%S ") + text, file=sys.stderr, flush=True)


def pinned(env, command, cpus):
    return (["taskset", "-c", cpus] + command) if cpus is not None else command


def load_command(env, mode, relay, **options):
    command = [env.bench_load, mode, "--port", str(relay.port)]
    if relay.tls_direct:
        command += ["--tls", env.ca]
    if relay.pid:
        command += ["--watch", str(relay.pid)]
    for name, value in options.items():
        command += ["--" + name, str(value)]
    return pinned(env, command, env.load_cpus)


def run_load(env, mode, relay, limit, **options):
    """One generator run; its last line of output is the result."""
    command = load_command(env, mode, relay, seconds=limit, **options)
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=limit + 60)
    except subprocess.TimeoutExpired:
        say(f"  {relay.name} {mode}: generator did not finish")
        return None
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    result = json.loads(lines[-1]) if lines else {}
    if done.returncode != 0 or "error" in result or not result:
        say(f"  {relay.name} {mode}: failed: {done.stderr.strip()[-300:]}")
        return None
    return result


def warm_up(env, relay):
    """One short connection, so that lazy set-up in the relay is not measured."""
    run_load(env, "connrate", relay, 20, count=1)


def bulk(env, relay, direction, size):
    result = run_load(env, direction, relay, 180, bytes=size)
    if result is None:
        return {}
    values = {f"{direction}_mib_s": result["mib_s"]}
    if relay.pid:
        values[f"{direction}_cpu_s_gib"] = result["cpu_s"] * GIB / result["bytes"]
    return values


def echo(env, relay, count):
    result = run_load(env, "echo", relay, 30, count=count, size=64)
    if result is None:
        return {}
    return {"rtt_p50_us": result["p50_us"], "rtt_p99_us": result["p99_us"]}


def connection_rate(env, relay, prefix, count, parallel, seconds):
    result = run_load(env, "connrate", relay, seconds, count=count, parallel=parallel)
    if result is None or result["conns"] == 0:
        return {}
    values = {f"{prefix}_per_s": result["per_s"], f"{prefix}_p50_ms": result["p50_ms"]}
    if relay.pid:
        values[f"{prefix}_cpu_ms"] = result["cpu_s"] * 1000.0 / result["conns"]
    return values


def burst(env, relay, clients):
    """clients connect at once, as agents do after a network outage; how long until each has its
    few bytes echoed (a client never served counts the whole time limit)."""
    result = run_load(env, "burst", relay, 60, count=clients, size=8)
    if result is None:
        return {}
    return {"burst_p50_ms": result["p50_ms"], "burst_p99_ms": result["p99_ms"],
            "burst_served_share": result["served"] / float(result["clients"])}


def integrity(env, relay, size):
    result = run_load(env, "integrity", relay, 120, bytes=size)
    if result is None:
        return {"integrity_ok": 0}
    return {"integrity_ok": 1 if result["ok"] else 0, "integrity_mib_s": result["mib_s"]}


def _open_idle(env, relay, count):
    """Starts a generator that holds count connections; returns it once they are all up."""
    command = load_command(env, "idle", relay, count=count, parallel=8, seconds=300)
    holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    line = holder.stdout.readline()
    ready = json.loads(line) if line.startswith("{") else {}
    if ready.get("ready") != count:
        say(f"  {relay.name} idle: {ready} {holder.stderr.read(300) if holder.poll() is not None else ''}")
        _release(holder)
        return None
    return holder


def _release(holder):
    try:
        holder.stdin.write("\n")
        holder.stdin.flush()
    except BrokenPipeError:
        pass
    try:
        holder.wait(timeout=120)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait()


IDLE_SETTLE_SECONDS = 3.0


def _settled_kb(relay, seconds=0.5):
    """Resident memory once the relay has finished with the connections just opened."""
    time.sleep(seconds)
    return resident_kb(relay.pid, relay.forks)


def idle(env, relay, counts):
    """Resident memory per idle connection, after the smaller count and again after the larger
    one (the first holder keeps its connections): the relay is fresh, so the growth over the
    baseline is what those connections cost."""
    warm_up(env, relay)
    base = _settled_kb(relay)
    values, holders, held = {}, [], 0
    try:
        for size, count in zip(("small", "large"), counts):
            holder = _open_idle(env, relay, count - held)
            if holder is None:
                break
            holders.append(holder)
            held = count
            # Idle means quiet for a while: a relay may give memory back a moment after the
            # last bytes passed (zelvanproxy's buffers, after a second or two).
            values[f"idle_{size}_kib"] = (_settled_kb(relay, IDLE_SETTLE_SECONDS) - base) / count
            values[f"idle_{size}_threads"] = thread_count(relay.pid)
    finally:
        for holder in holders:
            _release(holder)
    return values


def openssl_speed(env, cipher):
    """Single-core AES-GCM throughput in MiB/s on 16 KiB blocks (TLS record size)."""
    command = pinned(env, ["openssl", "speed", "-evp", cipher, "-bytes", "16384", "-seconds", "2"], env.relay_cpus)
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    match = re.search(r"^\S+\s+([\d.]+)k\s*$", done.stdout, re.MULTILINE)
    return float(match.group(1)) * 1000.0 / (1 << 20) if match else None


def churn(env, relay, prefix, clients):
    """clients short connections one after another while one open session echoes 64 bytes every
    millisecond: the relay's CPU per client and the session's round trips, p50 and p95. The
    relay's CPU counts the children it has waited for, not a detached program's own time."""
    result = run_load(env, "churn", relay, 60, count=clients, parallel=1, size=64)
    if result is None or result["conns"] == 0:
        return {}
    cpu_ms = result["cpu_s"] * 1000.0 / result["conns"]
    return {f"{prefix}_cpu_ms": cpu_ms, f"{prefix}_relay_cpu_ms": cpu_ms,
            f"{prefix}_echo_p50_us": result["echo_p50_us"], f"{prefix}_echo_p95_us": result["echo_p95_us"]}


def logger_program(env, relay):
    """A Logger program that exits at once, and the file in which its first start lists the
    descriptors it was given. The relay may start it as an unprivileged user, so the script and
    the folder of the list are open to every user."""
    os.chmod(env.work, 0o711)
    folder = os.path.join(env.work, "logger")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o777)
    listing = os.path.join(folder, f"{relay.name}.fds")
    if os.path.exists(listing):
        os.remove(listing)
    # The program's environment is the event's five entries and no PATH. The shell lists its own
    # descriptors ($$) from a subshell, which makes the redirections in its own process: a plain
    # command's would be made (and the old descriptors saved) in the shell itself.
    # The first start also notes its parent: the relay itself when it starts programs directly
    # (their own CPU then reaches the relay's through the children it reaps), or a process of its.
    script = env.write(f"logger-{relay.name}.sh", "#!/bin/sh\n"
                       f"[ -e {listing} ] || {{ echo $PPID > {listing}.parent; "
                       f"(/bin/ls -l /proc/$$/fd) > {listing} 2>/dev/null; }}\nexit 0\n")
    os.chmod(script, 0o755)
    return script, listing


def descriptors_seen(listing, script):
    """The descriptors in the program's listing, as "0 /dev/null, 1 ...", leaving out the one the
    shell opened to read its script; None when the program never wrote it."""
    try:
        with open(listing) as lines:
            entries = [line.split()[-3:] for line in lines if " -> " in line]
    except OSError:
        return None
    return ", ".join(f"{fd} {target}" for fd, _, target in entries if target != script)


def with_logger(env, relay, clients):
    """The churn again with a Logger program set; then whether any of the relay's children was
    left unwaited for, and what descriptors the program saw."""
    script, listing = logger_program(env, relay)
    relay.extra_lines = [f"Logger {script}"]
    relay.start(env.relay_cpus)
    pid = relay.pid
    try:
        warm_up(env, relay)
        values = churn(env, relay, "logger", clients)
        # The relay waits for what it started as the events come; a moment later none is left.
        time.sleep(1.0)
        values["logger_zombies"] = zombies(relay.pid)
    finally:
        relay.stop()
        relay.extra_lines = []
    values["logger_fds"] = descriptors_seen(listing, script)
    _without_program_cpu(values, pid, script, listing)
    return values


def program_cpu_ms(script, runs=200):
    """The CPU one start of the Logger script costs on its own (after its first start, as in the
    churn), in ms: measured by running it here, as the relay's children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(runs):
        subprocess.run([script], env={"EVENT": "connect", "CLIENT": "127.0.0.1:1", "TARGET": "127.0.0.1:2",
                                      "MESSAGE": ""}, check=False)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000.0 / runs


def _without_program_cpu(values, relay_pid, script, listing):
    """The relay's CPU per client without the programs' own: when the relay started them as its
    own children, their CPU reached it through the children it reaped, where a relay that lets
    them go to init never sees it; two events, and two programs, a client."""
    if "logger_cpu_ms" not in values:
        return
    try:
        with open(listing + ".parent") as parent:
            direct = int(parent.read().strip()) == relay_pid
    except (OSError, ValueError):
        direct = False
    values["logger_program_ms"] = program_cpu_ms(script)
    values["logger_relay_cpu_ms"] = values["logger_cpu_ms"] - (2 * values["logger_program_ms"] if direct else 0.0)
