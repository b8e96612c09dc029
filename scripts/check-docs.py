#!/usr/bin/env python3
"""Runs the documented commands of the README and docs/ and compares their
output with what the documents show.

    scripts/check-docs.py BUILD_DIR [FILE.md ...]   (default: README.md docs/tools.md)

Two kinds of block are checked, each marked by an HTML comment (invisible
when the document is rendered) on the lines just before it:

    <!-- run: SETUP -->     a block whose first line is "$ COMMAND" and whose
                            next lines are what the command prints: the first
                            printed line must be the first line shown, and
                            every further line shown must follow in order
                            ("..." lines are skipped).
    <!-- file: PATH -->     a fenced block that must equal the file PATH of
                            the repository.

SETUP says what the command needs, ";"-separated:
    peer ARGS...            a zelkor-peer with these arguments
    socks5-open PORT        tests/services/proxies.sh's SOCKS5 proxy (no
    socks5-auth PORT        authentication / user zkuser, password zkpass)
    http-open PORT          its HTTP CONNECT proxy (open / basic
    http-auth PORT          authentication zkhttp:zksecret)
    stall PORT              a listener whose backlog is full: a connect to
                            it is never answered
    free PORT...            ports that only the command itself uses
    exact                   the lines shown must be all the command prints
    (empty)                 nothing
Every port named in SETUP (in peer's --tcp and --udp too) is replaced, in the
command and in the lines shown, by a port free on this machine; the command
runs from a directory where build/ is BUILD_DIR, with build/tools and
build/examples on PATH. Needs microsocks and tinyproxy for the proxies.
Exits 1 when an example differs, with both texts.
"""
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = re.compile(r"^<!--\s*(run|file):(.*?)-->\s*$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def blocks(path):
    """(kind, argument, line number, block lines) for every marked block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i].strip())
        i += 1
        if not m:
            continue
        kind, arg, at = m.group(1), m.group(2).strip(), i
        while i < len(lines) and not lines[i].strip():
            i += 1
        body = []
        if i < len(lines) and lines[i].lstrip().startswith("```"):
            i += 1
            while i < len(lines) and not lines[i].lstrip().startswith("```"):
                body.append(lines[i])
                i += 1
            i += 1
        else:
            while i < len(lines) and lines[i].startswith("    "):
                body.append(lines[i][4:])
                i += 1
        yield kind, arg, at, body


class Services:
    """What the examples need, started once and shared; stopped at the end."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.procs, self.peers, self.proxies, self.sockets = [], {}, None, []

    def peer(self, args):
        key = " ".join(args)
        if key not in self.peers:
            out = open(os.path.join(self.work, "peer%d.out" % len(self.peers)), "w+")
            exe = os.path.join(self.build, "tools", "zelkor-peer")
            p = subprocess.Popen([exe, "--timeout", "600"] + args, stdout=out, stderr=subprocess.STDOUT)
            self.procs.append(p)
            for _ in range(100):
                out.seek(0)
                if "zelkor-peer listening" in out.read():
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError("zelkor-peer %s did not start" % key)
            self.peers[key] = p
        return self.peers[key]

    def proxy(self, name):
        if self.proxies is None:
            script = os.path.join(ROOT, "tests", "services", "proxies.sh")
            subprocess.run([script, "start", os.path.join(self.work, "proxies")], check=True,
                           stdout=subprocess.DEVNULL)
            self.proxies = {}
            for line in open(os.path.join(self.work, "proxies", "proxies.env")):
                k, _, v = line.strip().partition("=")
                self.proxies[k] = v
        return int(self.proxies[name])

    def stall(self):
        """A listening port that answers no connect: its backlog is full."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        self.sockets.append(listener)
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            self.sockets.append(s)
        time.sleep(0.1)
        return port

    def stop(self):
        for s in self.sockets:
            s.close()
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait()
        if self.proxies is not None:
            script = os.path.join(ROOT, "tests", "services", "proxies.sh")
            subprocess.run([script, "stop", os.path.join(self.work, "proxies")])


PROXIES = {"socks5-open": "SOCKS_OPEN_PORT", "socks5-auth": "SOCKS_AUTH_PORT",
           "http-open": "HTTP_OPEN_PORT", "http-auth": "HTTP_AUTH_PORT"}


def set_up(setup, services):
    """Starts what SETUP names; returns ({documented port: real port}, exact)."""
    ports, exact = {}, False
    for part in filter(None, (p.strip() for p in setup.split(";"))):
        words = shlex.split(part)
        what, args = words[0], words[1:]
        if what == "exact":
            exact = True
        elif what in PROXIES:
            ports[args[0]] = str(services.proxy(PROXIES[what]))
        elif what == "stall":
            ports[args[0]] = str(services.stall())
        elif what == "free":
            for a in args:
                ports[a] = str(free_port())
        elif what == "peer":
            real = list(args)
            for j, a in enumerate(args[:-1]):
                if a in ("--tcp", "--udp"):
                    ports.setdefault(args[j + 1], str(free_port()))
                    real[j + 1] = ports[args[j + 1]]
            services.peer(real)
        else:
            raise ValueError("unknown setup %r" % what)
    return ports, exact


def substitute(text, ports):
    for doc, real in ports.items():
        text = re.sub(r"(?<![0-9])%s(?![0-9])" % re.escape(doc), real, text)
    return text


def matches(shown, out):
    """The first output line is the first shown; the others follow in order."""
    wanted = [l for l in shown if l.strip() != "..."]
    if not wanted:
        return True
    if not out or out[0] != wanted[0]:
        return False
    k = 1
    for line in out[1:]:
        if k < len(wanted) and line == wanted[k]:
            k += 1
    return k == len(wanted)


def run_example(cmd, shown, cwd, env, timeout=20):
    """Runs the command; stops it once everything shown has appeared (shown
    None: runs it to its end)."""
    p = subprocess.Popen(["bash", "-c", cmd], cwd=cwd, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    out, deadline, pending = [], time.time() + timeout, b""
    fd = p.stdout.fileno()
    os.set_blocking(fd, False)
    while time.time() < deadline:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            time.sleep(0.02)
            continue
        if not chunk:  # every writer is gone
            if pending:
                out.append(pending.decode("utf-8", "replace"))
            break
        pending += chunk
        *done, pending = pending.split(b"\n")
        out += [l.decode("utf-8", "replace") for l in done]
        if shown is not None and matches(shown, out):
            break
    if p.poll() is None:
        os.killpg(p.pid, 15)
    p.wait()
    return out


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    files = sys.argv[2:] or ["README.md", "docs/tools.md"]
    failures = checked = 0
    with tempfile.TemporaryDirectory(prefix="zelkor-docs.") as work:
        os.symlink(build, os.path.join(work, "build"))
        env = dict(os.environ)
        env["PATH"] = "%s:%s:%s" % (os.path.join(build, "tools"), os.path.join(build, "examples"),
                                    env.get("PATH", ""))
        for var in ("ZELKOR_PROXY_USER", "ZELKOR_PROXY_PASSWORD", "ZELKOR_LOG"):
            env.pop(var, None)
        services = Services(build, work)
        try:
            for name in files:
                path = os.path.join(ROOT, name)
                for kind, arg, at, body in blocks(path):
                    checked += 1
                    where = "%s:%d" % (name, at)
                    if kind == "file":
                        want = open(os.path.join(ROOT, arg), encoding="utf-8").read().rstrip("\n")
                        if "\n".join(body).rstrip("\n") != want:
                            failures += 1
                            print("%s: the block differs from %s" % (where, arg))
                        continue
                    if not body or not body[0].startswith("$ "):
                        failures += 1
                        print("%s: a run block starts with '$ COMMAND'" % where)
                        continue
                    ports, exact = set_up(arg, services)
                    cmd = substitute(body[0][2:], ports)
                    shown = [substitute(l, ports) for l in body[1:]]
                    # An exact example runs to its end: nothing may follow.
                    out = run_example(cmd, None if exact else shown, work, env)
                    if out == shown if exact else matches(shown, out):
                        print("%s: ok: %s" % (where, body[0]))
                    else:
                        failures += 1
                        print("%s: DIFFERS: %s\n  shown:\n%s\n  printed:\n%s" % (
                            where, cmd, "\n".join("    " + l for l in shown),
                            "\n".join("    " + l for l in out)))
        finally:
            services.stop()
    print("check-docs: %d example(s) checked, %d differ" % (checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
