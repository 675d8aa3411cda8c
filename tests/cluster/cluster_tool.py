#!/usr/bin/env python3
"""Helpers of the cluster test (run.sh), each a subcommand:

  ports N                      prints N free loopback TCP ports
  load KOVTOOL ACKLOG T0 FILES COUNT GW...
                               sends COUNT readings, round-robin over the
                               files (names relative to the base) and the
                               gateways (host:port), through `kovtool -` with
                               KOVCACHED_ADDRESS; every acknowledged reading
                               is appended to ACKLOG as "file time value"
  leader HTTPPORT              prints the server leading the partition
                               stream with the most messages and one
                               follower: "leader follower"
  healthy HTTPPORT             exit status 0 once the server's monitoring
                               port reports it healthy (JetStream ready)
  say HOST:PORT LINE           sends one protocol line to a gateway and
                               prints the status line of the answer
  batch HOST:PORT LINE...      sends the lines as one BATCH and prints the
                               answer to its end, one line each
  open-batch HOST:PORT LINE... sends BATCH and the lines, never its end, and
                               waits until the connection closes
  check KOVTOOL ACKLOG T0 DIR...
                               every acknowledged reading is in every DIR's
                               copy of its file (LAST archive, step 1)
  digest PORT P FILE           prints a replica's definition digest of FILE
  change PORT P FILE OP BODY   stores a tune or resize message (Kov-Op OP,
                               body "OP FILE BODY") in partition P's stream,
                               prints its sequence
  outcome PORT P SEQ N         prints the outcomes of message SEQ that the
                               first N replicas to answer give
  retain PORT MAXMSGS          keeps only MAXMSGS messages in every
                               partition stream from now on
  passed HTTPPORT STATEDIR     exit status 0 once every partition stream's
                               first message is past the checkpoint in
                               STATEDIR (pNN.state) plus one
  partition FILE P             prints the partition of FILE among P

PORT is a NATS client port; the requests use the servers' plain protocol.
"""
import json
import os
import random
import socket
import subprocess
import sys
import urllib.request


class Nats:
    """Just enough of the NATS client protocol for requests with headers."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        self.buf = b""
        self.line()  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"headers":true,"no_responders":true}\r\n'
                          b"SUB _INBOX.kovtest.> 1\r\n")
        self.n = 0

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode()

    def take(self, n):
        while len(self.buf) < n + 2:
            self.buf += self.sock.recv(65536)
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def request(self, subject, body, headers=None, many=1, wait=3.0):
        """Up to `many` answers to a request within `wait` seconds:
        [(headers dict, body bytes)]."""
        self.n += 1
        inbox = f"_INBOX.kovtest.{self.n}"
        body = body.encode() if isinstance(body, str) else body
        if headers:
            h = "NATS/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
            hb = h.encode()
            self.sock.sendall(f"HPUB {subject} {inbox} {len(hb)} {len(hb) + len(body)}\r\n"
                              .encode() + hb + body + b"\r\n")
        else:
            self.sock.sendall(f"PUB {subject} {inbox} {len(body)}\r\n".encode() + body + b"\r\n")
        answers = []
        self.sock.settimeout(wait)
        try:
            while True:
                line = self.line()
                if line == "PING":
                    self.sock.sendall(b"PONG\r\n")
                    continue
                parts = line.split()
                if not parts or parts[0] not in ("MSG", "HMSG") or parts[1] != inbox:
                    if parts and parts[0] in ("MSG", "HMSG"):
                        self.take(int(parts[-1]))
                    continue
                total = int(parts[-1])
                hlen = int(parts[-2]) if parts[0] == "HMSG" else 0
                data = self.take(total)
                hdrs = {}
                for h in data[:hlen].decode().split("\r\n")[1:]:
                    if ":" in h:
                        k, v = h.split(":", 1)
                        hdrs[k.strip()] = v.strip()
                answers.append((hdrs, data[hlen:]))
                if len(answers) >= many:
                    break
        except socket.timeout:
            pass
        return answers


def digest(port, p, name):
    answers = Nats(port).request(f"kov.r.{p}", f"0 {name} digest")
    if not answers or answers[0][0].get("Kov-Status") != "ok":
        sys.exit(f"no digest of {name}: {answers}")
    print(answers[0][1].decode())


def token(name):
    return "".join(c if c.isalnum() or c in "_-" else "=%02X" % ord(c) for c in name)


def change(port, p, name, op, body):
    from uuid import uuid4
    answers = Nats(port).request(f"kov.p.{p}.{token(name)}", f"{op} {name} {body}",
                                 {"Kov-Op": op, "Nats-Msg-Id": str(uuid4())}, wait=10)
    ack = json.loads(answers[0][1]) if answers else {}
    if "seq" not in ack:
        sys.exit(f"not stored: {answers}")
    print(ack["seq"])


def outcome(port, p, seq, replicas):
    for _, body in Nats(port).request(f"kov.ctl.{p}", f"outcome {seq}", many=int(replicas),
                                      wait=2):
        print(body.decode())


def retain(port, max_msgs):
    nc = Nats(port)
    names = json.loads(nc.request("$JS.API.STREAM.NAMES", "{}")[0][1]).get("streams") or []
    for name in names:
        if not name.startswith("KOV_"):
            continue
        config = json.loads(nc.request(f"$JS.API.STREAM.INFO.{name}", "")[0][1])["config"]
        config["max_msgs"] = int(max_msgs)
        answer = json.loads(nc.request(f"$JS.API.STREAM.UPDATE.{name}", json.dumps(config))[0][1])
        if "error" in answer:
            sys.exit(f"{name}: {answer['error']}")


def passed(http_port, state_dir):
    url = f"http://127.0.0.1:{http_port}/jsz?accounts=true&streams=true"
    data = json.load(urllib.request.urlopen(url, timeout=5))
    first = {st["name"]: st["state"]["first_seq"] for acc in data.get("account_details", [])
             for st in acc.get("stream_detail", []) if st["name"].startswith("KOV_")}
    for state in os.listdir(state_dir):
        if not state.endswith(".state"):
            continue
        with open(os.path.join(state_dir, state)) as f:
            seq = int(f.read().split("seq ")[1].split()[0])
        if first.get("KOV_" + state[1:3], 0) <= seq + 1:
            sys.exit(1)
    sys.exit(0)


def partition(name, p):
    h = 2166136261
    for c in token(name).encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    print(h % int(p))


def ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in socks))
    for s in socks:
        s.close()


class Client:
    """One `kovtool -` talking to one gateway; started again when it ends."""

    def __init__(self, kovtool, address):
        self.kovtool, self.address, self.proc = kovtool, address, None

    def ask(self, line):
        if self.proc is None or self.proc.poll() is not None:
            env = dict(os.environ, KOVCACHED_ADDRESS=self.address)
            self.proc = subprocess.Popen([self.kovtool, "-"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         text=True, env=env)
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            while True:
                answer = self.proc.stdout.readline()
                if answer == "":
                    return False
                if answer.startswith("OK"):
                    return True
                if answer.startswith("ERROR"):
                    return False
        except (BrokenPipeError, OSError):
            self.proc = None
            return False

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()


def last_times(acklog):
    last = {}
    if os.path.exists(acklog):
        with open(acklog) as f:
            for line in f:
                name, t, _ = line.split()
                last[name] = max(last.get(name, 0), int(t))
    return last


def load(kovtool, acklog, t0, files, count, gateways):
    files = files.split(",")
    t0 = int(t0)
    last = last_times(acklog)
    # Times go on after the last acknowledged one, with a gap for readings a
    # killed gateway may have stored without acknowledging.
    next_t = {f: last.get(f, t0) + 5 for f in files}
    clients = [Client(kovtool, g) for g in gateways]
    with open(acklog, "a") as log:
        for i in range(int(count)):
            name = files[i % len(files)]
            t = next_t[name]
            next_t[name] = t + 1
            value = t - t0
            if clients[i % len(clients)].ask(f"update {name} {t}:{value}"):
                log.write(f"{name} {t} {value}\n")
                log.flush()
    for c in clients:
        c.close()


def leader(http_port):
    """The busiest partition stream's leader and one of its followers."""
    url = f"http://127.0.0.1:{http_port}/jsz?accounts=true&streams=true"
    data = json.load(urllib.request.urlopen(url, timeout=5))
    streams = [st for acc in data.get("account_details", [])
               for st in acc.get("stream_detail", []) if st.get("name", "").startswith("KOV_")]
    if not streams:
        sys.exit("no partition stream found")
    busiest = max(streams, key=lambda st: st.get("state", {}).get("messages", 0))
    cl = busiest.get("cluster", {})
    followers = [r["name"] for r in cl.get("replicas", [])]
    print(cl.get("leader", ""), random.choice(followers) if followers else "")


def healthy(http_port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/healthz", timeout=2) as r:
            sys.exit(0 if r.status == 200 else 1)
    except OSError:
        sys.exit(1)


def say(address, line):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    print(answer.decode().splitlines()[0] if answer else "")


def batch(address, lines):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=60) as s:
        s.sendall(("BATCH\n" + "".join(l + "\n" for l in lines) + ".\n").encode())
        f = s.makefile("r")
        f.readline()  # the answer to BATCH
        head = f.readline()
        print(head, end="")
        for _ in range(max(0, int(head.split()[0]))):
            print(f.readline(), end="")


def open_batch(address, lines):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port))) as s:
        s.sendall(("BATCH\n" + "".join(l + "\n" for l in lines)).encode())
        while s.recv(4096):
            pass


def check(kovtool, acklog, t0, dirs):
    t0 = int(t0)
    wanted = {}
    with open(acklog) as f:
        for line in f:
            name, t, v = line.split()
            wanted.setdefault(name, {})[int(t)] = float(v)
    bad = 0
    for d in dirs:
        for name, readings in wanted.items():
            end = max(readings)
            out = subprocess.run([kovtool, "fetch", os.path.join(d, name), "LAST", "-s",
                                  str(t0), "-e", str(end), "-r", "1"],
                                 capture_output=True, text=True, check=True).stdout
            stored = {}
            for line in out.splitlines():
                if ":" in line and line.split(":")[0].strip().isdigit():
                    t, v = line.split(":", 1)
                    try:
                        stored[int(t)] = float(v)
                    except ValueError:
                        pass
            missing = [t for t, v in readings.items() if stored.get(t) != v]
            if missing:
                bad += 1
                print(f"{d}/{name}: {len(missing)} acknowledged readings missing, "
                      f"first at {min(missing)}", file=sys.stderr)
    total = sum(len(r) for r in wanted.values())
    print(f"checked {total} acknowledged readings in {len(dirs)} replicas")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "ports":
        ports(int(args[0]))
    elif cmd == "load":
        load(args[0], args[1], args[2], args[3], args[4], args[5:])
    elif cmd == "leader":
        leader(args[0])
    elif cmd == "healthy":
        healthy(args[0])
    elif cmd == "say":
        say(args[0], args[1])
    elif cmd == "batch":
        batch(args[0], args[1:])
    elif cmd == "open-batch":
        open_batch(args[0], args[1:])
    elif cmd == "check":
        check(args[0], args[1], args[2], args[3:])
    elif cmd == "digest":
        digest(*args)
    elif cmd == "change":
        change(args[0], args[1], args[2], args[3], " ".join(args[4:]))
    elif cmd == "outcome":
        outcome(*args)
    elif cmd == "retain":
        retain(*args)
    elif cmd == "passed":
        passed(*args)
    elif cmd == "partition":
        partition(*args)
    else:
        sys.exit(f"unknown command {cmd}")
