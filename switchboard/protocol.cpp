// What a chat session says to its participants: admission by cookie (USR, ANS), ringing
// (CAL), relayed messages (MSG) and leaving (OUT).

#include "switchboard/sb.h"

#include "switchboard/cookies.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/settings.h"
#include "platform/socket.h"
#include "store/fields.h"
#include "store/store.h"

#include <QPlainTextEdit>
#include <QPointer>

#include <cmath>
#include <exception>

using namespace Qt::StringLiterals;

namespace switchboard {

namespace {

constexpr auto Usr = "USR"_L1;
constexpr auto Ans = "ANS"_L1;
constexpr auto Cal = "CAL"_L1;
constexpr auto Msg = "MSG"_L1;
constexpr auto Out = "OUT"_L1;

// "USR trid OK address friendlyname"
constexpr auto Admission = "USR "_L1;
constexpr auto Ok = " OK "_L1;
// "200 trid": a cookie that does not admit; a CAL of an address longer than any user's, or
// one past the pace of the caller's rings of that invitee.
constexpr auto Refusal = "200 "_L1;
// "RNG sessionid ip:port CKI cookie caller friendlyname", through the notification server, with
// the address each of the invitee's connections reached the server on.
constexpr auto Ringing = "RNG "_L1;
constexpr auto CookieMark = " CKI "_L1;
// "CAL trid RINGING sessionid"
constexpr auto RingingConfirmation = "CAL "_L1;
constexpr auto RingingWord = " RINGING "_L1;
// "IRO trid k n address friendlyname", one per admitted slot, to the joining user.
constexpr auto RosterEntry = "IRO "_L1;
// "ANS trid OK"
constexpr auto JoinConfirmation = "ANS "_L1;
constexpr auto JoinOk = " OK"_L1;
// "JOI address friendlyname", to everyone admitted.
constexpr auto JoinNotice = "JOI "_L1;
// "MSG sender friendlyname length" CR LF payload, with no line end after the payload
constexpr QByteArrayView Relayed = "MSG ";
// "ACK trid"
constexpr QByteArrayView Acknowledgement = "ACK ";

constexpr QByteArrayView LineEnd = "\r\n";
// Ends a message's headers; the text after it is what the transcript records.
constexpr QByteArrayView BlankLine = "\r\n\r\n";
constexpr QByteArrayView TranscriptLineEnd = "<nl>";

// Words 0 to 3 of a command, split at spaces, and the rest after them as one: no command reads
// further, and a message's payload need not be cut into words.
QStringList leadingWords(const QString &data)
{
    constexpr int Split = 4;
    QStringList words;
    qsizetype from = 0;
    for (int k = 0; k < Split; ++k) {
        const qsizetype space = data.indexOf(u' ', from);
        if (space < 0)
            break;
        words.append(data.mid(from, space - from));
        from = space + 1;
    }
    words.append(data.mid(from));
    return words;
}

} // namespace

QString sb::commandWord(const framing::Command &received)
{
    const QByteArrayView data = received.line();
    const qsizetype firstSpace = data.indexOf(' ');
    return QString::fromLatin1(data.first(firstSpace < 0 ? data.size() : firstSpace)).toUpper();
}

platform::Task<> sb::receive(int s, framing::Command received)
{
    const QString sender = slot(s).tag;
    lastmsg = qint32(std::lround(m_services.clock.timeOfDay()));
    m_dataCame = true;

    const QByteArrayView data = received.line();
    const QString command = commandWord(received);
    try {
        // MSG, the bulk of a session's traffic, stays in bytes from the read to the relayed
        // copies. One whose line announces no length is malformed and ignored.
        if (command == Msg) {
            if (isAdmitted(s) && !received.malformed)
                msg(sender, received);
        } else {
            const QStringList words = leadingWords(QString::fromLatin1(data));
            if (command == Usr)
                usr(s, words);
            else if (command == Ans)
                ans(s, words);
            else if (command == Cal && isAdmitted(s))
                co_await cal(s, sender, words);
            else if (command == Out)
                out(s);
        }
        // Anything else, and CAL or MSG before admission, is ignored.
    } catch (const std::exception &e) {
        platform::events::log(platform::events::Priority::Error,
            u"chat session on port %1: %2 command failed: %3"_s.arg(QString::number(port()),
                platform::events::clipped(command), QString::fromLocal8Bit(e.what())));
    }
}

void sb::usr(int s, const QStringList &words)
{
    const QString trid = words.value(1);
    // Without a cookie nobody is admitted. The participant is named as the user is stored,
    // in whatever letter case the client wrote the address.
    const QString address
            = words.size() < 4 ? QString() : m_services.cookies.checkcookie(words.at(3), words.at(2), this);
    if (address.isEmpty()) {
        refuse(s, trid);
        return;
    }
    slot(s).tag = address;
    sendtouser(address, Admission + trid + Ok + address + u' ' + friendlyname(address));
}

void sb::ans(int s, const QStringList &words)
{
    const QString trid = words.value(1);
    // Word 4, the session number repeated from the ringing line, is not compared: the cookie
    // alone decides.
    const QString joining
            = words.size() < 4 ? QString() : m_services.cookies.checkcookie(words.at(3), words.at(2), this);
    if (joining.isEmpty()) {
        refuse(s, trid);
        return;
    }
    slot(s).tag = joining;

    // Everyone admitted now, in slot order, the joining slot included; a user admitted on
    // several slots is listed once per slot.
    QStringList roster;
    for (int i = 1; i < slotCount(); ++i) {
        if (isAdmitted(i))
            roster.append(slot(i).tag);
    }
    const QString n = QString::number(roster.size());
    for (qsizetype k = 0; k < roster.size(); ++k) {
        sendtouser(joining, RosterEntry + trid + u' ' + QString::number(k + 1) + u' ' + n + u' '
                                    + roster.at(k) + u' ' + friendlyname(roster.at(k)));
    }
    sendtouser(joining, JoinConfirmation + trid + JoinOk);
    sendtoall(JoinNotice + joining + u' ' + friendlyname(joining));
}

platform::Task<> sb::cal(int s, QString caller, QStringList words)
{
    const QString trid = words.value(1);
    // No address, nobody to ring: no cookie is made and nothing is confirmed.
    if (words.value(2).isEmpty())
        co_return;
    // Nobody has an address longer than any real one: refused, and nothing kept for it.
    if (words.at(2).size() > store::MaxAddress) {
        refuse(s, trid);
        co_return;
    }
    // The invitee as stored, whatever the letter case the caller wrote: the connections to
    // ring carry that spelling. An address with no user keeps the caller's.
    const QString stored = m_services.store.storedAddress(words.at(2));
    const QString invitee = stored.isEmpty() ? words.at(2) : stored;
    // Rung faster than the pace allows: refused before a cookie is made, so the one the last
    // ring carried still admits.
    if (!m_services.ringer.mayRing(caller, invitee)) {
        refuse(s, trid);
        co_return;
    }
    const QString cookie = m_services.cookies.newcookie(invitee, this);
    // Each connection of the invitee is told the address it can reach the session at.
    RingLine ring = [before = Ringing + QString::number(sessionid) + u' ',
                     after = u':' + QString::number(port()) + CookieMark + cookie + u' ' + caller
                             + u' ' + friendlyname(caller)](const QString &address) {
        return before + address + after;
    };

    const QPointer<sb> guard(this);
    // An invitee without a notification connection is not rung; the caller is told all the same.
    co_await m_services.ringer.ring(caller, invitee, std::move(ring), reportedAddress(s));
    if (!alive(guard))
        co_return;
    sendtouser(caller, RingingConfirmation + trid + RingingWord + QString::number(sessionid));
}

void sb::msg(const QString &sender, const framing::Command &received)
{
    const QByteArrayView line = received.line();
    const QByteArrayView payload = received.payload();
    // Word 1: from the first space to the next (or to the end); none without a first space.
    QByteArray trid;
    if (const qsizetype space = line.indexOf(' '); space >= 0) {
        const qsizetype end = line.indexOf(' ', space + 1);
        trid = line.sliced(space + 1, (end < 0 ? line.size() : end) - space - 1).toByteArray();
    }

    // The text is what follows the headers, once one line end at the end of the payload is
    // taken off; a payload with no blank line is all headers and records nothing.
    QByteArrayView body = payload;
    if (body.endsWith('\n'))
        body.chop(1);
    if (body.endsWith('\r'))
        body.chop(1);
    const qsizetype headersEnd = body.indexOf(BlankLine);
    if (headersEnd >= 0) {
        QByteArray text = body.sliced(headersEnd + BlankLine.size()).toByteArray();
        // A lone CR or LF would start a line of its own in the file: each is a line end too.
        text.replace(LineEnd, TranscriptLineEnd);
        text.replace('\r', TranscriptLineEnd);
        text.replace('\n', TranscriptLineEnd);
        if (!text.isEmpty())
            addtranscript(sender, text);
    }
    if (Text1)
        Text1->moveCursor(QTextCursor::End);

    // The payload goes on byte for byte, with the length it was announced with.
    const QByteArray from = sender.toLatin1();
    const QByteArray name = friendlyname(sender).toLatin1();
    const QByteArray length = QByteArray::number(payload.size());
    QByteArray relayed;
    relayed.reserve(Relayed.size() + from.size() + 1 + name.size() + 1 + length.size()
                    + LineEnd.size() + payload.size());
    relayed.append(Relayed).append(from).append(' ').append(name).append(' ').append(length);
    relayed.append(LineEnd).append(payload);

    relay(sender, relayed);
    sendtouser(sender, Acknowledgement.toByteArray() + trid);
}

void sb::out(int s)
{
    // No reply; the departure of an admitted participant is announced by the sweep, or when a
    // newcomer takes the slot before it.
    onDisconnected(s);
}

void sb::refuse(int s, const QString &trid)
{
    // On the asking slot alone, without waiting; the slot stays as it was.
    if (isConnected(s))
        slot(s).ws->send((Refusal + trid).toLatin1().append(LineEnd));
}

QString sb::friendlyname(const QString &address)
{
    return store::friendlyNameOrAddress(m_services.store, address);
}

QString sb::reportedAddress(int s) const
{
    // The address the participant's connection reached is one an invitee can reach as well.
    return m_services.settings.announcedAddress(*m_slots[s].ws);
}

} // namespace switchboard
