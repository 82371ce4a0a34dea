"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/): inputs in each
target's format that carry the real commands, which random bytes would seldom hit upon.
Run it again after a change of a format: python3 fuzz/seeds.py"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def deliver(connection, text, kind=0):
    data = text.encode("latin-1")
    out = b""
    while data:  # pieces of at most 255 bytes
        piece, data = data[:255], data[255:]
        out += bytes([connection | (kind << 2), len(piece)]) + piece
    return out


def op(connection, kind):
    return bytes([connection | (kind << 2)])


NOTIFICATION = {
    "login-stages": deliver(2, "VER 1 MSNP7 MSNP4 CVR0\r\nINF 2\r\nUSR 3 MD5 I carol@x.org\r\n"
                               "USR 4 MD5 S 0123456789abcdef0123456789abcdef\r\nCVR 5 0x0409 win\r\n"),
    "lists-and-presence": deliver(0, "SYN 1 0\r\nCHG 2 NLN\r\n") + deliver(1, "SYN 1 5\r\nCHG 2 HDN\r\n"),
    "list-edits": deliver(0, "ADD 3 FL bob@x.org bob\r\nADD 4 BL carol@x.org c\r\n"
                             "REM 5 BL carol@x.org\r\nREA 6 alice@x.org Alice2\r\nREA 7 bob@x.org B\r\n"),
    "referral-and-out": deliver(0, "XFR 8 SB\r\n") + deliver(1, "OUT 9\r\n"),
    "split-line": deliver(0, "CHG 1 ") + deliver(0, "NLN\r\nSYN 2 9223372036854775806\r\n"),
    "bare-lf-and-empty": deliver(3, "VER 1\nFOO\n\r\n\r\r\r\n"),
    "close-and-error": deliver(0, "CHG 1 NLN\r\n") + op(0, 6) + deliver(1, "CHG 1 NLN\r\n") + op(1, 7),
    "missing-words": deliver(0, "USR 1\r\nADD 2 FL\r\nREM\r\nSYN 3\r\nCHG\r\nXFR\r\n"),
    # The bounds: transaction numbers, addresses, sessions per user, the pace of presence.
    "long-trid": deliver(0, "SYN " + "7" * 33 + " 0\r\nSYN " + "7" * 32 + " 0\r\n"),
    "long-address": deliver(2, "USR 1 MD5 I " + "a" * 250 + "@x.org\r\n")
                    + deliver(0, "ADD 2 FL " + "b" * 250 + "@x.org\r\nREA 3 " + "c" * 250 + "@x.org n\r\n"),
    "sessions": deliver(0, "".join("XFR %d SB\r\n" % k for k in range(1, 6))),
    "many-changes": deliver(0, "".join("CHG %d %s\r\n" % (k, ("NLN", "BSY")[k % 2]) for k in range(1, 21))),
}

def msg(trid, ack, payload):
    return "MSG %d %s %d\r\n%s" % (trid, ack, len(payload.encode("latin-1")), payload)


TEXT = "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\nthere"
TYPING = "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\nTypingUser: alice@x.org\r\n\r\n\r\n"

SWITCHBOARD = {
    "message": deliver(0, msg(1, "N", TEXT)),
    "control-message": deliver(1, msg(2, "U", TYPING)),
    "call": deliver(0, "CAL 3 carol@x.org\r\n") + deliver(0, "CAL 4 nobody@x.org\r\n"),
    "answers": deliver(3, "ANS 1 bob@x.org 1.2 9\r\n") + deliver(3, "USR 1 alice@x.org 1.2\r\n"),
    "leave-and-sweep": deliver(2, "OUT\r\n") + op(1, 5) + op(0, 7) + op(1, 6) + deliver(1, msg(5, "N", "\r\nx")),
    "not-admitted": deliver(3, msg(1, "N", "\r\nx")) + deliver(3, "CAL 2 bob@x.org\r\n"),
    "two-commands": deliver(0, "USR 1 alice@x.org 1.2\r\nCAL 2 bob@x.org\r\n"),
    "message-in-pieces": deliver(0, msg(6, "N", TEXT)[:9]) + deliver(0, msg(6, "N", TEXT)[9:30])
                         + deliver(0, msg(6, "N", TEXT)[30:]),
    "messages-joined": deliver(1, msg(7, "U", TYPING) + msg(8, "N", TEXT) + "OUT\r\n"),
    "lengths-that-lie": deliver(0, "MSG 9 N 3\r\nHello\r\nMSG 10 N 50\r\nshort") + deliver(0, "MSG 11 N\r\n"),
    "over-the-limit": deliver(2, "MSG 12 N 70000\r\n"),
    "long-call": deliver(0, "CAL 13 " + "a" * 250 + "@x.org\r\n"),
    "long-transcript": b"".join(deliver(k % 2, msg(20 + k, "N", "\r\n" + "x" * 230)) for k in range(12)),
}


def field(text):
    data = text.encode("latin-1")[:255]
    return bytes([len(data)]) + data


def store_op(code, *fields):
    fields = list(fields) + [""] * (3 - len(fields))
    return bytes([code]) + b"".join(field(f) for f in fields)


STORE = {
    "lookups": store_op(0, "ALICE@x.org") + store_op(1, "bob@x.org") + store_op(2, "\xc9LODIE@X.ORG")
               + store_op(7, "alice@x.org "),
    "edits": store_op(4, "alice@x.org", "fl", "bob@x.org") + store_op(4, "alice@x.org", "FL", "bob@x.org")
             + store_op(5, "alice@x.org", "Fl", "bob@x.org") + store_op(6, "alice@x.org", "rl"),
    "names": store_op(3, "alice@x.org", "New%20Name") + store_op(3, "nobody@x.org", "x")
             + store_op(3 | 0x80, "", "a" * 255),
}


def command(index, *arguments, stdin=""):
    return (bytes([index]) + b"".join(a.encode("latin-1") + b"\0" for a in arguments)
            + stdin.encode("latin-1"))


COMMANDS = {
    "list": command(0),
    "add": command(1, "carol@x.org"),
    "add-twice": command(1, "ALICE@x.org"),
    "remove": command(2, "bob@x.org"),
    "password": command(3, "alice@x.org", stdin="secret\r\nignored\n"),
    "password-empty": command(3, "alice@x.org", stdin="\n"),
    "name": command(4, "alice@x.org", "New%20Name"),
    "name-unknown": command(4, "nobody@x.org", "x"),
    "extra-arguments": command(2, "bob@x.org", "--add-user", "x"),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


write("fuzz_notification", NOTIFICATION)
write("fuzz_switchboard", SWITCHBOARD)
write("fuzz_store", STORE)
write("fuzz_commands", COMMANDS)
