#!/usr/bin/env python3
"""Where the memory of an idle pair goes. Holds --count idle connections through zelvanproxy to a
local TLS target twice: once plain, for the growth of VmRSS and Pss per connection as the suite's
idle scenario measures it, and once under heaptrack, whose allocations live at the peak (the
connections held and quiet) are grouped by the call that made them and divided by the count.

    python3 bench/suite/idle_memory.py --build build-bench [--count 1000] [--binary other/zelvanproxy]

Needs a Release build with the bench tools (bench/run.sh makes one) and heaptrack (apt-get
install heaptrack); --no-heaptrack measures the resident memory only."""

import argparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peers  # noqa: E402
import scenarios  # noqa: E402
from suite import Env, Target, make_certificates  # noqa: E402

# Live heap at the peak, grouped by the first of these calls found in each allocation's backtrace;
# a backtrace through none of them is other state OpenSSL keeps for the connection.
GROUPS = [
    ("the SSL object (with its BIO, verify parameters and lock)", ["SSL_new", "BIO_new"]),
    ("the session", ["SSL_SESSION_new", "ssl_session_dup"]),
    ("the two record ciphers", ["EVP_CipherInit"]),
    ("the verified chain (references)", ["X509_verify_cert", "X509_chain_up_ref"]),
    ("the target's certificate, parsed, with its public key", ["ASN1_item_d2i", "X509_new", "OSSL_DECODER"]),
    ("the key shares", ["EVP_PKEY"]),
    ("the handshake digest", ["EVP_MD_CTX"]),
    ("record and handshake buffers", ["ssl3_setup", "BUF_MEM"]),
]
# Frames of the relay's own code: an allocation made there, not inside OpenSSL, is the relay's.
OWN = re.compile(r"^(C[A-Z]\w*::|std::|operator new|\(anonymous namespace\))")
# Frames through which every allocation of a connection passes (accepting it, serving its events).
CONNECTION = ("CProxyManager::Accept", "OnSideEvents", "CRelayPair::")

def start_relay(env, relay, wrapper):
    """Starts the relay, under wrapper (a command prefix) when given; returns the PID of the
    daemon itself, which under heaptrack is a child of the wrapper's shell."""
    if wrapper:
        command = relay.command
        relay.command = lambda port: wrapper + command(port)
    relay.start(None)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for pid in peers.process_tree(relay.pid):
            try:
                with open(f"/proc/{pid}/comm") as comm:
                    if comm.read().strip() == "zelvanproxy":
                        return pid
            except OSError:
                pass
        time.sleep(0.05)
    sys.exit("the daemon did not start")


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        return next(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))


def resident(env, relay, count):
    """Growth of VmRSS and Pss per idle connection over the relay after one warm-up connection."""
    daemon = start_relay(env, relay, None)
    try:
        scenarios.warm_up(env, relay)
        time.sleep(0.5)
        rss, pss = peers.resident_kb(daemon), pss_kb(daemon)
        holder = scenarios._open_idle(env, relay, count)
        if holder is None:
            sys.exit("the idle connections could not be opened")
        try:
            time.sleep(scenarios.IDLE_SETTLE_SECONDS)
            return (peers.resident_kb(daemon) - rss) / count, (pss_kb(daemon) - pss) / count
        finally:
            scenarios._release(holder)
    finally:
        relay.stop()


def profile(env, relay, count):
    """Runs the relay under heaptrack with count idle connections held and ends it with SIGKILL
    while they are quiet: what it has not freed then is what it held for them (the peak would
    also catch the moment they all end at once). Returns (bytes, backtrace frames) per site."""
    output = os.path.join(env.work, "heaptrack")
    daemon = start_relay(env, relay, ["heaptrack", "-o", output])
    holder = None
    try:
        scenarios.warm_up(env, relay)
        holder = scenarios._open_idle(env, relay, count)
        if holder is None:
            sys.exit("the idle connections could not be opened")
        time.sleep(scenarios.IDLE_SETTLE_SECONDS)
    finally:
        os.kill(daemon, signal.SIGKILL)
        # heaptrack's shell waits for its interpreter to write the data out.
        relay.process.wait(timeout=120)
        relay.process = None
        if holder is not None:
            scenarios._release(holder)
    data = next(os.path.join(env.work, name) for name in os.listdir(env.work) if name.startswith("heaptrack."))
    stacks = os.path.join(env.work, "stacks.txt")
    subprocess.run(["heaptrack_print", "-f", data, "-p", "0", "-a", "0", "-T", "0", "-t", "0", "-l", "0",
                    "-F", stacks, "--flamegraph-cost-type", "leaked"], capture_output=True, check=True)
    with open(stacks) as lines:
        return [(int(line.rsplit(" ", 1)[1]), line.rsplit(" ", 1)[0].rstrip(";").split(";")) for line in lines]


def group_of(frames):
    """The group of one backtrace (frames from the outermost call to the allocator)."""
    text = ";".join(frames)
    if not any(mark in text for mark in CONNECTION):
        return None
    for name, needles in GROUPS:
        if any(needle in text for needle in needles):
            return name
    named = [frame for frame in frames if not frame.startswith("0x")]
    if named and OWN.match(named[-1]):
        return "the relay's own objects (pair, transports, registrations)"
    return "other state OpenSSL keeps for the connection"


def breakdown(stacks, count):
    """Bytes per pair of each group, largest first; what no connection made is left out."""
    groups = {}
    for size, frames in stacks:
        name = group_of(frames)
        if name is not None:
            groups[name] = groups.get(name, 0) + size
    return sorted(((size / count, name) for name, size in groups.items()), reverse=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="Release build folder with the bench tools")
    parser.add_argument("--binary", help="the zelvanproxy to measure (default: the build's)")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--no-heaptrack", action="store_true", help="resident memory only")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (heaptrack's data is there)")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="zelvan-idle-")
    env = Env(os.path.abspath(args.build), work)
    if args.binary:
        env.zelvanproxy = os.path.abspath(args.binary)
    make_certificates(env)
    target = Target(env, None, "--cert", env.cert, "--key", env.key)
    env.target_port = target.port
    try:
        rss, pss = resident(env, peers.Zelvan(env), args.count)
        print(f"{args.count} idle pairs: VmRSS {rss:.1f} KiB and Pss {pss:.1f} KiB per pair")
        if not args.no_heaptrack:
            rows = breakdown(profile(env, peers.Zelvan(env), args.count), args.count)
            heap = sum(size for size, _ in rows)
            print(f"heap that the pairs hold, per pair: {heap:.0f} bytes (VmRSS less this: {rss * 1024 - heap:.0f}"
                  " bytes, the allocator's headers, rounding and free holes)")
            for size, name in rows:
                print(f"  {size:8.0f}  {name}")
    finally:
        target.stop()
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
