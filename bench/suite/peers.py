"""The relays under test and the helpers around them: each relay is started from a configuration
written into the run's work folder, pinned or not, found ready by a probe, measured through its
process tree in /proc, and stopped by its own PID."""

import os
import signal
import socket
import subprocess
import time


def free_port():
    """A loopback port that was free a moment ago. A peer that cannot take a port of 0 and report
    it back gets one of these; a start that then fails to bind is retried with another."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_answers(port, timeout=0.2):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def process_tree(root):
    """The PIDs of root and all its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                parents[int(entry)] = int(fields[1])
            except (OSError, IndexError, ValueError):
                pass
    tree, frontier = [root], [root]
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, ppid in parents.items() if ppid == parent]
        tree += children
        frontier += children
    return tree


def _status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def resident_kb(root, proportional=False):
    """VmRSS of the relay's processes. A relay that forks per connection shares its libraries
    between the copies, so its processes are summed by their proportional share (Pss) instead."""
    tree = process_tree(root)
    if proportional:
        return sum(_pss_kb(pid) for pid in tree)
    return sum(_status_kb(pid, "VmRSS") for pid in tree)


def zombies(root):
    """The descendants of root that have ended and not been waited for."""
    count = 0
    for pid in process_tree(root)[1:]:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                count += stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        except (OSError, IndexError):
            pass
    return count


def thread_count(root):
    return sum(_status_kb(pid, "Threads") for pid in process_tree(root))


class Relay:
    """One relay configuration. Subclasses write their configuration and give their command."""

    name = "?"
    label = "?"
    stop_signal = signal.SIGTERM
    via_proxy = False
    tls_direct = False  # the generator speaks TLS itself (no relay)
    measures_idle = True
    # Relays that spend 10 ms or more of CPU on each connection (a thread or a process each)
    # hold only the smaller number of idle connections: the larger would take minutes a round.
    idle_small_only = False
    forks = False  # one process per connection: memory is counted as Pss
    # A variant that only differs in its handshakes with the target: measured in the pinned
    # connection rates and against the resumable target alone, so that it adds rows there
    # without lengthening every round with bulk, echo and memory runs.
    handshakes_only = False
    # Several processes that share the cores: pinning them all to one core would measure
    # nothing, so it runs in the unpinned rounds only.
    unpinned_only = False
    # Also measured with a Logger program started at every connection event.
    runs_logger = False
    # Settings that make the relay resume its sessions with the target, written out even where
    # they are its default: HAProxy reuses a server's sessions by default and has none.
    session_reuse_lines = ()

    def __init__(self, env):
        self.env = env
        # Settings lines a scenario adds for the starts it makes; only zelvanproxy's
        # configuration takes them.
        self.extra_lines = []
        self.process = None
        self.port = None
        self.log = None
        self.target_port = env.target_port

    def command(self, port):
        raise NotImplementedError

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def start(self, cpus, target_port=None):
        """Starts the relay on a fresh port, pinned to cpus (a taskset list) when given."""
        self.target_port = target_port or self.env.target_port
        last_error = "no attempt"
        for _ in range(3):
            port = free_port()
            command = self.command(port)
            if cpus is not None:
                command = ["taskset", "-c", cpus] + command
            self.log = os.path.join(self.env.work, f"{self.name}.log")
            with open(self.log, "ab") as log:
                log.write(f"\n== start {' '.join(command)}\n".encode())
                log.flush()
                self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                                cwd=self.env.work)
            self.port = port
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    last_error = f"exited with status {self.process.returncode}"
                    break
                if port_answers(port):
                    return
                time.sleep(0.05)
            else:
                last_error = "did not answer in time"
            self.stop()
        raise RuntimeError(f"{self.name} could not be started: {last_error}; see {self.log}")

    def stop(self):
        if not self.process:
            return
        pid = self.process.pid
        tree = process_tree(pid)
        if self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # Children of a relay that forks per connection end with their connections; any left
        # over are ours, ended one by one by their PIDs.
        for child in tree[1:]:
            try:
                os.kill(child, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.process = None


class Direct(Relay):
    """No relay: the load generator speaks TLS to the target itself."""

    name = "direct"
    label = "direct TLS, no relay"
    tls_direct = True
    measures_idle = False

    def start(self, cpus, target_port=None):
        self.port = target_port or self.env.target_port

    def stop(self):
        pass


class Loopback(Direct):
    """No relay and no TLS: plain TCP between the generator and the target."""

    name = "loopback"
    label = "plain TCP, no relay"
    tls_direct = False

    def start(self, cpus, target_port=None):
        self.port = self.env.plain_port


class Zelvan(Relay):
    name = "zelvanproxy"
    label = "zelvanproxy"
    stop_signal = signal.SIGINT
    runs_logger = True
    session_reuse_lines = ("TargetSessionReuse yes",)

    def command(self, port):
        lines = ["ListenInterface 127.0.0.1", f"ListenPort {port}", "TargetAddress 127.0.0.1",
                 f"TargetPort {self.target_port}"] + self.extra_lines
        if self.via_proxy:
            lines += ["HTTPProxyHost 127.0.0.1", f"HTTPProxyPort {self.env.tinyproxy_port}"]
        path = self.env.write(f"{self.name}.conf", "\n".join(lines) + "\n")
        # -d: foreground, logging to standard output, which start() points at this relay's log.
        return [self.env.zelvanproxy, "-d", path]


class ZelvanAllowFrom(Zelvan):
    """The same daemon with an access list that the generator's address (127.0.0.1) passes, last
    of five networks so that every accept walks the whole list: what the check costs a client
    that is let in. Connection rates only, beside zelvanproxy's."""

    name = "zelvanproxy-allowfrom"
    label = "zelvanproxy, AllowFrom set"
    handshakes_only = True

    def command(self, port):
        command = super().command(port)
        with open(command[-1], "a") as config:
            config.write("AllowFrom 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 2001:db8::/32 127.0.0.0/8\n")
        return command


class ZelvanPair(Zelvan):
    """Two daemons sharing the listen port with ReusePort, under one shell that is the relay's
    process: its tree holds both, so their CPU time is counted together, and SIGINT to it reaches
    both."""

    name = "zelvanproxy-x2"
    label = "zelvanproxy, 2 instances (ReusePort)"
    unpinned_only = True
    measures_idle = False
    runs_logger = False

    def command(self, port):
        daemon, _, first = super().command(port)
        second = self.env.write(f"{self.name}-b.conf", open(first).read() + "ReusePort yes\n")
        with open(first, "a") as config:
            config.write("ReusePort yes\n")
        # Asynchronous commands of a shell ignore SIGINT, but the daemon installs its own handler.
        script = 'trap \'kill -INT "$a" "$b"; wait\' INT; "$0" -d "$1" & a=$!; "$0" -d "$2" & b=$!; wait'
        return ["sh", "-c", script, daemon, first, second]


class ZelvanConnect(Zelvan):
    name = "zelvanproxy-connect"
    label = "zelvanproxy via tinyproxy"
    via_proxy = True


def compared_zelvan(name, binary):
    """Another build of zelvanproxy run beside the current one, to measure a change before/after."""

    class Compared(Zelvan):
        def command(self, port):
            return [binary] + super().command(port)[1:]

    class ComparedConnect(ZelvanConnect):
        def command(self, port):
            return [binary] + super().command(port)[1:]

    Compared.name, Compared.label = f"zelvanproxy-{name}", f"zelvanproxy, {name}"
    ComparedConnect.name = f"zelvanproxy-connect-{name}"
    ComparedConnect.label = f"zelvanproxy via tinyproxy, {name}"
    return Compared, ComparedConnect


class HaproxyOneThread(Relay):
    name = "haproxy-1t"
    label = "HAProxy, nbthread 1"
    threads = "    nbthread 1\n"

    def command(self, port):
        config = (
            "global\n"
            "    maxconn 8000\n"
            f"{self.threads}"
            "defaults\n"
            "    mode tcp\n"
            "    timeout connect 10s\n"
            "    timeout client 10m\n"
            "    timeout server 10m\n"
            "frontend relay\n"
            f"    bind 127.0.0.1:{port}\n"
            "    default_backend target\n"
            "backend target\n"
            f"    server t 127.0.0.1:{self.target_port} ssl verify required ca-file {self.env.ca}\n")
        return ["haproxy", "-db", "-f", self.env.write(f"{self.name}.cfg", config)]


class Haproxy(HaproxyOneThread):
    name = "haproxy"
    label = "HAProxy, default threads"
    threads = ""
    measures_idle = False  # the same connection objects as with one thread


class Stunnel(Relay):
    name = "stunnel"
    label = "stunnel"
    idle_small_only = True

    def service(self):
        return f"connect = 127.0.0.1:{self.target_port}\n"

    def command(self, port):
        config = (
            "foreground = yes\n"
            "pid =\n"
            f"output = {os.path.join(self.env.work, self.name + '.out')}\n"
            "[relay]\n"
            "client = yes\n"
            f"accept = 127.0.0.1:{port}\n"
            f"{self.service()}"
            f"CAfile = {self.env.ca}\n"
            "verifyChain = yes\n")
        return ["stunnel", self.env.write(f"{self.name}.conf", config)]


class StunnelConnect(Stunnel):
    name = "stunnel-connect"
    label = "stunnel via tinyproxy"
    via_proxy = True

    def service(self):
        return (f"connect = 127.0.0.1:{self.env.tinyproxy_port}\n"
                "protocol = connect\n"
                f"protocolHost = 127.0.0.1:{self.target_port}\n")


class Nginx(Relay):
    name = "nginx"
    label = "nginx stream, 1 worker"
    stop_signal = signal.SIGTERM

    def upstream_tls(self):
        """Extra lines for the TLS connection to the target."""
        return ""

    def command(self, port):
        work = self.env.work
        config = (
            "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
            "daemon off;\n"
            "worker_processes 1;\n"
            "worker_rlimit_nofile 20000;\n"
            f"pid {os.path.join(work, self.name + '.pid')};\n"
            f"error_log {os.path.join(work, self.name + '-error.log')} warn;\n"
            "events { worker_connections 16384; }\n"
            "stream {\n"
            "    server {\n"
            f"        listen 127.0.0.1:{port};\n"
            f"        proxy_pass 127.0.0.1:{self.target_port};\n"
            "        proxy_ssl on;\n"
            "        proxy_ssl_verify on;\n"
            f"        proxy_ssl_trusted_certificate {self.env.ca};\n"
            # The name to check in the certificate: without it nginx checks "127.0.0.1" as a
            # host name, which no IP address entry matches.
            "        proxy_ssl_name localhost;\n"
            f"{self.upstream_tls()}"
            "    }\n"
            "}\n")
        path = self.env.write(f"{self.name}.conf", config)
        return ["nginx", "-p", work, "-c", path, "-e", os.path.join(work, f"{self.name}-error.log")]


class NginxTls13(Nginx):
    """nginx 1.22 offers the target TLS 1.2 at most by default: its full handshakes run TLS 1.2's
    lighter key schedule, and it resumes with an abbreviated handshake and no key exchange at all.
    Allowed TLS 1.3, it shakes hands and resumes as zelvanproxy and HAProxy do."""

    name = "nginx-tls13"
    label = "nginx stream, 1 worker, TLS 1.3 allowed"
    handshakes_only = True

    def upstream_tls(self):
        return "        proxy_ssl_protocols TLSv1.2 TLSv1.3;\n"


class Socat(Relay):
    name = "socat"
    label = "socat (one process per connection)"
    idle_small_only = True
    forks = True

    def command(self, port):
        return ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=1024",
                f"OPENSSL:127.0.0.1:{self.target_port},cafile={self.env.ca},verify=1"]


class Tinyproxy(Relay):
    """Not a relay under test: the HTTP CONNECT proxy both CONNECT paths go through."""

    name = "tinyproxy"
    label = "tinyproxy"

    def command(self, port):
        work = self.env.work
        # No ConnectPort line: every port may be tunnelled to. No User: as root it keeps root.
        config = (f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 1000\nTimeout 600\n"
                  f"LogLevel Error\nPidFile \"{os.path.join(work, 'tinyproxy.pid')}\"\n"
                  f"LogFile \"{os.path.join(work, 'tinyproxy.log')}\"\n")
        return ["tinyproxy", "-d", "-c", self.env.write("tinyproxy.conf", config)]


RELAYS = [Loopback, Direct, Zelvan, ZelvanAllowFrom, ZelvanPair, HaproxyOneThread, Haproxy, Stunnel, Nginx, NginxTls13, Socat]
CONNECT_RELAYS = [ZelvanConnect, StunnelConnect]
REFERENCE = "haproxy-1t"
CONNECT_REFERENCE = "stunnel-connect"
