#include "switchboard/sb.h"

#include "notification/connections.h"
#include "platform/clock.h"
#include "platform/eventwait.h"
#include "platform/qtsocket.h"
#include "platform/random.h"
#include "platform/settings.h"

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>

#include <cmath>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace switchboard {

namespace {

constexpr auto Newbie = "NEWBIE"_L1;
constexpr auto InitialCaption = "Switchboard Server/Chat Session"_L1;
constexpr auto CaptionStart = "chat: "_L1;
constexpr auto CaptionEnd = " participants"_L1;
constexpr auto Bye = "BYE "_L1;

constexpr double SecondsPerDay = 86400;
// A session with one connected slot ends after this many idle seconds, one with two after
// TwoIdleLimit; three or more never end by idleness.
constexpr double OneIdleLimit = 100;
constexpr double TwoIdleLimit = 300;
// Names tried for a transcript before giving up: "<fraction>.txt", then "<fraction>-2.txt"...
constexpr int TranscriptNames = 1000;

} // namespace

sb::sb(notification::NotificationServer &ns, QObject *parent)
    : QObject(parent)
    , ns(ns)
    , m_listener(std::make_unique<platform::QtListener>())
{
    m_slots.emplace_back(); // slot 0: the listener
    connect(
        m_listener.get(), &platform::Listener::connectionRequest, this, &sb::onConnectionRequest);
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        makeWindow();
    setCaption(InitialCaption);
    Timer1.setInterval(SweepIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, &sb::sweep);
    Timer1.start();
}

sb::~sb()
{
    // Only what the session owns: the server may already be gone.
    for (Slot &s : m_slots)
        delete s.ws;
}

void sb::makeWindow()
{
    m_window = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    m_window->setFixedSize(WindowWidth, WindowHeight);
    Text1 = new QPlainTextEdit(m_window.get());
    Text1->setReadOnly(true);
    Text1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setGeometry(0, 0, WindowWidth, WindowHeight);
}

void sb::setCaption(const QString &caption)
{
    m_caption = caption;
    if (m_window)
        m_window->setWindowTitle(caption);
}

int sb::setup()
{
    platform::Random &random = ns.services().random;
    const platform::Settings &settings = ns.services().settings;
    const int ports = settings.sessionPortLast - settings.sessionPortFirst + 1;
    m_listener->close();
    bool listening = false;
    // Another session or program may hold the drawn port: draw again.
    for (int draw = 0; draw < PortDraws && !listening; ++draw) {
        const int port = settings.sessionPortFirst + int(std::floor(random.fraction() * ports));
        listening = m_listener->listen(quint16(std::min(port, settings.sessionPortLast)));
    }
    if (!listening)
        throw std::runtime_error(
            "no free port for a chat session: " + m_listener->errorString().toStdString());
    sessionid = qint32(std::floor(random.fraction() * 100000000.0));
    openTranscript();
    return m_listener->port();
}

void sb::openTranscript()
{
    const platform::Settings &settings = ns.services().settings;
    const QDir dir(settings.transcriptDirectory.isEmpty() ? QCoreApplication::applicationDirPath()
                                                          : settings.transcriptDirectory);
    // Named after the time of day as a fraction of the day, in whole seconds.
    const double seconds = std::floor(ns.services().clock.timeOfDay());
    const QString stem = QString::number(seconds / SecondsPerDay, 'g', 15);
    // A second session in the same second, or a file left by an earlier run at this time of
    // day, must not be emptied: take the first name that is free.
    for (int n = 1; n <= TranscriptNames; ++n) {
        const QString name
            = n == 1 ? stem + ".txt"_L1 : stem + u'-' + QString::number(n) + ".txt"_L1;
        transcriptpath = dir.filePath(name);
        transcript.setFileName(transcriptpath);
        if (transcript.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return;
        if (!transcript.exists())
            break; // not a name clash: the folder is missing or not writable
    }
    qWarning("chat session: cannot create a transcript file %s: %s; the conversation is not "
             "recorded",
        qPrintable(transcriptpath), qPrintable(transcript.errorString()));
}

quint16 sb::port() const
{
    return m_listener->port();
}

bool sb::isConnected(int i) const
{
    const platform::Socket *socket = m_slots.at(std::size_t(i)).ws;
    return socket && socket->isConnected();
}

bool sb::isAdmitted(int i) const
{
    const QString &tag = m_slots.at(std::size_t(i)).tag;
    return !tag.isEmpty() && tag != Newbie && isConnected(i);
}

void sb::onConnectionRequest()
{
    while (!m_ended) {
        platform::Socket *socket = m_listener->accept();
        if (!socket)
            return;
        acceptSocket(socket);
    }
}

int sb::acceptSocket(platform::Socket *socket)
{
    int i = 1;
    while (i < slotCount() && isConnected(i))
        ++i;
    if (i == slotCount())
        m_slots.emplace_back();

    // A slot is reused whatever its tag: a departure the sweep has not announced yet is lost.
    Slot &s = slot(i);
    if (s.ws) {
        s.ws->close();
        platform::retire(s.ws);
    }
    s.ws = socket;
    s.tag = Newbie;

    socket->setParent(this);
    connect(socket, &platform::Socket::dataArrival, this,
        [this, i, socket] { onDataArrival(i, socket); });
    connect(socket, &platform::Socket::sendComplete, this,
        [this, i, socket] { onSendComplete(i, socket); });
    connect(socket, &platform::Socket::peerClosed, this,
        [this, i, socket] { onDisconnected(i, socket); });
    connect(socket, &platform::Socket::errorOccurred, this,
        [this, i, socket] { onDisconnected(i, socket); });
    // Bytes may have come with the connection, before anyone listened for them.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(
            socket, [this, i, socket] { onDataArrival(i, socket); }, Qt::QueuedConnection);
    return i;
}

void sb::onDataArrival(int s, platform::Socket *socket)
{
    const QPointer<sb> guard(this);
    // Qt does not announce bytes that arrive while this handler is on the stack, so once a
    // command is handled, look at the unread bytes again.
    for (;;) {
        if (!guard || m_ended || slot(s).ws != socket || socket->bytesAvailable() <= 0)
            return;
        const QByteArray data = socket->readAll();
        receive(s, QString::fromLatin1(data));
    }
}

void sb::onSendComplete(int s, platform::Socket *socket)
{
    if (m_ended || slot(s).ws != socket)
        return;
    sendcomplete.insert(s, true);
    platform::eventwait::poke();
}

void sb::onDisconnected(int s, platform::Socket *socket)
{
    if (!m_ended && slot(s).ws == socket)
        socket->close();
    // A wait on this slot ends now rather than at its deadline.
    platform::eventwait::poke();
}

template <typename Test>
void sb::sendto(const QString &cmd, Test passes)
{
    const QPointer<sb> guard(this);
    const QByteArray bytes = (cmd + "\r\n"_L1).toLatin1();
    // Each slot's tag and state are read when the loop reaches it: waits let others change them.
    for (int i = 1; i < slotCount(); ++i) {
        if (!isConnected(i) || !passes(slot(i).tag))
            continue;
        sendcomplete.insert(i, false);
        slot(i).ws->send(bytes);
        waitsendcomplete(i);
        if (!guard || m_ended)
            return;
    }
}

void sb::sendtouser(const QString &usr, const QString &cmd)
{
    sendto(cmd, [&usr](const QString &tag) { return tag == usr; });
}

void sb::sendtoall(const QString &cmd)
{
    sendto(cmd, [](const QString &tag) { return tag != Newbie; });
}

void sb::sendtoallbut(const QString &excludeusr, const QString &cmd)
{
    sendto(cmd, [&excludeusr](const QString &tag) { return tag != Newbie && tag != excludeusr; });
}

void sb::waitsendcomplete(int i)
{
    platform::Socket *const socket = slot(i).ws;
    const QPointer<sb> guard(this);
    // Ends on the slot's completion, when the slot drops or is taken by another connection,
    // when the session ends, or at the deadline.
    platform::eventwait::until(
        [guard, i, socket] {
            return !guard || guard->m_ended || guard->slot(i).ws != socket || !socket->isConnected()
                || guard->sendcomplete.value(i);
        },
        SendWaitMs);
}

void sb::sweep()
{
    if (m_ended)
        return;
    const QPointer<sb> guard(this);
    int count = 0;
    for (int i = 1; i < slotCount(); ++i) {
        Slot &s = slot(i);
        if (!s.tag.isEmpty() && s.tag != Newbie && !isConnected(i)) {
            // Emptied before the announcement: a sweep that runs during its wait must not
            // announce the same departure again, nor may a connection that takes the slot
            // meanwhile be closed afterwards.
            const QString gone = std::exchange(s.tag, QString());
            s.ws->close();
            sendtoall(Bye + gone);
            if (!guard || m_ended)
                return;
        }
        if (isConnected(i))
            ++count;
    }

    setCaption(CaptionStart + (count > 0 ? QString::number(count) : QString()) + CaptionEnd);

    // Idle time on the time-of-day clock. Far below zero means midnight has passed since the
    // last data; a little below zero means the clock was set back, which is not idleness.
    double idle = ns.services().clock.timeOfDay() - lastmsg;
    if (idle < -SecondsPerDay / 2)
        idle += SecondsPerDay;
    if (count == 0 || (count == 1 && idle > OneIdleLimit) || (count == 2 && idle > TwoIdleLimit))
        end();
}

void sb::end()
{
    m_ended = true;
    Timer1.stop();
    QList<sb *> &sessions = ns.switchboards;
    for (qsizetype k = sessions.size() - 1; k >= 0; --k) {
        if (sessions.at(k) == this) {
            sessions.removeAt(k);
            break;
        }
    }
    if (m_window)
        m_window->hide();
    // Nothing more is said to anyone: the connections are simply closed. Handlers of this
    // session may still be waiting further down the stack, so nothing is deleted here.
    m_listener->close();
    for (Slot &s : m_slots) {
        if (s.ws) {
            s.ws->close();
            platform::retire(s.ws);
            s.ws = nullptr;
        }
    }
    transcript.close();
    platform::retire(this);
    platform::eventwait::poke();
    emit ns.switchboardsChanged();
}

void sb::addtranscript(const QString &sender, const QString &text)
{
    const QString entry = sender.left(5) + ": "_L1 + text;
    if (Text1)
        Text1->appendPlainText(entry);
    if (transcript.isOpen()) {
        // Written through at once: shutdown ends the process without closing anything.
        transcript.write(entry.toLatin1() + "\r\n");
        transcript.flush();
    }
}

} // namespace switchboard
