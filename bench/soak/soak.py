"""Soak: many clients against a running msnpd for a set time, checking that nothing is lost.

Every client logs in, synchronises and goes online, then until the time is up does, at
random: a presence change, a list edit (block and unblock a contact), a conversation (XFR,
CAL of an online contact, who is rung and answers, a few messages each way, OUT), a logout
and a new login, or an abrupt disconnect (a reset) and a new login. Every command's expected
reply must come; every chat message must reach the other participant exactly once and be
acknowledged to its sender. The server's resident memory is sampled every 5 s after the
warm-up, which ends at the first quarter or at the end of the ramp (--ramp, the span in which
the clients begin their first logins), whichever is later: the median of the last third of
the samples may be at most 5% above that of the first third.

With --stallers F, that fraction of the clients (spread evenly) log in, go online and then
stop reading for a minute at a time, with ten seconds of reading between: their watchers'
notices, rings and list changes pile up on the server for them. They send nothing else, and
their own replies are not timed: the figures are the others', to be set beside a run
without stallers.

A session nobody has connected to waits 5 s (the server's AdmissionGraceMs) after XFR made it
for its first participant, and ends at a sweep after that. A client that reaches its session
only after that (this program's own event loop runs late on a busy machine) is counted apart,
as joined late, and is no failure unless more than 1% of the conversations are; a session gone
sooner is a missing reply.

    python3 bench/soak/soak.py --msnpd build-bench/msnpd --minutes 30 --clients 1000 [--workers 2]
Exits non-zero on a lost or duplicated message, a missing reply, a crash or memory growth;
a line per minute gives that minute's replies and the server's CPU use, the last line the
figures of the whole run.
"""

import argparse
import asyncio
import hashlib
import multiprocessing
import os
import random
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

PASSWORD = "pw"
REPLY_LIMIT = 20.0  # seconds: far above any reply's time, for a busy machine
# Seconds from its making in which a session waits for its first participant (AdmissionGraceMs,
# on the server's monotonic clock; this program times from before it sent XFR).
FIRST_GRACE = 5.0
# How long a staller stops reading at a time.
STALL_SECONDS = 60.0


def address(n):
    return f"soak{n}@example.com"


class Lost(Exception):
    pass


class Line:
    """A protocol connection: lines in, lines out, with a reader that files them by word."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, host, port):
        reader, writer = await asyncio.open_connection(host, port, limit=1 << 20)
        return cls(reader, writer)

    def send(self, text):
        self.writer.write(text.encode("latin-1") + b"\r\n")

    def send_raw(self, data):
        self.writer.write(data)

    async def line(self, timeout=REPLY_LIMIT):
        data = await asyncio.wait_for(self.reader.readuntil(b"\r\n"), timeout)
        return data[:-2].decode("latin-1")

    async def exactly(self, n, timeout=REPLY_LIMIT):
        return (await asyncio.wait_for(self.reader.readexactly(n), timeout)).decode("latin-1")

    async def expect(self, prefix, timeout=REPLY_LIMIT, skip=None):
        """The next line starting with prefix; other lines go to skip (or are dropped)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Lost(f"no '{prefix}' within {timeout:.0f} s")
            try:
                line = await self.line(left)
            except asyncio.TimeoutError:
                raise Lost(f"no '{prefix}' within {timeout:.0f} s")
            if line.startswith(prefix):
                return line
            if skip is not None:
                skip(line)

    def reset(self):
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.close()

    def close(self):
        self.writer.close()


class Soak:
    def __init__(self, options, port, seed):
        self.options, self.port = options, port
        self.rng = random.Random(seed)
        self.online = {}       # user -> the client's Notification connection
        self.rings = {}        # user -> asyncio.Queue of RNG lines
        self.stats = dict(logins=0, logouts=0, resets=0, changes=0, edits=0, chats=0,
                          messages=0, delivered=0, lost=0, duplicated=0, missing=0, late=0,
                          stallers=0)
        self.errors = []
        # Sessions the client reached only after their first participant's grace was over.
        self.late = []
        self.until = 0.0
        # Message bodies sent and received, each unique: every one sent must be received.
        self.sent = set()
        self.received = set()
        # (when asked, seconds) from each notification-server command to its reply.
        self.latencies = []
        # (when, how long) the client's own event loop ran late.
        self.stalls = []

    def fail(self, what):
        if len(self.errors) < 20:
            self.errors.append(what)
        self.stats["missing"] += 1

    async def watch_lag(self, tick=0.05):
        """Notes each span in which this client's own event loop did not run on time: a reply
        read late was not necessarily sent late."""
        while True:
            before = time.monotonic()
            await asyncio.sleep(tick)
            late = time.monotonic() - before - tick
            if late > 0.1:
                self.stalls.append((before, late))

    def stalled(self, since):
        """The longest span since then in which the client itself was not running."""
        return max((late for at, late in self.stalls if at >= since - 1.0), default=0.0)

    async def login(self, user):
        ns = await Line.open("127.0.0.1", self.port)
        ns.send("VER 1 MSNP4")
        await ns.expect("VER 1")
        ns.send(f"USR 2 MD5 I {address(user)}")
        challenge = (await ns.expect("USR 2 MD5 S ")).split(" ")[4]
        ns.send(f"USR 3 MD5 S {hashlib.md5((challenge + PASSWORD).encode()).hexdigest()}")
        await ns.expect("USR 3 OK ")
        ns.send("SYN 4 0")
        await ns.expect("LST 4 RL", skip=lambda l: None)
        ns.send("CHG 5 NLN")
        await ns.expect("CHG 5 NLN", skip=lambda l: None)
        self.stats["logins"] += 1
        return ns

    async def pump(self, user, ns, replies):
        """Reads the notification connection: rings to the ring queue, the rest to replies."""
        try:
            while True:
                line = await ns.line(timeout=None)
                if line.startswith("RNG "):
                    await self.rings.setdefault(user, asyncio.Queue()).put(line)
                else:
                    await replies.put(line)
        except (asyncio.IncompleteReadError, ConnectionError, OSError, asyncio.TimeoutError):
            await replies.put(None)

    async def reply(self, replies, prefix):
        asked = time.monotonic()
        line = await self.awaited(replies, prefix, asked + REPLY_LIMIT)
        self.latencies.append((asked, time.monotonic() - asked))
        return line

    async def awaited(self, replies, prefix, deadline):
        while time.monotonic() < deadline:
            try:
                line = await asyncio.wait_for(replies.get(), deadline - time.monotonic())
            except asyncio.TimeoutError:
                break
            if line is None:
                raise Lost(f"connection closed waiting for '{prefix}'")
            if line.startswith(prefix):
                return line
        raise Lost(f"no '{prefix}' within {REPLY_LIMIT:.0f} s")

    async def answer_rings(self, user):
        """Answers every ring of the user: joins, then takes messages until the caller leaves."""
        queue = self.rings.setdefault(user, asyncio.Queue())
        while time.monotonic() < self.until + REPLY_LIMIT:
            try:
                ring = await asyncio.wait_for(queue.get(), 1.0)
            except asyncio.TimeoutError:
                continue
            asyncio.ensure_future(self.join(user, ring))

    async def join(self, user, ring):
        words = ring.split(" ")  # RNG id host:port CKI cookie caller name
        host, port = words[2].rsplit(":", 1)
        try:
            sb = await Line.open(host, int(port))
            sb.send(f"ANS 1 {address(user)} {words[4]} {words[1]}")
            await sb.expect("ANS 1 OK")
            await self.converse(sb, address(user))
        except (Lost, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
            self.fail(f"{address(user)} answering: {e!r}")

    async def converse(self, sb, me):
        """Sends this side's messages and reads the other's, until both are complete: each
        message says which of how many it is, so a side knows when it has all of the other's."""
        count = self.rng.randint(2, 5)
        acked = set()
        others = {}  # sender -> (numbers received, how many it sends)
        for number in range(1, count + 1):
            trid = 10 + number
            body = f"{me} {number}/{count} {self.rng.random()}"
            payload = f"MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n{body}"
            # One message in flight, as a client waits for its ACK before the next.
            while len(acked) < number - 1 and await self.take(sb, acked, others):
                pass
            sb.send_raw(f"MSG {trid} A {len(payload)}\r\n{payload}".encode("latin-1"))
            self.sent.add(body)
            self.stats["messages"] += 1
            await asyncio.sleep(self.rng.uniform(0.05, 0.3))

        def complete():
            return (len(acked) >= count and others
                    and all(len(got) >= total for got, total in others.values()))

        deadline = time.monotonic() + REPLY_LIMIT
        while time.monotonic() < deadline and not complete():
            if not await self.take(sb, acked, others, deadline - time.monotonic()):
                break
        if len(acked) < count:
            self.stats["lost"] += count - len(acked)
            self.fail(f"{me}: {count - len(acked)} of {count} messages not acknowledged")
        sb.send("OUT")
        sb.close()

    async def take(self, sb, acked, others, timeout=REPLY_LIMIT):
        """Reads one line of a session (and a message's payload); False when none came."""
        try:
            line = await sb.line(timeout)
        except asyncio.TimeoutError:
            return False
        if line.startswith("ACK "):
            acked.add(line.split(" ")[1])
        elif line.startswith("MSG "):
            length = int(line.split(" ")[3])
            payload = await sb.exactly(length)
            body = payload.split("\r\n\r\n", 1)[-1].rstrip("\r\n")
            sender, fraction = body.split(" ")[:2]
            number, total = (int(x) for x in fraction.split("/"))
            got, _ = others.setdefault(sender, (set(), total))
            if number in got or body in self.received:
                self.stats["duplicated"] += 1
            got.add(number)
            self.received.add(body)
            self.stats["delivered"] += 1
        elif line.startswith("BYE "):
            # The other side has left: all of its messages must have come before.
            others.setdefault(line.split(" ")[1], (set(), 0))
        return True

    async def chat(self, user, ns, replies):
        online = [u for u in self.online if u != user]
        if not online:
            return
        invitee = self.rng.choice(online)
        asked = time.monotonic()
        ns.send("XFR 20 SB")
        xfr = (await self.reply(replies, "XFR 20 SB ")).split(" ")
        referred = time.monotonic()
        host, port = xfr[3].rsplit(":", 1)
        sb = None
        try:
            sb = await Line.open(host, int(port))
            sb.send(f"USR 1 {address(user)} {xfr[5]}")
            await sb.expect("USR 1 OK")
        except (Lost, OSError, asyncio.IncompleteReadError) as e:
            # A session nobody has connected to ends at a sweep after its grace, 5 s after it
            # was made: one that went sooner failed on the server's account, one that went
            # later may only have been joined too late.
            took = time.monotonic() - asked
            what = (f"session on port {port}, {(time.monotonic() - referred) * 1000:.0f} ms after "
                    f"the referral, {took * 1000:.0f} ms after XFR; client stalled up to "
                    f"{self.stalled(asked) * 1000:.0f} ms: {e!r}")
            if took < FIRST_GRACE:
                raise Lost(what) from e
            self.stats["late"] += 1
            self.late.append(what)
            if sb is not None:
                sb.close()
            return
        sb.send(f"CAL 2 {address(invitee)}")
        await sb.expect("CAL 2 RINGING")
        try:
            await sb.expect("JOI ", timeout=REPLY_LIMIT)
        except Lost:
            # The invitee went away meanwhile: a ring nobody answers is no loss.
            sb.send("OUT")
            sb.close()
            return
        self.stats["chats"] += 1
        await self.converse(sb, address(user))

    def is_staller(self, user):
        fraction = self.options.stallers
        return int((user + 1) * fraction) > int(user * fraction)

    async def stall(self, ns):
        """Stops reading the connection for a minute at a time until the time is up."""
        transport = ns.writer.transport
        while time.monotonic() < self.until:
            transport.pause_reading()
            await asyncio.sleep(max(0.0, min(STALL_SECONDS, self.until - time.monotonic())))
            transport.resume_reading()
            await asyncio.sleep(max(0.0, min(10.0, self.until - time.monotonic())))

    async def client(self, user):
        await asyncio.sleep(self.rng.uniform(0, self.options.ramp))
        if self.is_staller(user):
            try:
                ns = await self.login(user)
            except (Lost, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
                self.fail(f"{address(user)} login: {e!r}")
                return
            self.stats["stallers"] += 1
            await self.stall(ns)
            ns.close()
            return
        asyncio.ensure_future(self.answer_rings(user))
        while time.monotonic() < self.until:
            try:
                ns = await self.login(user)
            except (Lost, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
                self.fail(f"{address(user)} login: {e!r}")
                await asyncio.sleep(1)
                continue
            replies = asyncio.Queue()
            pump = asyncio.ensure_future(self.pump(user, ns, replies))
            self.online[user] = ns
            trid = 100
            try:
                while time.monotonic() < self.until:
                    await asyncio.sleep(self.rng.expovariate(1 / self.options.pause))
                    roll = self.rng.random()
                    trid += 1
                    if roll < 0.35:
                        state = self.rng.choice(["NLN", "BSY", "AWY", "BRB", "HDN"])
                        ns.send(f"CHG {trid} {state}")
                        await self.reply(replies, f"CHG {trid} {state}")
                        self.stats["changes"] += 1
                    elif roll < 0.6:
                        contact = address(self.rng.randrange(self.options.clients))
                        ns.send(f"ADD {trid} BL {contact} {contact}")
                        await self.reply(replies, f"ADD {trid} BL")
                        trid += 1
                        ns.send(f"REM {trid} BL {contact}")
                        await self.reply(replies, f"REM {trid} BL")
                        self.stats["edits"] += 2
                    elif roll < 0.85:
                        await self.chat(user, ns, replies)
                    elif roll < 0.93:
                        ns.send(f"OUT {trid}")
                        await self.reply(replies, "OUT")
                        self.stats["logouts"] += 1
                        break
                    else:
                        ns.reset()
                        self.stats["resets"] += 1
                        break
            except (Lost, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
                self.fail(f"{address(user)}: {e!r}")
            finally:
                self.online.pop(user, None)
                pump.cancel()
                ns.close()
            await asyncio.sleep(self.rng.uniform(0.5, 3))


def make_database(msnpd, folder, clients, contacts=3):
    subprocess.run([msnpd, "--init-database"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(folder, "database.mdb"))
    db.executemany('INSERT INTO users ("Email Address", Friendlyname, Password) VALUES (?, ?, ?)',
                   [(address(n), f"Soak{n}", PASSWORD) for n in range(clients)])
    rows = []
    for n in range(clients):
        for k in range(1, contacts + 1):
            c = (n + k) % clients
            rows += [(n + 1, c + 1, "fl"), (n + 1, c + 1, "al"), (c + 1, n + 1, "al")]
    db.executemany("INSERT INTO contact (fid, tid, type) VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def run_part(options, port, users, until, seed):
    """One worker process: its share of the clients in an event loop of its own. Its clients
    invite only each other, so that every conversation is checked within one process."""
    async def clients():
        soak = Soak(options, port, seed)
        soak.until = until
        running = [asyncio.ensure_future(soak.client(u)) for u in users]
        watch = asyncio.ensure_future(soak.watch_lag())
        await asyncio.wait(running, timeout=max(0.0, until - time.monotonic()) + REPLY_LIMIT * 3)
        watch.cancel()
        return soak

    soak = asyncio.run(clients())
    soak.stats["lost"] += len(soak.sent - soak.received)
    return dict(stats=soak.stats, errors=soak.errors, late=soak.late, latencies=soak.latencies,
                stalls=[late for _, late in soak.stalls])


def run(options, port, pid):
    """The clients, spread over worker processes (a single Python event loop with a thousand
    clients answers late on a busy machine); the server's memory is sampled meanwhile."""
    start = time.monotonic()
    until = start + options.minutes * 60
    # A short run is still logging its clients in at its first quarter: memory is judged from
    # the later of that and the ramp's end.
    warm = start + max(options.minutes * 15, options.ramp)
    workers = max(1, min(options.workers, options.clients))
    shares = [(options, port, list(range(w, options.clients, workers)), until, options.seed + w)
              for w in range(workers)]
    samples = []
    cpu = [(time.monotonic(), cpu_seconds(pid))]  # (when, the server's CPU seconds by then)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        pending = pool.starmap_async(run_part, shares)
        while not pending.ready():
            pending.wait(5)
            if warm <= time.monotonic() < until:
                samples.append(rss_kb(pid))
            try:
                cpu.append((time.monotonic(), cpu_seconds(pid)))
            except OSError:
                pass
        parts = pending.get()
    total = dict(stats={}, errors=[], late=[], latencies=[], stalls=[])
    for part in parts:
        for key, value in part["stats"].items():
            total["stats"][key] = total["stats"].get(key, 0) + value
        for key in ("errors", "late", "latencies", "stalls"):
            total[key] += part[key]
    total["cpu"] = cpu
    total["start"] = start
    return total, samples


def latencies(waits):
    """Sorted reply times in seconds, as the reports give them: median, p99, max, slow ones."""
    def quantile_ms(q):
        return waits[min(len(waits) - 1, int(q * len(waits)))] * 1000
    return (f"median {quantile_ms(0.5):.1f} ms, p99 {quantile_ms(0.99):.1f} ms, max "
            f"{waits[-1] * 1000:.0f} ms, {sum(w >= 1.0 for w in waits)} over 1 s")


def minutes_report(soak):
    """A line per minute of the run: how the replies of that minute went and how busy the
    server was, so that a slow-down shows when it began."""
    start, cpu = soak["start"], soak["cpu"]
    by_minute = {}
    for asked, took in soak["latencies"]:
        by_minute.setdefault(int((asked - start) // 60), []).append(took)
    for minute in sorted(by_minute):
        waits = sorted(by_minute[minute])
        begin, end = start + minute * 60, start + (minute + 1) * 60
        inside = [(t, c) for t, c in cpu if begin <= t <= end]
        busy = ((inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0]) * 100
                if len(inside) > 1 and inside[-1][0] > inside[0][0] else float("nan"))
        print(f"soak: minute {minute + 1}: {len(waits)} replies, {latencies(waits)}; server CPU "
              f"{busy:.0f}%")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--msnpd", required=True)
    parser.add_argument("--minutes", type=float, default=1)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--pause", type=float, default=2.0, help="mean seconds between actions")
    parser.add_argument("--ramp", type=float, default=10.0, help="seconds over which clients start")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--server-log", help="keep the server's output in this file")
    parser.add_argument("--workers", type=int, default=2, help="processes the clients are spread over")
    parser.add_argument("--stallers", type=float, default=0.0,
                        help="fraction of the clients that stop reading for a minute at a time")
    options = parser.parse_args()

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, options.clients * 4 + 100)), hard))

    with tempfile.TemporaryDirectory() as folder:
        make_database(options.msnpd, folder, options.clients)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with open(os.path.join(folder, "msnpd.ini"), "w") as ini:
            ini.write(f"[General]\nTranscriptDirectory={folder}\n")
        log = open(options.server_log, "w") if options.server_log else subprocess.DEVNULL
        server = subprocess.Popen([options.msnpd, "--headless", "--port", str(port)], cwd=folder,
                                  stdout=log, stderr=subprocess.STDOUT)
        time.sleep(1.5)
        soak, samples = run(options, port, server.pid)
        alive = server.poll() is None
        if alive:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
        if options.server_log:
            log.close()

    s = soak["stats"]
    # Memory after the warm-up: the level of its first third against that of its last.
    third = max(1, len(samples) // 3)
    base = sorted(samples[:third])[third // 2] if samples else -1
    end = sorted(samples[-third:])[third // 2] if samples else -1
    growth = (end - base) / base if base > 0 else 0.0
    for error in soak["errors"][:20]:
        print("soak:", error)
    for late in soak["late"][:5]:
        print("soak: joined late:", late)
    minutes_report(soak)
    waits = sorted(took for _, took in soak["latencies"]) or [0.0]
    late_ok = s["late"] <= 0.01 * max(1, s["chats"] + s["late"])
    ok = (alive and s["lost"] == 0 and s["duplicated"] == 0 and s["missing"] == 0 and late_ok
          and growth <= 0.05)
    print(f"soak: {'PASSED' if ok else 'FAILED'}: {options.clients} clients, {options.minutes:g} min; "
          f"{s['logins']} logins, {s['logouts']} logouts, {s['resets']} resets, {s['changes']} presence "
          f"changes, {s['edits']} list edits, {s['chats']} conversations, {s['messages']} messages sent, "
          f"{s['delivered']} delivered, {s['lost']} lost or unacknowledged, {s['duplicated']} duplicated, "
          f"{s['missing']} replies missing, {s['late']} sessions joined after their grace, "
          f"{s['stallers']} clients that stopped reading; "
          f"reply latency {latencies(waits)}; client stalls over 100 ms "
          f"{len(soak['stalls'])}, longest {max(soak['stalls'], default=0) * 1000:.0f} ms; server "
          f"{'alive' if alive else 'DEAD'}; RSS after warm-up "
          f"{base} -> {end} kB ({growth * 100:+.1f}%)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
