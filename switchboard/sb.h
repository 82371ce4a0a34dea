#pragma once

#include "platform/connectionslots.h"
#include "platform/poller.h"
#include "platform/sendwaits.h"
#include "platform/task.h"
#include "switchboard/framing.h"
#include "switchboard/services.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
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
};

// One chat conversation: a listening port of its own, a slot per participant connection,
// a window (only when the process has a user interface) and a transcript file.
//
// The notification server makes it (XFR), keeps it in `switchboards` and never ends it: the
// session ends itself in its sweep and says so with ended(). Handlers are coroutines that
// suspend at every paced send; a session may end while some are suspended. Ending wakes
// them, and each checks, after every wait, that the session is still there (a QPointer) and
// has not ended before it touches anything.
class sb : public QObject, private platform::Pollable
{
    Q_OBJECT
public:
    static constexpr int SweepIntervalMs = 1000;
    // Window size in pixels (2715 by 1680 twips).
    static constexpr int WindowWidth = 181;
    static constexpr int WindowHeight = 112;
    // Random ports are drawn from the settings' session port range; a taken one makes another
    // draw.
    static constexpr int PortDraws = 20;
    // Unread bytes held per participant, for a `limit` on commands: room for the longest
    // command line and the longest message after it. Past that the connection is not read
    // until the command in hand has been handled.
    static constexpr qint64 readLimit(qint64 limit) { return 2 * limit + 2; }

    explicit sb(Services services, QObject *parent = nullptr);
    ~sb() override;

    // Listens on a random port, draws `sessionid`, opens the transcript file; returns the
    // port. Throws std::runtime_error when no drawn port can be listened on.
    int setup();

    // Each sends the line with CR LF to the matching connected slots, one after another,
    // waiting for each send to complete. The line goes out as Latin-1, as it came in.
    platform::Task<> sendtouser(QString usr, QByteArray cmd);
    platform::Task<> sendtoall(QByteArray cmd);
    platform::Task<> sendtoallbut(QString excludeusr, QByteArray cmd);
    platform::Task<> sendtouser(QString usr, const QString &cmd)
    {
        return sendtouser(std::move(usr), cmd.toLatin1());
    }
    platform::Task<> sendtoall(const QString &cmd) { return sendtoall(cmd.toLatin1()); }
    platform::Task<> sendtoallbut(QString excludeusr, const QString &cmd)
    {
        return sendtoallbut(std::move(excludeusr), cmd.toLatin1());
    }
    // A relayed message, its line and payload as they are (the payload ends where its length
    // says, with no line end after it), to everyone admitted but `excludeusr`.
    platform::Task<> relay(QString excludeusr, QByteArray message);

    // Announces departed participants, sets the caption and ends an empty or idle session.
    // Timer1 calls it every second; a tick that comes while an earlier sweep waits is skipped.
    platform::Task<> sweep();

    // Gives the connection the first slot that is not connected (accept goes through this).
    int acceptSocket(platform::Socket *socket);

    bool hasEnded() const { return m_ended; }
    quint16 port() const;
    int slotCount() const { return m_slots.size(); }
    // The reference stays good, but what the slot holds may change at every wait.
    Slot &slot(int i) { return m_slots[i]; }
    bool isConnected(int i) const { return m_slots.isConnected(i); }
    // Connected, with a tag that is an address.
    bool isAdmitted(int i) const;
    // The session's window; null in a process without a user interface.
    QWidget *window() const { return m_window.get(); }
    QString caption() const { return m_caption; }

    // Random from 0 to 99,999,999, quoted in the ringing lines and compared with nothing.
    qint32 sessionid = 0;
    // Time of day in whole seconds at which data last arrived on any slot; 0 until then.
    qint32 lastmsg = 0;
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
    void setCaption(const QString &caption);
    void end();

    void onConnectionRequest();
    void onDataArrival(int s);
    void onDisconnected(int s);
    // Handles slot s's commands one at a time until its unread bytes are used up.
    platform::Task<> serve(int s);

    // Sends `bytes` as they are to each connected slot whose tag passes, one after another.
    template <typename Test>
    platform::Task<> sendto(QByteArray bytes, Test passes);
    // The pause after a send on slot i: ends at the slot's next send completion, when the
    // slot drops or takes another connection, when the session ends, or after 5 seconds.
    platform::SendWaits::Wait waitsendcomplete(int i);

    // protocol.cpp: one received command of slot s.
    platform::Task<> receive(int s, framing::Command command);
    platform::Task<> usr(int s, QStringList words);
    platform::Task<> ans(int s, QStringList words);
    platform::Task<> cal(int s, QString caller, QStringList words);
    platform::Task<> msg(QString sender, framing::Command received);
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
    platform::ConnectionSlots<Slot> m_slots;
    std::unique_ptr<QWidget> m_window;
    QString m_caption;
    QDir m_transcriptDir;
    QString m_transcriptStem;
    // The file was made (or could not be) with the first line.
    bool m_transcriptOpened = false;
    // Lines written this pass of the event loop go to the file after it, all at once.
    bool m_transcriptFlushAsked = false;
    // Set once by end(); handlers that waited look at it before touching anything.
    bool m_ended = false;
    // A sweep is suspended at its announcements.
    bool m_sweeping = false;
};

} // namespace switchboard
