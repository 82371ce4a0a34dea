#pragma once

#include "platform/orderedmap.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>

class QPlainTextEdit;
class QWidget;

namespace notification {
class NotificationServer;
}

namespace platform {
class Listener;
class Socket;
} // namespace platform

namespace switchboard {

// One connection slot of a session. Slot 0 stands for the listening socket.
struct Slot
{
    // The participant's connection; replaced (the old one retired) when the slot is reused.
    platform::Socket *ws = nullptr;
    // Empty when unused, "NEWBIE" until admitted, then the admitted address.
    QString tag;
};

// One chat conversation: a listening port of its own, a slot per participant connection,
// a window (only when the process has a user interface) and a transcript file.
//
// The notification server makes it (XFR), keeps it in `switchboards` and never ends it: the
// session ends itself in its sweep. Sends wait for their completion with the event loop
// running, so a session may end while one of its own handlers waits; it is then taken out
// of `switchboards`, closed, and retired, and every handler checks `hasEnded()` after each
// wait before it touches anything.
class sb : public QObject
{
    Q_OBJECT
public:
    static constexpr int SendWaitMs = 5000;
    static constexpr int SweepIntervalMs = 1000;
    // Window size in pixels (2715 by 1680 twips).
    static constexpr int WindowWidth = 181;
    static constexpr int WindowHeight = 112;
    // Random ports are drawn from the settings' session port range; a taken one makes another
    // draw.
    static constexpr int PortDraws = 20;

    explicit sb(notification::NotificationServer &ns, QObject *parent = nullptr);
    ~sb() override;

    // Listens on a random port, draws `sessionid`, opens the transcript file; returns the
    // port. Throws std::runtime_error when no drawn port can be listened on.
    int setup();

    // Each sends the line with CR LF to the matching connected slots, one after another,
    // waiting for each send to complete.
    void sendtouser(const QString &usr, const QString &cmd);
    void sendtoall(const QString &cmd);
    void sendtoallbut(const QString &excludeusr, const QString &cmd);

    // Announces departed participants, sets the caption and ends an empty or idle session.
    // Timer1 calls it every second.
    void sweep();

    // Gives the connection the first slot that is not connected (accept goes through this).
    int acceptSocket(platform::Socket *socket);

    notification::NotificationServer &server() const { return ns; }
    bool hasEnded() const { return m_ended; }
    quint16 port() const;
    int slotCount() const { return int(m_slots.size()); }
    // A reference is good only until the event loop next runs.
    Slot &slot(int i) { return m_slots.at(std::size_t(i)); }
    bool isConnected(int i) const;
    // Connected, with a tag that is an address.
    bool isAdmitted(int i) const;
    // The session's window; null in a process without a user interface.
    QWidget *window() const { return m_window.get(); }
    QString caption() const { return m_caption; }

    // Random from 0 to 99,999,999, quoted in the ringing lines and compared with nothing.
    qint32 sessionid = 0;
    // Time of day in whole seconds at which data last arrived on any slot; 0 until then.
    qint32 lastmsg = 0;
    // Per slot: false while a wait for a send on it is under way.
    platform::OrderedMap<int, bool> sendcomplete;
    QString transcriptpath;
    // Not open when the file could not be made: the session then keeps its lines on screen only.
    QFile transcript;
    // The transcript as shown; null without a user interface.
    QPlainTextEdit *Text1 = nullptr;
    QTimer Timer1;

private:
    void makeWindow();
    void openTranscript();
    void addtranscript(const QString &sender, const QString &text);
    void setCaption(const QString &caption);
    void end();

    void onConnectionRequest();
    void onDataArrival(int s, platform::Socket *socket);
    void onSendComplete(int s, platform::Socket *socket);
    void onDisconnected(int s, platform::Socket *socket);

    template <typename Test>
    void sendto(const QString &cmd, Test passes);
    void waitsendcomplete(int i);

    // protocol.cpp: one received command of slot s.
    void receive(int s, const QString &data);
    void usr(int s, const QStringList &words);
    void ans(int s, const QStringList &words);
    void cal(int s, const QString &caller, const QStringList &words);
    void msg(const QString &sender, const QString &trid, const QString &data);
    void out(int s);
    void refuse(int s, const QString &trid);
    // The friendly name for a protocol line; the address itself when the user has no record.
    QString friendlyname(const QString &address);
    // The address the participant on slot s reached, or the configured public address.
    QString reportedAddress(int s) const;

    notification::NotificationServer &ns;
    std::unique_ptr<platform::Listener> m_listener;
    // deque: slots added during a wait must not move the ones a handler holds.
    std::deque<Slot> m_slots;
    std::unique_ptr<QWidget> m_window;
    QString m_caption;
    // Set once by end(); handlers that waited look at it before touching anything.
    bool m_ended = false;
};

} // namespace switchboard
