// The notification server under arbitrary bytes: four connections (two logged in, two not)
// receive the input in pieces cut at arbitrary points, through framing, dispatch and every
// handler; connections close or fail between pieces; then the sweep and the sessions' ends.
//
// Input: a run of operations. Byte b picks connection b & 3 and the operation (b >> 2) % 8:
// 0-5 deliver the next n bytes (n is the byte after b), 6 the peer closes, 7 a socket error.

#include "harness.h"

#include "switchboard/sb.h"

#include <QPointer>

#include <array>

using namespace Qt::StringLiterals;

namespace {

TestServer &server()
{
    fuzz::application();
    static TestServer ts(
            { { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
              { u"bob@x.org"_s, u"b"_s, u"Bob"_s },
              { u"carol@x.org"_s, u"c"_s, u"Carol"_s } },
            { { u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s },
              { u"alice@x.org"_s, u"bob@x.org"_s, u"al"_s },
              { u"carol@x.org"_s, u"alice@x.org"_s, u"fl"_s },
              { u"alice@x.org"_s, u"carol@x.org"_s, u"bl"_s } });
    static const bool ports = [] {
        ts.anySessionPort();
        // Limits low enough for an input to reach: sessions per user, and presence notices
        // paced at a millisecond (so that one input's rounds are over before the next).
        ts.settings.sessionsPerUser = 3;
        ts.settings.presencePace = 1;
        return true;
    }();
    Q_UNUSED(ports);
    return ts;
}

// What no input may make the server do, whatever it sent: checked after each input.
void checkBounds(TestServer &ts, const std::array<QPointer<FakeSocket>, 4> &connections)
{
    for (const QString &user : { u"alice@x.org"_s, u"bob@x.org"_s }) {
        if (ts.server->sessionsOf(user) > ts.settings.sessionsPerUser)
            qFatal("%s holds more sessions than SessionsPerUser", qPrintable(user));
    }
    // Addresses, names and transaction numbers are bounded, so is every line built from them;
    // only "200 trid" echoes a transaction number the server did not take.
    constexpr qsizetype LongestLine = 1024;
    for (const QPointer<FakeSocket> &socket : connections) {
        if (!socket)
            continue;
        for (const QByteArray &line : socket->sent.split('\n')) {
            if (line.size() > LongestLine && !line.startsWith("200 "))
                qFatal("a line of %lld bytes was sent: %.80s", static_cast<long long>(line.size()),
                       line.constData());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TestServer &ts = server();
    fuzz::Input input(data, size);
    // The pace of password guesses is kept per remote address, and all these connections come
    // from one. Carried from input to input, it held every wrong answer longer (up to seconds:
    // handlers still waiting when later inputs ran) and made an input's course depend on the
    // inputs before it.
    ts.server->guesses = notification::LoginGuesses();
    // And so is the pace of presence notices per user.
    ts.server->presence().forgetPaces();

    std::array<QPointer<FakeSocket>, 4> connections;
    const QString logins[] = { u"alice@x.org"_s, u"bob@x.org"_s };
    for (int k = 0; k < 4; ++k) {
        auto *socket = new FakeSocket;
        const int slot = ts.server->acceptSocket(socket);
        if (k < 2)
            ts.server->setTag(slot, logins[k]);
        connections[std::size_t(k)] = socket;
    }

    while (!input.done()) {
        const std::uint8_t op = input.byte();
        FakeSocket *socket = connections[op & 3];
        if (!socket || !socket->connected)
            continue;
        switch ((op >> 2) % 8) {
        case 6:
            socket->hangUp();
            break;
        case 7:
            socket->fail();
            break;
        default:
            socket->deliver(input.bytes(input.byte()));
        }
        fuzz::settle(ts);
    }
    checkBounds(ts, connections);

    for (const QPointer<FakeSocket> &socket : connections) {
        if (socket && socket->connected)
            socket->hangUp();
    }
    fuzz::settle(ts);
    ts.server->sweep();
    // Sessions that XFR made end at their sweep: nobody is in them. One may end by its own
    // timer while another's sweep runs (a slow input outlasts its second) and be freed.
    QList<QPointer<switchboard::sb>> sessions;
    for (switchboard::sb *session : ts.server->switchboards)
        sessions.append(session);
    for (const QPointer<switchboard::sb> &session : sessions) {
        if (session)
            session->sweep();
    }
    return 0;
}
