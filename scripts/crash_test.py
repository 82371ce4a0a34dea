"""The crash trials of scripts/crash-test.sh: SIGKILL at random moments, then the checks.

Each trial kills the server (and, in the operator kind, an operator command) at a random
moment, restarts the server on the same folder, and checks database.mdb: PRAGMA
integrity_check must say "ok", and every change that was acknowledged must be there: a list
edit the server answered, an operator command that exited 0. Changes that were sent but not
acknowledged may or may not be there. A database2.mdb left by a kill during the start-up
compaction is removed, as the README tells an operator to, before the restart.
"""

import argparse
import hashlib
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

USERS = 400
PASSWORD = "pw"


def address(n):
    return f"user{n}@crash.test"


class Failure(Exception):
    pass


class Server:
    def __init__(self, msnpd, folder, port):
        self.msnpd, self.folder, self.port = msnpd, folder, port
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [self.msnpd, "--headless", "--port", str(self.port)], cwd=self.folder,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait_listening(self, limit=20.0):
        until = time.monotonic() + limit
        while time.monotonic() < until:
            if self.process.poll() is not None:
                raise Failure("the server ended at start-up: "
                              + self.process.stderr.read().decode(errors="replace").strip())
            try:
                # Answered only once the store is open and the event loop runs.
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as probe:
                    probe.sendall(b"VER 1 MSNP4\r\n")
                    if probe.recv(64).startswith(b"VER 1"):
                        return
            except OSError:
                time.sleep(0.02)
        raise Failure("the server did not start listening")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        if self.process:
            self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("the server ignored SIGTERM")


class Client:
    """A notification-server client: logs in and sends list edits, noting what is answered."""

    def __init__(self, port, user):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""
        self.send(f"USR 1 MD5 I {user}")
        challenge = self.line().split(" ")[-1]
        digest = hashlib.md5((challenge + PASSWORD).encode("latin-1")).hexdigest()
        self.send(f"USR 2 MD5 S {digest}")
        if not self.line().startswith("USR 2 OK "):
            raise Failure("login refused")
        self.sock.settimeout(0.002)

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def lines(self):
        """Whatever complete lines have come; [] when none did in a moment."""
        got = []
        try:
            while True:
                got.append(self.line())
        except (socket.timeout, BlockingIOError):
            pass
        except (ConnectionError, OSError):
            pass
        return got


def make_database(msnpd, folder):
    subprocess.run([msnpd, "--init-database"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(folder, "database.mdb"))
    db.executemany('INSERT INTO users ("Email Address", Friendlyname, Password) VALUES (?, ?, ?)',
                   [(address(n), f"User{n}", PASSWORD) for n in range(USERS)])
    # Enough rows that the compaction takes a while to kill it in.
    db.executemany("INSERT INTO contact (fid, tid, type) VALUES (?, ?, 'bl')",
                   [(1 + n % USERS, 1 + (n * 7) % USERS) for n in range(60000)])
    db.commit()
    db.close()


def check(folder, expected):
    """integrity_check, and every acknowledged change."""
    db = sqlite3.connect(os.path.join(folder, "database.mdb"))
    try:
        verdict = db.execute("PRAGMA integrity_check").fetchone()[0]
        if verdict != "ok":
            raise Failure(f"integrity_check: {verdict}")
        ids = {a.lower(): i for i, a in db.execute('SELECT ID, "Email Address" FROM users')}
        for (owner, listed, code), present in expected["lists"].items():
            rows = db.execute("SELECT COUNT(*) FROM contact WHERE fid = ? AND tid = ? "
                              "AND lower(type) = ?",
                              (ids.get(owner), ids.get(listed), code)).fetchone()[0]
            if (rows > 0) != present:
                raise Failure(f"acknowledged {'ADD' if present else 'REM'} {code} "
                              f"{owner} -> {listed} is not in the database")
        for user in expected["added"]:
            if user.lower() not in ids:
                raise Failure(f"acknowledged --add-user {user} is not in the database")
        for user, names in expected["names"].items():
            stored = db.execute('SELECT Friendlyname FROM users WHERE lower("Email Address") = ?',
                                (user.lower(),)).fetchone()
            if not stored or stored[0] not in names:
                acknowledged, *killed = names
                raise Failure(f"acknowledged --set-friendlyname {user} {acknowledged}"
                              + (f" (or a later killed one: {', '.join(killed)})" if killed else "")
                              + f": found {stored}")
    finally:
        db.close()


def trial_compaction(server, rng, expected):
    server.start()
    time.sleep(rng.uniform(0, 0.25))
    server.kill()


def trial_list_edits(server, rng, expected):
    server.start()
    server.wait_listening()
    owner = address(rng.randrange(USERS))
    client = Client(server.port, owner)
    pending = {}
    trid = 10
    deadline = time.monotonic() + rng.uniform(0.05, 0.6)
    while time.monotonic() < deadline:
        contact = address(rng.randrange(USERS))
        # One edit of an entry at a time: the server takes the lines of a burst last first,
        # so two edits of one entry in flight could be made in either order.
        if any(c == contact for _, c in pending.values()):
            client.lines()
            continue
        present = expected["lists"].get((owner, contact, "fl"))
        verb = "REM" if present and rng.random() < 0.4 else "ADD"
        trid += 1
        if verb == "ADD":
            client.send(f"ADD {trid} FL {contact} {contact}")
        else:
            client.send(f"REM {trid} FL {contact}")
        pending[str(trid)] = (verb, contact)
        expected["lists"].pop((owner, contact, "fl"), None)
        for line in client.lines():
            words = line.split(" ")
            if words[0] in ("ADD", "REM") and words[1] in pending:
                verb, contact = pending.pop(words[1])
                expected["lists"][(owner, contact, "fl")] = verb == "ADD"
                if verb == "ADD":
                    expected["lists"][(contact, owner, "al")] = True
    server.kill()


def trial_operator(server, rng, expected, msnpd, folder):
    server.start()
    server.wait_listening()
    deadline = time.monotonic() + rng.uniform(0.1, 0.8)
    victim_at = time.monotonic() + rng.uniform(0, 0.8)
    while time.monotonic() < deadline:
        n = rng.randrange(1_000_000)
        if rng.random() < 0.5:
            user, args = f"new{n}@crash.test", ["--add-user", f"new{n}@crash.test"]
        else:
            user = address(rng.randrange(USERS))
            args = ["--set-friendlyname", user, f"Name{n}"]
        command = subprocess.Popen([msnpd] + args, cwd=folder, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        if time.monotonic() >= victim_at:
            time.sleep(rng.uniform(0, 0.03))
            command.send_signal(signal.SIGKILL)
            victim_at = float("inf")
        acknowledged = command.wait() == 0
        if args[0] == "--add-user":
            if acknowledged:
                expected["added"].add(user)
        elif acknowledged:
            expected["names"][user] = [args[2]]
        elif user in expected["names"]:
            # Killed, perhaps after its commit: its name may be the one stored now.
            expected["names"][user].append(args[2])
    server.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--msnpd", required=True)
    parser.add_argument("--trials", type=int, default=30)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    with tempfile.TemporaryDirectory() as folder:
        make_database(options.msnpd, folder)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        server = Server(options.msnpd, folder, port)
        expected = {"lists": {}, "added": set(), "names": {}}
        kinds = {"compaction": 0, "list edits": 0, "operator commands": 0}
        acknowledged_edits = 0
        started = time.monotonic()
        try:
            for trial in range(options.trials):
                kind = list(kinds)[trial % 3]
                kinds[kind] += 1
                if kind == "compaction":
                    trial_compaction(server, rng, expected)
                elif kind == "list edits":
                    trial_list_edits(server, rng, expected)
                else:
                    trial_operator(server, rng, expected, options.msnpd, folder)
                # As an operator would after a crash in the compaction: database.mdb is
                # sound (checked below), so the stale copy goes.
                stale = os.path.join(folder, "database2.mdb")
                if os.path.exists(stale):
                    os.remove(stale)
                check(folder, expected)
                server.start()
                server.wait_listening()
                server.stop()
                check(folder, expected)
            acknowledged_edits = len(expected["lists"])
        except Failure as failure:
            server.kill()
            print(f"crash-test: FAILED after {sum(kinds.values())} trials (seed {seed}): {failure}")
            return 1
        print(f"crash-test: {options.trials} trials (seed {seed}; "
              + ", ".join(f"{n} {k}" for k, n in kinds.items())
              + f"), {acknowledged_edits} acknowledged list entries, "
              f"{len(expected['added'])} users added, {len(expected['names'])} names set, "
              f"all present; {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
