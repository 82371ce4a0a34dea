#!/usr/bin/env python3
"""Drives two msnpd servers of one cluster on a PostgreSQL server of its own, and measures.

Scenarios (numbered as in the README's table):
  1  presence: users on A change state at a given rate; their watchers on B must hear every
     change once, in order; latency from the CHG to the watcher's NLN
  2  kill -9 of A, repeated: every A user's watcher on B gets FLN, within 1 s
  3  SIGSTOP of A: FLN within the lease and 1 s; SIGCONT: A rejoins, its users shown again
  4  second logins on B of users on A: OUT OTH on A every time, no FLN to the watchers
  5  CAL from a session on A to invitees on B: RNG on B with A's address, admitted on A,
     messages delivered exactly once
  6  PostgreSQL restarted during a presence run: no false FLN, and the run goes on

Everything is started in a temporary folder and stopped by its process id. Exit status 1 when
a target is missed.
"""

import argparse, asyncio, hashlib, logging, os, pwd, shutil, signal, socket, sqlite3
import subprocess, sys, tempfile, time

# Writes to a server that was killed on purpose fail; asyncio need not say so each time.
logging.getLogger("asyncio").setLevel(logging.CRITICAL)

STATES = ["NLN", "BSY", "IDL", "BRB", "AWY", "PHN", "LUN"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_bin():
    base = "/usr/lib/postgresql"
    for version in sorted(os.listdir(base), key=lambda v: -int(v) if v.isdigit() else 0):
        if os.path.exists(f"{base}/{version}/bin/initdb"):
            return f"{base}/{version}/bin"
    sys.exit("cluster-test: no PostgreSQL server installed")


class Postgres:
    def __init__(self, work):
        self.bin = pg_bin()
        self.dir = os.path.join(work, "pg")
        os.makedirs(self.dir)
        self.port = free_port()
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            os.chmod(work, 0o755)
            self.as_user = ["runuser", "-u", "nobody", "--"]
        self.run("initdb", "-D", f"{self.dir}/data", "-A", "trust", "-U", "msnpd", "-E", "UTF8",
                 "--no-sync")
        self.start()
        self.run("createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "msnpd", "msnpd")

    def run(self, program, *args):
        subprocess.run(self.as_user + [f"{self.bin}/{program}", *args], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.run("pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/log", "-w", "-o",
                 f"-k {self.dir} -p {self.port} -c listen_addresses=127.0.0.1"
                 + os.environ.get("PGOPTIONS_EXTRA", ""), "start")

    def stop(self, mode="fast"):
        self.run("pg_ctl", "-D", f"{self.dir}/data", "-m", mode, "-w", "stop")

    def conninfo(self):
        return f"host=127.0.0.1 port={self.port} user=msnpd dbname=msnpd"


class Node:
    def __init__(self, msnpd, work, name, conninfo, lease, sweep):
        self.msnpd, self.name = msnpd, name
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.port = free_port()
        with open(os.path.join(self.dir, "msnpd.ini"), "w") as ini:
            ini.write(f"Cluster={conninfo}\nNodeName={name}\nClusterLease={lease}\n"
                      f"ClusterSweep={sweep}\nPresencePace=0\nProtocolTrace=false\n"
                      "LoginTimeout=0\nConnectionsPerAddress=0\n")
        subprocess.run([msnpd, "--init-database"], cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL)
        self.process = None

    def start(self):
        self.log = open(os.path.join(self.dir, "out.log"), "ab")
        self.process = subprocess.Popen([self.msnpd, "--headless", "--port", str(self.port)],
                                        cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        sys.exit(f"cluster-test: server {self.name} did not start")

    def signal(self, sig):
        os.kill(self.process.pid, sig)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Client:
    def __init__(self, name):
        self.name, self.lines, self.event = name, [], asyncio.Event()

    async def connect(self, port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        self.task = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            while True:
                line = await self.reader.readline()
                if not line:
                    break
                self.lines.append((time.monotonic(), line.decode("latin-1").rstrip("\r\n")))
                self.event.set()
        except (ConnectionError, asyncio.CancelledError):
            pass
        self.lines.append((time.monotonic(), "<closed>"))
        self.event.set()

    def send(self, line):
        self.writer.write(line.encode("latin-1") + b"\r\n")

    async def wait_for(self, predicate, timeout=10, start=0):
        deadline = time.monotonic() + timeout
        while True:
            for k in range(start, len(self.lines)):
                if predicate(self.lines[k][1]):
                    return k, self.lines[k]
            start = len(self.lines)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None, None
            self.event.clear()
            try:
                await asyncio.wait_for(self.event.wait(), remaining)
            except asyncio.TimeoutError:
                pass

    async def login(self, port, password, state="NLN"):
        await self.connect(port)
        self.send(f"USR 1 MD5 I {self.name}")
        _, (_, line) = await self.wait_for(lambda l: l.startswith("USR 1"))
        challenge = line.split()[-1]
        self.send("USR 2 MD5 S " + hashlib.md5((challenge + password).encode()).hexdigest())
        k, _ = await self.wait_for(lambda l: l.startswith("USR 2 OK"))
        if k is None:
            raise RuntimeError(f"{self.name}: login refused: {self.lines[-3:]}")
        self.send("SYN 3 0")
        await self.wait_for(lambda l: l.startswith("LST 3 RL"))
        self.send(f"CHG 4 {state}")
        await self.wait_for(lambda l: l.startswith("CHG 4"))

    def close(self):
        try:
            self.writer.close()
        except Exception:
            pass


def make_database(path, pairs, watcher_of_all=None):
    """Users a0..a(n-1) and b0..b(n-1), each a_i and b_i on each other's FL and AL lists; with
    watcher_of_all, one more user who watches every a_i."""
    db = sqlite3.connect(path)
    db.execute('CREATE TABLE users (ID INTEGER PRIMARY KEY AUTOINCREMENT, "Email Address" TEXT, '
               "Friendlyname TEXT, Password TEXT)")
    db.execute("CREATE TABLE contact (fid INTEGER, tid INTEGER, type TEXT)")
    ids = {}
    names = [f"a{i}@x.org" for i in range(pairs)] + [f"b{i}@x.org" for i in range(pairs)]
    if watcher_of_all:
        names.append(watcher_of_all)
    for name in names:
        ids[name] = db.execute('INSERT INTO users ("Email Address", Friendlyname, Password) '
                               "VALUES (?, ?, 'pw')", (name, name.split("@")[0])).lastrowid
    for i in range(pairs):
        a, b = ids[f"a{i}@x.org"], ids[f"b{i}@x.org"]
        for owner, listed in ((a, b), (b, a)):
            for code in ("fl", "al"):
                db.execute("INSERT INTO contact VALUES (?, ?, ?)", (owner, listed, code))
        if watcher_of_all:
            w = ids[watcher_of_all]
            db.execute("INSERT INTO contact VALUES (?, ?, 'fl')", (w, a))
            db.execute("INSERT INTO contact VALUES (?, ?, 'al')", (a, w))
    db.commit()
    db.close()


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def presence(a, b, pairs, rate, seconds, pg=None):
    """Scenario 1 (and 6 with pg): a_i on A change state; b_i on B must hear each change once,
    in order."""
    changers = [Client(f"a{i}@x.org") for i in range(pairs)]
    watchers = [Client(f"b{i}@x.org") for i in range(pairs)]
    await asyncio.gather(*(c.login(a.port, "pw") for c in changers))
    await asyncio.gather(*(w.login(b.port, "pw") for w in watchers))
    await asyncio.sleep(1)
    marks = [len(w.lines) for w in watchers]
    sent = [[] for _ in range(pairs)]
    interval = 1.0 / rate
    start = time.monotonic()
    restarted = False
    n = 0
    while time.monotonic() - start < seconds:
        i = n % pairs
        state = STATES[(len(sent[i]) + 1) % len(STATES)]
        changers[i].send(f"CHG {100 + len(sent[i])} {state}")
        sent[i].append((time.monotonic(), state))
        n += 1
        if pg and not restarted and time.monotonic() - start > seconds / 3:
            restarted = True
            pg.stop("fast")
            pg.start()
        await asyncio.sleep(max(0, start + n * interval - time.monotonic()))
    await asyncio.sleep(3)
    latencies, lost, doubled, disorder, false_fln, wrong_view = [], 0, 0, 0, 0, 0
    for i in range(pairs):
        me = f"a{i}@x.org"
        heard = [(t, l.split()[1]) for t, l in watchers[i].lines[marks[i]:]
                 if l.startswith("NLN ") and l.split()[2] == me]
        false_fln += sum(1 for _, l in watchers[i].lines[marks[i]:] if l == f"FLN {me}")
        expected = [s for _, s in sent[i]]
        got = [s for _, s in heard]
        # Whatever was lost on the way, the watcher ends with the changer's last state.
        if not got or got[-1] != expected[-1]:
            wrong_view += 1
        if got != expected:
            # In order and once each, or else count what went wrong.
            if len(got) < len(expected):
                lost += len(expected) - len(got)
            elif len(got) > len(expected):
                doubled += len(got) - len(expected)
            else:
                disorder += 1
        for (ts, _), (tr, _) in zip(sent[i], heard):
            latencies.append((tr - ts) * 1000)
    for c in changers + watchers:
        c.close()
    return {"changes": n, "p50 ms": round(percentile(latencies, 50), 2),
            "p99 ms": round(percentile(latencies, 99), 2), "lost": lost, "doubled": doubled,
            "out of order": disorder, "false FLN": false_fln, "wrong last state": wrong_view}


async def node_gone(a, b, users, rounds, sig):
    """Scenarios 2 and 3: a watcher on B of every A user; A killed or stopped."""
    watcher = Client("w@x.org")
    await watcher.login(b.port, "pw")
    worst, missing, rejoined = 0.0, 0, True
    for r in range(rounds):
        if r and sig == signal.SIGKILL:
            a.start()
        clients = [Client(f"a{i}@x.org") for i in range(users)]
        await asyncio.gather(*(c.login(a.port, "pw") for c in clients))
        await asyncio.sleep(0.5)
        mark = len(watcher.lines)
        t0 = time.monotonic()
        a.signal(sig)
        want = {f"FLN a{i}@x.org" for i in range(users)}
        deadline = t0 + 10
        while want and time.monotonic() < deadline:
            for t, l in watcher.lines[mark:]:
                if l in want:
                    want.discard(l)
                    worst = max(worst, t - t0)
            mark = len(watcher.lines)
            watcher.event.clear()
            try:
                await asyncio.wait_for(watcher.event.wait(), 0.1)
            except asyncio.TimeoutError:
                pass
        missing += len(want)
        if want:
            print(f"  round {r}: {len(want)} FLN missing", flush=True)
        if sig == signal.SIGSTOP:
            mark = len(watcher.lines)
            a.signal(signal.SIGCONT)
            want = {f"a{i}@x.org" for i in range(users)}
            deadline = time.monotonic() + 10
            while want and time.monotonic() < deadline:
                for _, l in watcher.lines[mark:]:
                    if l.startswith("NLN ") and l.split()[2] in want:
                        want.discard(l.split()[2])
                await asyncio.sleep(0.1)
            rejoined = rejoined and not want
        for c in clients:
            c.close()
        if sig == signal.SIGKILL:
            a.process.wait()
        await asyncio.sleep(0.3)
    watcher.close()
    result = {"rounds": rounds, "users": users, "missing FLN": missing,
              "slowest FLN s": round(worst, 3)}
    if sig == signal.SIGSTOP:
        result["shown again after SIGCONT"] = rejoined
    return result


async def second_logins(a, b, count):
    """Scenario 4: a_i on A logs in again on B."""
    watchers = [Client(f"b{i}@x.org") for i in range(count)]
    await asyncio.gather(*(w.login(b.port, "pw") for w in watchers))
    firsts = [Client(f"a{i}@x.org") for i in range(count)]
    await asyncio.gather(*(c.login(a.port, "pw") for c in firsts))
    await asyncio.sleep(0.5)
    marks = [len(w.lines) for w in watchers]
    seconds = [Client(f"a{i}@x.org") for i in range(count)]
    await asyncio.gather(*(c.login(b.port, "pw", "BSY") for c in seconds))
    ordered_off = 0
    for c in firsts:
        k, _ = await c.wait_for(lambda l: l == "OUT OTH", 5)
        ordered_off += k is not None
    await asyncio.sleep(1)
    fln = sum(1 for i, w in enumerate(watchers) for _, l in w.lines[marks[i]:]
              if l == f"FLN a{i}@x.org")
    for c in watchers + firsts + seconds:
        c.close()
    return {"second logins": count, "OUT OTH": ordered_off, "FLN to watchers": fln}


async def rings(a, b, count):
    """Scenario 5: a0 on A calls b_i on B from a session on A."""
    caller = Client("a0@x.org")
    await caller.login(a.port, "pw")
    invitees = [Client(f"b{i}@x.org") for i in range(count)]
    await asyncio.gather(*(w.login(b.port, "pw") for w in invitees))
    rung, admitted, delivered, wrong = 0, 0, 0, 0
    for i, invitee in enumerate(invitees):
        caller.send(f"XFR {10 + i} SB")
        _, (_, xfr) = await caller.wait_for(lambda l: l.startswith(f"XFR {10 + i} SB"))
        host, port = xfr.split()[3].split(":")
        session = Client("a0@x.org")
        await session.connect(int(port))
        session.send(f"USR 1 a0@x.org {xfr.split()[5]}")
        await session.wait_for(lambda l: l.startswith("USR 1 OK"))
        session.send(f"CAL 2 b{i}@x.org")
        _, ring = await invitee.wait_for(lambda l: l.startswith("RNG "), 5)
        if ring is None:
            continue
        rung += 1
        words = ring[1].split()
        if words[2] != f"{host}:{port}":
            wrong += 1
        answer = Client(f"b{i}@x.org")
        await answer.connect(int(port))
        answer.send(f"ANS 1 b{i}@x.org {words[4]} {words[1]}")
        k, _ = await answer.wait_for(lambda l: l.startswith("ANS 1 OK"), 5)
        admitted += k is not None
        await session.wait_for(lambda l: l.startswith("JOI "), 5)
        body = "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello"
        session.writer.write(f"MSG 3 N {len(body)}\r\n{body}".encode())
        # The copy: "MSG a0@x.org a0 length" and the payload, which has no line end of its own.
        await answer.wait_for(lambda l: l.startswith("MSG a0@x.org"), 5)
        await asyncio.sleep(0.2)
        delivered += sum(1 for _, l in answer.lines if l.startswith("MSG a0@x.org"))
        session.close()
        answer.close()
    caller.close()
    for w in invitees:
        w.close()
    return {"calls": count, "RNG": rung, "RNG with A's address": rung - wrong,
            "admitted": admitted, "messages delivered": delivered}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--msnpd", required=True)
    parser.add_argument("--short", action="store_true", help="the short form CI runs")
    parser.add_argument("--only", type=int, help="run this scenario only")
    args = parser.parse_args()
    short = args.short
    work = tempfile.mkdtemp(prefix="msnpd-cluster-")
    nodes = []
    pg = None
    failed = False
    try:
        pg = Postgres(work)
        pairs = 50 if short else 500
        seed = os.path.join(work, "seed")
        os.makedirs(seed)
        make_database(os.path.join(seed, "database.mdb"), pairs, "w@x.org")
        with open(os.path.join(seed, "msnpd.ini"), "w") as ini:
            ini.write(f"Cluster={pg.conninfo()}\n")
        subprocess.run([args.msnpd, "--export-to-cluster"], cwd=seed, check=True,
                       stdout=subprocess.DEVNULL)
        a = Node(args.msnpd, work, "a", pg.conninfo(), 3000, 500)
        b = Node(args.msnpd, work, "b", pg.conninfo(), 3000, 500)
        nodes = [a, b]
        a.start()
        b.start()

        def report(number, name, result, ok):
            nonlocal failed
            failed |= not ok
            print(f"cluster-test {number} {name}: {'PASS' if ok else 'FAIL'} {result}", flush=True)

        def wanted(n):
            return args.only is None or args.only == n

        if wanted(1):
            r = await presence(a, b, pairs, 100 if short else 200, 10 if short else 300)
            report(1, "presence across servers", r, r["p99 ms"] <= 25
                   and not (r["lost"] or r["doubled"] or r["out of order"]))
        if wanted(4):
            r = await second_logins(a, b, 20 if short else 100)
            report(4, "second logins", r,
                   r["OUT OTH"] == r["second logins"] and r["FLN to watchers"] == 0)
        if wanted(5):
            r = await rings(a, b, 10 if short else 100)
            report(5, "rings across servers", r, r["RNG with A's address"] == r["calls"]
                   and r["admitted"] == r["calls"] and r["messages delivered"] == r["calls"])
        if wanted(3):
            r = await node_gone(a, b, pairs, 1, signal.SIGSTOP)
            report(3, "server stopped", r, r["missing FLN"] == 0 and r["slowest FLN s"] <= 4.0
                   and r["shown again after SIGCONT"])
        if wanted(2):
            r = await node_gone(a, b, pairs, 3 if short else 20, signal.SIGKILL)
            report(2, "server killed", r, r["missing FLN"] == 0 and r["slowest FLN s"] <= 1.0)
            a.start()
        if wanted(6):
            r = await presence(a, b, pairs, 100 if short else 200, 10 if short else 30, pg)
            report(6, "PostgreSQL restarted", r,
                   r["false FLN"] == 0 and r["wrong last state"] == 0)
    finally:
        for node in nodes:
            node.stop()
        if pg:
            try:
                pg.stop("immediate")
            except Exception:
                pass
        if os.environ.get("KEEP"):
            print("cluster-test: kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("cluster-test:", "FAILED" if failed else "PASSED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
