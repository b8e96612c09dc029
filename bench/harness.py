#!/usr/bin/env python3
"""Runs the benchmark clients against the echo server and prints one table.

Per round, every workload is run by every client in turn (zelkor, asio,
libuv, epoll), each client in its own process. Every client prints lines
    RESULT workload=W1 client=asio metric=rt_per_s value=12345
which are collected here. For each workload and metric the table shows each
client's median with min-max over the rounds, and the median of the per-round
ratios zelkor/other. Around every run the server's per-thread CPU time is
read from its control port: the table shows the server's CPU share (of all
its threads) and flags runs in which the server, or one of its threads, was
busy more than 90% of the time, i.e. where the server may have been the
bottleneck rather than the client.
"""

import argparse
import json
import os
import platform
import re
import select
import socket
import statistics
import subprocess
import sys
import time

CLIENTS = ["zelkor", "asio", "libuv", "epoll"]
SATURATED = 0.90

# name, clients, what it measures, metrics shown (metric, label, higher is better)
WORKLOADS = [
    ("W1", CLIENTS, "ping-pong, 1 conn, 100 B, 1 in flight",
     [("rt_per_s", "round trips/s", True), ("p50_us", "p50 us", False), ("p99_us", "p99 us", False)]),
    ("W2", CLIENTS, "64 conns, 100 B, 1 in flight each",
     [("rt_per_s", "round trips/s", True)]),
    ("W3", CLIENTS, "bulk, 8 conns, 16 x 64 KiB in flight each",
     [("mb_per_s", "MB/s echoed", True)]),
    ("W4", CLIENTS, "UDP, 512 B datagrams, 64 in flight (4 sockets x 16)",
     [("dgram_per_s", "datagrams/s", True), ("lost", "lost", False)]),
    ("W4u", CLIENTS, "UDP as W4, unconnected sockets: every send names the peer, every receive takes the sender",
     [("dgram_per_s", "datagrams/s", True), ("lost", "lost", False)]),
    ("W5", CLIENTS, "connect storm, 2,000 open+close, 64 at a time",
     [("conn_per_s", "connections/s", True)]),
    ("W5g", ["zelkor", "epoll"], "W5 with the epoll client closing as a zelkor close does: shut down for sending, read the server's reset, close",
     [("conn_per_s", "connections/s", True)]),
    ("W6", CLIENTS, "10,000 idle connections held",
     [("rss_per_conn_b", "RSS bytes/conn", False), ("open_ms", "ms to open all", False)]),
    ("W7a", ["zelkor", "epoll"], "encrypted W2 (RSA key exchange, RC4)",
     [("rt_per_s", "round trips/s", True)]),
    ("W7b", ["zelkor", "epoll"], "encrypted W3 (RSA key exchange, RC4)",
     [("mb_per_s", "MB/s echoed", True)]),
]

FULL_ARGS = {
    "W1": ["--seconds", "2"], "W2": ["--seconds", "2"], "W3": ["--seconds", "2"],
    "W4": ["--seconds", "2"], "W4u": ["--seconds", "2"], "W5": [], "W5g": [], "W6": [],
    "W7a": ["--seconds", "2"], "W7b": ["--seconds", "2"],
}
QUICK_ARGS = {
    "W1": ["--seconds", "0.3", "--count", "2000"],
    "W2": ["--seconds", "0.3", "--count", "5000"],
    "W3": ["--seconds", "0.3", "--count", "500"],
    "W4": ["--seconds", "0.3", "--count", "5000"],
    "W4u": ["--seconds", "0.3", "--count", "5000"],
    "W5": ["--count", "200"],
    "W5g": ["--count", "200"],
    "W6": ["--count", "500"],
    "W7a": ["--seconds", "0.3", "--count", "2000"],
    "W7b": ["--seconds", "0.3", "--count", "200"],
}
RESULT_RE = re.compile(r"^RESULT workload=(\S+) client=(\S+) metric=(\S+) value=(\S+)$")


class Server:
    """The echo server process and its control connection."""

    def __init__(self, path, threads, hosts):
        cmd = [path, "--max-seconds", "3600", "--hosts", ",".join(hosts)]
        if threads:
            cmd += ["--threads", str(threads)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        fields = dict(kv.split("=", 1) for kv in line.split()[1:]) if line.startswith("LISTEN") else {}
        if not fields:
            self.proc.kill()
            raise RuntimeError("echo server did not start: %r" % line)
        self.ports = {k: int(fields[k]) for k in ("tcp", "crypt", "udp", "control")}
        self.threads = int(fields["threads"])
        self.control = socket.create_connection((hosts[0], self.ports["control"]), timeout=10)
        self.reader = self.control.makefile("r")

    def stats(self):
        self.control.sendall(b"stats\n")
        line = self.reader.readline()
        fields = dict(kv.split("=", 1) for kv in line.split()[1:])
        return int(fields["wall_ns"]), [int(x) for x in fields["cpu_ns"].split(",")]

    def stop(self):
        try:
            self.control.sendall(b"quit\n")
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release()}


def client_host(client):
    """Each client talks to its own loopback address, so the TIME_WAIT sockets
    one client's connection workloads leave behind do not slow the next
    client's connects."""
    return "127.0.0.%d" % (2 + CLIENTS.index(client))


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return -1.0


def run_client(binary, client, workload, server, extra, timeout):
    cmd = [binary, "--workload", workload, "--host", client_host(client), "--port", str(server.ports["tcp"]),
           "--udp-port", str(server.ports["udp"]), "--crypt-port", str(server.ports["crypt"]),
           "--timeout", str(timeout)] + extra
    wall0, cpu0 = server.stats()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 15)
        rc, out, err = proc.returncode, proc.stdout, proc.stderr
    except subprocess.TimeoutExpired as e:
        rc, out, err = -9, e.stdout or "", "killed after %d s" % (timeout + 15)
        out = out.decode() if isinstance(out, bytes) else out
    wall1, cpu1 = server.stats()
    wall = max(wall1 - wall0, 1)
    busy = [(b - a) / wall for a, b in zip(cpu0, cpu1)]
    metrics = {}
    for line in out.splitlines():
        m = RESULT_RE.match(line.strip())
        if m:
            metrics[m.group(3)] = float(m.group(4))
    ok = rc == 0 and bool(metrics)
    return {
        "ok": ok, "rc": rc, "metrics": metrics,
        "error": "" if ok else (err.strip().splitlines() or ["exit status %d" % rc])[-1],
        "srv_share": sum(busy) / len(busy), "srv_max_thread": max(busy),
    }


def fmt(v):
    if v is None:
        return "-"
    a = abs(v)
    if a >= 10000:
        return "%.0f" % v
    if a >= 100:
        return "%.1f" % v
    if a >= 1:
        return "%.2f" % v
    return "%.3g" % v


def cell(values, fails):
    if not values:
        return "FAIL"
    s = "%s (%s-%s)" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))
    return s + (" [%d fail]" % fails if fails else "")


def build_table(results, workloads, clients, info):
    others = [c for c in clients if c != "zelkor"]
    lines = []
    lines.append("zelkor side-by-side benchmark: median (min-max) over %d round(s)%s"
                 % (info["rounds"], ", quick" if info["quick"] else ""))
    lines.append("machine: %d CPUs, %s, Linux %s; load average %.1f at start, %.1f at end;"
                 " echo server: %d threads; commit %s; %s"
                 % (info["machine"]["nproc"], info["machine"]["cpu"], info["machine"]["kernel"],
                    info["load_start"], info["load_end"], info["server_threads"], info["commit"], info["date"]))
    lines.append("ratios: zelkor/other per round, median; for 'lower is better' metrics a ratio"
                 " above 1 means zelkor is worse. srv cpu: echo server CPU share of all its threads"
                 " (busiest thread) per client; SAT: server above %d%% in some round."
                 % int(SATURATED * 100))
    lines.append("")
    head = ["workload", "metric"] + clients + ["zelkor/" + o for o in others if "zelkor" in clients]
    head += ["srv cpu % (busiest thread)", "sat"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    failures = []
    for name, wl_clients, desc, metrics in workloads:
        present = [c for c in clients if c in wl_clients]
        runs = {c: results.get(name, {}).get(c, []) for c in present}
        for metric, label, higher in metrics:
            row = [name, label + ("" if higher else " (lower better)")]
            for c in clients:
                if c not in present:
                    row.append("")
                    continue
                vals = [r["metrics"][metric] for r in runs[c] if r["ok"] and metric in r["metrics"]]
                row.append(cell(vals, sum(1 for r in runs[c] if not r["ok"])))
            if "zelkor" in clients:
                for o in others:
                    if o not in present:
                        row.append("")
                        continue
                    ratios = []
                    for rz, ro in zip(runs["zelkor"], runs[o]):
                        vz, vo = rz["metrics"].get(metric), ro["metrics"].get(metric)
                        if rz["ok"] and ro["ok"] and vz is not None and vo:
                            ratios.append(vz / vo)
                    row.append(fmt(statistics.median(ratios)) if ratios else "-")
            cpu, sat = [], []
            for c in present:
                rs = runs[c]
                if rs:
                    cpu.append("%s %.0f (%.0f)" % (c[0], 100 * statistics.median(r["srv_share"] for r in rs),
                                                   100 * statistics.median(r["srv_max_thread"] for r in rs)))
                    if any(r["srv_share"] > SATURATED or r["srv_max_thread"] > SATURATED for r in rs):
                        sat.append(c)
            row += [" ".join(cpu), ",".join(sat) or "no"]
            lines.append("| " + " | ".join(row) + " |")
        for c in present:
            for i, r in enumerate(runs[c]):
                if not r["ok"]:
                    failures.append("%s %s round %d: %s" % (name, c, i + 1, r["error"]))
    lines.append("")
    lines.append("workloads: " + "; ".join("%s %s" % (w[0], w[2]) for w in workloads))
    if failures:
        lines.append("")
        lines.append("failed runs:")
        lines += ["  " + f for f in failures]
    return "\n".join(lines) + "\n", failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="directory holding the bench binaries")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="1 round, tiny counts")
    ap.add_argument("--clients", default=",".join(CLIENTS))
    ap.add_argument("--workloads", default=",".join(w[0] for w in WORKLOADS))
    ap.add_argument("--server-threads", type=int, default=0)
    ap.add_argument("--out", help="also write the table here")
    ap.add_argument("--raw", help="write every run's figures here (JSON)")
    ap.add_argument("--commit", default="unknown")
    args = ap.parse_args()

    clients = [c for c in CLIENTS if c in args.clients.split(",")]
    wanted = args.workloads.split(",")
    workloads = [w for w in WORKLOADS if w[0] in wanted]
    rounds = 1 if args.quick else max(1, args.rounds)
    extra = QUICK_ARGS if args.quick else FULL_ARGS
    timeout = 20 if args.quick else 60

    load_start = load_average()
    server = Server(os.path.join(args.bin, "zelkor_echo_server"), args.server_threads,
                    ["127.0.0.1"] + [client_host(c) for c in CLIENTS])
    results = {}
    try:
        for rnd in range(rounds):
            for name, wl_clients, _, _ in workloads:
                for c in clients:
                    if c not in wl_clients:
                        continue
                    binary = os.path.join(args.bin, "bench_" + c)
                    if not os.access(binary, os.X_OK):
                        r = {"ok": False, "rc": -1, "metrics": {}, "error": "client not built",
                             "srv_share": 0.0, "srv_max_thread": 0.0}
                    else:
                        r = run_client(binary, c, name, server, extra[name], timeout)
                    results.setdefault(name, {}).setdefault(c, []).append(r)
                    print("round %d %-4s %-7s %s" % (rnd + 1, name, c,
                          "ok " + " ".join("%s=%s" % (k, fmt(v)) for k, v in sorted(r["metrics"].items()))
                          if r["ok"] else "FAIL " + r["error"]), file=sys.stderr, flush=True)
    finally:
        server.stop()

    info = {"rounds": rounds, "quick": args.quick, "machine": machine(), "server_threads": server.threads,
            "commit": args.commit, "date": time.strftime("%Y-%m-%d %H:%M"),
            "load_start": load_start, "load_end": load_average()}
    table, failures = build_table(results, workloads, clients, info)
    print(table)
    if args.out:
        with open(args.out, "w") as f:
            f.write(table)
    if args.raw:
        with open(args.raw, "w") as f:
            json.dump({"info": info, "results": results}, f, indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
