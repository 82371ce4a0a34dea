// A chat session under arbitrary bytes from its participants: three admitted and one not,
// joins of new connections, departures and the sweep between pieces; the invitee of a CAL
// has a notification connection to be rung on.
//
// Input: a run of operations. Byte b picks participant b & 3 and the operation (b >> 2) % 8:
// 0-4 deliver the next n bytes (n is the byte after b) as one read of the participant's
// stream, 5 the participant leaves, 6 a new connection takes the participant's place (at most
// MaxJoins times; later ones do nothing), 7 the session's sweep.

#include "harness.h"

#include "switchboard/cookies.h"
#include "switchboard/sb.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include <array>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The invitee's notification connection, rung by CALs.
FakeSocket *carol = nullptr;

// TranscriptLimit here; a transcript may pass it by its last line, which says it stopped.
constexpr qint64 Transcript = 2048;
constexpr qint64 StopLine = 200;

TestServer &server()
{
    fuzz::application();
    static TestServer ts({ { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
                           { u"bob@x.org"_s, u"b"_s, u"Bob"_s },
                           { u"carol@x.org"_s, u"c"_s, u"Carol"_s } });
    static bool ringable = [] {
        ts.anySessionPort();
        // A transcript limit an input can reach.
        ts.settings.transcriptLimit = Transcript;
        carol = new FakeSocket;
        ts.server->setTag(ts.server->acceptSocket(carol), u"carol@x.org"_s);
        return true;
    }();
    Q_UNUSED(ringable);
    return ts;
}

// Joins an input may make. The connections an input makes stay to its end, so each join costs
// more than the one before: an input of some 270 joins took 1.3 s, against milliseconds for
// most, and inputs like it slowed the campaign to 40 executions a second.
constexpr int MaxJoins = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TestServer &ts = server();
    fuzz::Input input(data, size);

    auto *made = new switchboard::sb(ts.server->sessionServices());
    try {
        made->setup();
    } catch (const std::exception &) {
        delete made;
        return 0; // no port: nothing to fuzz this time
    }
    ts.server->addSession(made);
    const QPointer<switchboard::sb> session(made);
    session->Timer1.stop();

    std::array<QPointer<FakeSocket>, 4> participants;
    // Every connection the input made, replaced ones too: all must go for the session to end.
    std::vector<QPointer<FakeSocket>> sockets;
    const QString names[] = { u"alice@x.org"_s, u"bob@x.org"_s, u"carol@x.org"_s };
    auto join = [&](int k) {
        auto *socket = new FakeSocket;
        session->acceptSocket(socket);
        participants[std::size_t(k)] = socket;
        sockets.emplace_back(socket);
        if (k < 3) {
            socket->deliver("USR 1 " + names[k].toLatin1() + ' '
                            + ts.cookies.newcookie(names[k], session).toLatin1() + "\r\n");
            fuzz::settle(ts);
        }
    };
    for (int k = 0; k < 4; ++k)
        join(k);

    int joins = 0;
    while (!input.done() && session) {
        const std::uint8_t op = input.byte();
        const int k = op & 3;
        FakeSocket *socket = participants[std::size_t(k)];
        switch ((op >> 2) % 8) {
        case 5:
            if (socket && socket->connected)
                socket->hangUp();
            break;
        case 6:
            if (joins < MaxJoins) {
                ++joins;
                join(k);
            }
            break;
        case 7:
            session->sweep();
            break;
        default:
            if (socket && socket->connected)
                socket->deliver(input.bytes(input.byte()));
            else
                input.bytes(input.byte());
        }
        fuzz::settle(ts);
        // What no input may make a session do.
        if (session) {
            qsizetype cookies = 0;
            for (const switchboard::CKI::Cookie &cookie : std::as_const(ts.cookies.cookies))
                cookies += cookie.session == session;
            if (cookies > switchboard::CKI::MaxPerSession)
                qFatal("a session holds %lld cookies", static_cast<long long>(cookies));
            if (session->transcript.isOpen() && session->transcript.size() > Transcript + StopLine)
                qFatal("a transcript of %lld bytes", static_cast<long long>(session->transcript.size()));
        }
    }

    for (const QPointer<FakeSocket> &socket : sockets) {
        if (socket && socket->connected)
            socket->hangUp();
    }
    if (session)
        session->sweep(); // everyone has gone: it ends
    fuzz::settle(ts);
    // What the input rang is let go with it: kept, it would grow with every input, to hundreds
    // of megabytes over a campaign of millions.
    carol->sent.clear();
    // And so are the transcripts it wrote. The fake clock stands still, so every session takes
    // the next free name of one stem: left behind, they made each session look at up to a
    // thousand names, and after the thousandth transcript none was written at all.
    const QDir folder(ts.dir());
    for (const QString &name : folder.entryList({ u"*.txt"_s }, QDir::Files))
        QFile::remove(folder.filePath(name));
    return 0;
}
