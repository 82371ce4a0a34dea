#pragma once

#include "platform/connectionslots.h"
#include "platform/poller.h"
#include "platform/task.h"
#include "switchboard/framing.h"
#include "switchboard/services.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSize>
#include <QTimer>

#include <memory>

class QPlainTextEdit;
class QWidget;

namespace platform {
class Listener;
class Socket;
} // namespace platform

namespace switchboard {

// One connection slot of a session. Slot 0 stands for the listening socket.
struct Slot : platform::ConnectionSlot
{
    // Empty when unused, "NEWBIE" until admitted, then the admitted address.
    QString tag;
    // The remote address, and when the connection came (monotonic ms).
    QString from;
    qint64 acceptedAt = 0;
};

// One chat conversation: a listening port of its own, a slot per participant connection,
// a window (only when the process has a user interface) and a transcript file.
//
// The notification server makes it (XFR), keeps it in `switchboards` and never ends it: the
// session ends itself in its sweep and says so with ended(). Lines to participants are queued
// on their connections, never waited for; handlers are coroutines that suspend only on the
// store (a refresh) and on ringing, and a session may end while one is suspended, or the
// participant leave and a newcomer take the slot. The loop that serves a slot waits for the
// store before it hands a command over, and after that wait and after every command it checks
// that the session is still there (a QPointer), has not ended, and that the slot still holds
// the same connection, before it touches anything; a handler that waits itself checks after
// its own wait.
class sb : public QObject, private platform::Pollable
{
    Q_OBJECT
public:
    static constexpr int SweepIntervalMs = 1000;
    // The window opens sized for this many characters of its font by this many lines, never
    // smaller than 181 by 112 pixels (2715 by 1680 twips), its least size; the
    // operator may resize it.
    static constexpr int WindowColumns = 40;
    static constexpr int WindowLines = 8;
    static constexpr int WindowMinimumWidth = 181;
    static constexpr int WindowMinimumHeight = 112;
    // Random ports are drawn from the settings' session port range; a taken one makes another
    // draw.
    static constexpr int PortDraws = 20;
    // Unread bytes held per participant, for a `limit` on commands: room for the longest
    // command line and the longest message after it. Past that the connection is not read
    // until the command in hand has been handled.
    static constexpr qint64 readLimit(qint64 limit) { return 2 * limit + 2; }
    // A connection not admitted yet keeps the session alive for this long after it came (its
    // USR or ANS is on the way); after that only admitted participants do. One not admitted
    // within LoginTimeout is closed. A session nobody has connected to yet is kept as long
    // after it was made, for its first participant.
    static constexpr qint64 AdmissionGraceMs = 5000;

    explicit sb(Services services, QObject *parent = nullptr);
    ~sb() override;

    // Listens on a random port, draws `sessionid`, opens the transcript file; returns the
    // port. Throws std::runtime_error when no drawn port can be listened on.
    int setup();

    // Each queues the line with CR LF on the matching connected slots, in slot order; nobody
    // waits for anyone's client. The line goes out as Latin-1, as it came in.
    void sendtouser(const QString &usr, const QByteArray &cmd);
    void sendtoall(const QByteArray &cmd);
    void sendtoallbut(const QString &excludeusr, const QByteArray &cmd);
    void sendtouser(const QString &usr, const QString &cmd) { sendtouser(usr, cmd.toLatin1()); }
    void sendtoall(const QString &cmd) { sendtoall(cmd.toLatin1()); }
    void sendtoallbut(const QString &excludeusr, const QString &cmd)
    {
        sendtoallbut(excludeusr, cmd.toLatin1());
    }
    // A relayed message, its line and payload as they are (the payload ends where its length
    // says, with no line end after it), to everyone admitted but `excludeusr`.
    void relay(const QString &excludeusr, const QByteArray &message);

    // Announces departed participants, sets the caption and ends an empty or idle session.
    // Timer1 calls it every second.
    void sweep();

    // Gives the connection the first slot that is not connected (accept goes through this);
    // -1, the connection closed, when its address holds as many as one address may.
    int acceptSocket(platform::Socket *socket);
    // Open connections from the remote address `from`.
    int connectionsFrom(const QString &from) const;

    bool hasEnded() const { return m_ended; }
    // The port the session listens on, or listened on once it has ended; 0 before setup().
    quint16 port() const { return m_port; }
    int slotCount() const { return m_slots.size(); }
    // The reference stays good, but what the slot holds may change at every wait.
    Slot &slot(int i) { return m_slots[i]; }
    bool isConnected(int i) const { return m_slots.isConnected(i); }
    // Connected, with a tag that is an address.
    bool isAdmitted(int i) const;
    // The session's window; null in a process without a user interface.
    QWidget *window() const { return m_window.get(); }
    // The size the window opened with; the main window places the sessions by it.
    QSize openingSize() const { return m_openingSize; }
    QString caption() const { return m_caption; }

    // Random from 0 to 99,999,999, quoted in the ringing lines and compared with nothing.
    qint32 sessionid = 0;
    // The user whose XFR made the session (SessionsPerUser counts them).
    QString creator;
    // Time of day in whole seconds at which data last arrived on any slot; 0 until then.
    qint32 lastmsg = 0;
    // When setup() made the session (monotonic ms): its first participant has until
    // AdmissionGraceMs after it to connect.
    qint64 madeAt = 0;
    // The transcript's file: the name it will have until its first line, then the file's.
    QString transcriptpath;
    // Not open when the file could not be made: the session then keeps its lines on screen only.
    QFile transcript;
    // The transcript as shown; null without a user interface.
    QPlainTextEdit *Text1 = nullptr;
    QTimer Timer1;

signals:
    // The session has ended: it is to leave `switchboards`; it frees itself.
    void ended();

private:
    void makeWindow();
    // The transcript's lines of the pass go to the file.
    void flush() override;
    // Chooses the transcript's name when the session is made.
    void nameTranscript();
    // Makes the file, with the first line to go in it.
    void openTranscript();
    QString transcriptName(int n) const;
    void addtranscript(const QString &sender, QByteArrayView text);
    // Why the transcript stops before `more` bytes (TranscriptLimit, TranscriptDiskReserve),
    // as its last line; empty when it goes on.
    QByteArray transcriptStop(qint64 more);
    void setCaption(const QString &caption);
    // Says BYE to everyone admitted for `departed`, the tag of a slot whose connection has
    // gone, when it was an admitted participant's. The caller clears the tag with it, so that
    // each departure is said once: by the sweep, or when a newcomer takes the slot first.
    void announceDeparture(const QString &departed);
    void end();

    void onConnectionRequest();
    void onDataArrival(int s);
    void onDisconnected(int s);
    // Handles slot s's commands one at a time until its unread bytes are used up.
    platform::Task<> serve(int s);

    // Queues `bytes` as they are on each connected slot whose tag passes.
    template <typename Test>
    void sendto(const QByteArray &bytes, Test passes);

    // protocol.cpp: the command's first word, in capitals.
    static QString commandWord(const framing::Command &command);
    // One received command of slot s, the store current for any but MSG; it may wait (CAL
    // rings).
    platform::Task<> receive(int s, framing::Command command);
    void usr(int s, const QStringList &words);
    void ans(int s, const QStringList &words);
    platform::Task<> cal(int s, QString caller, QStringList words);
    void msg(const QString &sender, const framing::Command &received);
    void out(int s);
    void refuse(int s, const QString &trid);
    // The friendly name for a protocol line; the address itself when the user has no record.
    QString friendlyname(const QString &address);
    // The address the participant on slot s reached, or the configured public address.
    QString reportedAddress(int s) const;
    // False once the session has ended or been freed; checked after every wait.
    static bool alive(const QPointer<sb> &guard) { return guard && !guard->m_ended; }

    Services m_services;
    std::unique_ptr<platform::Listener> m_listener;
    // The listener's port, kept once it is closed: the session's end is told by it.
    quint16 m_port = 0;
    // Time of day in whole seconds at which setup() made the session: idleness counts from it
    // until data arrives (`lastmsg`).
    qint32 m_madeTimeOfDay = 0;
    // Data has arrived on some slot: `lastmsg` holds when it last did.
    bool m_dataCame = false;
    // ChatMessageLimit as the session was made with: its slots hold unread bytes for it, so a
    // reload of the settings applies to later sessions only.
    qsizetype m_messageLimit;
    platform::ConnectionSlots<Slot> m_slots;
    std::unique_ptr<QWidget> m_window;
    QSize m_openingSize;
    QString m_caption;
    QDir m_transcriptDir;
    QString m_transcriptStem;
    // The file was made (or could not be) with the first line.
    bool m_transcriptOpened = false;
    // Lines written this pass of the event loop go to the file after it, all at once.
    bool m_transcriptFlushAsked = false;
    // Bytes the transcript's lines took so far, and when the disk's free space is looked at
    // next (every DiskCheckBytes).
    qint64 m_transcriptBytes = 0;
    qint64 m_transcriptDiskChecked = 0;
    static constexpr qint64 DiskCheckBytes = 256 * 1024;
    // Set once by end(); handlers that waited look at it before touching anything.
    bool m_ended = false;
};

} // namespace switchboard
