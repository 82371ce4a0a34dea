#include "switchboard/sb.h"

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/fdsocket.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "store/store.h"
#include "switchboard/cookies.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QFile>

#include <sys/statvfs.h>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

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

sb::sb(Services services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_listener(std::make_unique<platform::FdListener>(services.poller))
    , m_messageLimit(services.settings.chatMessageLimit)
    , m_slots(this, readLimit(services.settings.chatMessageLimit),
              platform::SlotEvents {
                      [this](int s) { onDataArrival(s); },
                      [this](int s) { onDisconnected(s); },
                      [this](int s) { onDisconnected(s); },
                      [this](int s) { onDisconnected(s); },
                      [this](int s) { onDisconnected(s); },
                      [this](int s) { onDisconnected(s); },
              })
{
    connect(
        m_listener.get(), &platform::Listener::connectionRequest, this, &sb::onConnectionRequest);
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        makeWindow();
    setCaption(InitialCaption);
    Timer1.setInterval(SweepIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, [this] { sweep(); });
    Timer1.start();
}

sb::~sb()
{
    if (m_transcriptFlushAsked)
        m_services.poller.cancelFlush(this);
}

void sb::flush()
{
    m_transcriptFlushAsked = false;
    transcript.flush();
}

void sb::makeWindow()
{
    m_window = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    Text1 = new QPlainTextEdit(m_window.get());
    Text1->setReadOnly(true);
    // Long messages wrap, so every line starts with its speaker in view.
    Text1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Text1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Text1);
    const QFontMetrics metrics = Text1->fontMetrics();
    const int frame = 2 * Text1->frameWidth() + 2 * int(Text1->document()->documentMargin());
    m_openingSize = QSize(WindowColumns * metrics.averageCharWidth() + frame
                                  + Text1->verticalScrollBar()->sizeHint().width(),
                          WindowLines * metrics.lineSpacing() + frame)
                            .expandedTo(QSize(WindowMinimumWidth, WindowMinimumHeight));
    m_window->setMinimumSize(WindowMinimumWidth, WindowMinimumHeight);
    m_window->resize(m_openingSize);
}

void sb::setCaption(const QString &caption)
{
    m_caption = caption;
    if (m_window)
        m_window->setWindowTitle(caption);
}

int sb::setup()
{
    platform::Random &random = m_services.random;
    const platform::Settings &settings = m_services.settings;
    const int ports = settings.sessionPortLast - settings.sessionPortFirst + 1;
    m_listener->close();
    // On the address port 1863 listens on.
    m_listener->bindTo(settings.listenAddress);
    bool listening = false;
    // Another session or program may hold the drawn port: draw again.
    for (int draw = 0; draw < PortDraws && !listening; ++draw) {
        const int port = settings.sessionPortFirst + int(std::floor(random.fraction() * ports));
        listening = m_listener->listen(quint16(std::min(port, settings.sessionPortLast)));
    }
    if (!listening)
        throw std::runtime_error(
            "no free port for a chat session: " + m_listener->errorString().toStdString());
    m_port = m_listener->port();
    madeAt = platform::monotonicMs();
    m_madeTimeOfDay = qint32(std::lround(m_services.clock.timeOfDay()));
    sessionid = qint32(std::floor(random.fraction() * 100000000.0));
    nameTranscript();
    return m_port;
}

QString sb::transcriptName(int n) const
{
    const QString name = n == 1 ? m_transcriptStem + ".txt"_L1
                                : m_transcriptStem + u'-' + QString::number(n) + ".txt"_L1;
    return m_transcriptDir.filePath(name);
}

void sb::nameTranscript()
{
    const platform::Settings &settings = m_services.settings;
    // Beside database.mdb (the working directory) unless the operator chose a folder.
    m_transcriptDir.setPath(settings.transcriptDirectory.isEmpty() ? QDir::currentPath()
                                                                   : settings.transcriptDirectory);
    // Named after the time of day the session was made, as a fraction of the day, in whole
    // seconds. The file itself is made with the first line: a session nobody speaks in
    // leaves none.
    const double seconds = std::floor(m_services.clock.timeOfDay());
    m_transcriptStem = QString::number(seconds / SecondsPerDay, 'g', 15);
    int n = 1;
    while (n < TranscriptNames && QFile::exists(transcriptName(n)))
        ++n;
    transcriptpath = transcriptName(n);
}

void sb::openTranscript()
{
    m_transcriptOpened = true;
    // A second session in the same second, or a file left by an earlier run at this time of
    // day, must not be emptied: take the first name that is free.
    for (int n = 1; n <= TranscriptNames; ++n) {
        transcriptpath = transcriptName(n);
        transcript.setFileName(transcriptpath);
        if (transcript.open(
                QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
            return;
        if (!transcript.exists())
            break; // not a name clash: the folder is missing or not writable
    }
    platform::events::log(platform::events::Priority::Error,
        u"chat session on port %1: cannot create a transcript file %2: %3; the conversation is "
        "not recorded"_s.arg(QString::number(port()), transcriptpath, transcript.errorString()));
}

bool sb::isAdmitted(int i) const
{
    const QString &tag = m_slots[i].tag;
    return !tag.isEmpty() && tag != Newbie && isConnected(i);
}

void sb::onConnectionRequest()
{
    while (!m_ended) {
        platform::Socket *socket = m_listener->accept();
        if (!socket)
            return;
        if (acceptSocket(socket) > 0)
            socket->readWaiting();
    }
}

int sb::acceptSocket(platform::Socket *socket)
{
    const QString from = socket->remoteAddress();
    if (m_services.admission.sessionAddressFull(from)) {
        platform::events::log(platform::events::Priority::Notice,
            u"chat session on port %1: refused a connection from %2: it holds "
            "ConnectionsPerAddress already"_s.arg(QString::number(port()), from));
        socket->close();
        platform::retire(socket);
        return -1;
    }
    // A slot is reused whatever its tag: a departure the sweep has not announced yet is
    // announced now, before the slot forgets who left it (and not to the newcomer).
    const int i = m_slots.take(socket);
    socket->setSendLimit(m_services.settings.sendQueueLimit);
    socket->setStallLimit(m_services.settings.stallLimitMs());
    announceDeparture(std::exchange(slot(i).tag, Newbie));
    slot(i).from = from;
    slot(i).acceptedAt = platform::monotonicMs();
    return i;
}

int sb::connectionsFrom(const QString &from) const
{
    // A connection closing with output still going out holds a descriptor too.
    int open = 0;
    for (int i = 1; i < slotCount(); ++i) {
        const Slot &s = m_slots[i];
        open += s.ws && s.ws->isOpen() && s.from == from;
    }
    return open;
}

void sb::onDataArrival(int s)
{
    // A command under way looks at the unread bytes again when it has finished.
    if (!m_ended && !slot(s).busy)
        serve(s);
}

platform::Task<> sb::serve(int s)
{
    const QPointer<sb> guard(this);
    const quint64 serial = slot(s).serial;
    slot(s).busy = true;
    for (;;) {
        platform::Socket *const socket = slot(s).ws;
        // The unread bytes are a stream: a command may come in pieces, or several in one read.
        const qsizetype limit = m_messageLimit;
        framing::Taken taken = framing::takeCommands(socket->peek(), limit);
        if (taken.consumed > 0)
            socket->read(taken.consumed);
        if (taken.overLimit) {
            platform::events::log(platform::events::Priority::Notice,
                u"chat session on port %1: %2 sent a command or message longer than %3 bytes "
                "(ChatMessageLimit); connection closed"_s.arg(QString::number(port()),
                    socket->remoteAddress(), QString::number(limit)));
        }
        if (taken.commands.isEmpty() && !taken.overLimit)
            break;
        for (framing::Command &command : taken.commands) {
            // Admissions and names follow what an operator command changed. (A chat message
            // takes its sender's name as the server last read it: the next command of any
            // client brings it up to date.)
            if (!framing::isMsg(command.line()) && !m_services.store.isCurrent()) {
                QString failure;
                try {
                    co_await m_services.store.refresh();
                } catch (const std::exception &e) {
                    failure = QString::fromLocal8Bit(e.what());
                }
                // Checked as after the command below: a cookie presented by a connection
                // admits that connection only.
                if (!alive(guard) || !m_slots.holds(s, serial))
                    co_return;
                if (!failure.isNull()) {
                    platform::events::log(platform::events::Priority::Error,
                        u"chat session on port %1: %2 command failed: %3"_s.arg(
                            QString::number(port()),
                            platform::events::clipped(commandWord(command)), failure));
                    continue;
                }
            }
            co_await receive(s, std::move(command));
            // Gone with the session, or the slot went to another connection (which starts
            // idle): what that connection sent after goes with it.
            if (!alive(guard) || !m_slots.holds(s, serial))
                co_return;
        }
        if (taken.overLimit) {
            onDisconnected(s);
            co_return;
        }
    }
    slot(s).busy = false;
}

void sb::onDisconnected(int s)
{
    if (m_ended)
        return;
    // Its waits end as it goes (the slot table releases them), not at their deadline.
    slot(s).ws->close();
}

template <typename Test>
void sb::sendto(const QByteArray &bytes, Test passes)
{
    for (int i = 1; i < slotCount(); ++i) {
        if (isConnected(i) && passes(slot(i).tag))
            slot(i).ws->send(bytes);
    }
}

void sb::sendtouser(const QString &usr, const QByteArray &cmd)
{
    sendto(cmd + "\r\n", [&usr](const QString &tag) { return tag == usr; });
}

void sb::sendtoall(const QByteArray &cmd)
{
    sendto(cmd + "\r\n", [](const QString &tag) { return tag != Newbie; });
}

void sb::sendtoallbut(const QString &excludeusr, const QByteArray &cmd)
{
    sendto(cmd + "\r\n",
           [&excludeusr](const QString &tag) { return tag != Newbie && tag != excludeusr; });
}

void sb::relay(const QString &excludeusr, const QByteArray &message)
{
    sendto(message,
           [&excludeusr](const QString &tag) { return tag != Newbie && tag != excludeusr; });
}

void sb::sweep()
{
    if (m_ended)
        return;
    const qint64 now = platform::monotonicMs();
    const int admissionTimeout = m_services.settings.loginTimeout;
    int count = 0;
    // Those that keep the session alive: admitted participants, and newcomers in their grace.
    int present = 0;
    for (int i = 1; i < slotCount(); ++i) {
        Slot &s = slot(i);
        if (!s.tag.isEmpty() && s.tag != Newbie && !isConnected(i)) {
            s.ws->close();
            announceDeparture(std::exchange(s.tag, QString()));
        }
        if (isConnected(i) && s.tag == Newbie && admissionTimeout > 0
            && now - s.acceptedAt > admissionTimeout * 1000LL) {
            platform::events::log(platform::events::Priority::Notice,
                u"chat session on port %1: %2 not admitted after %3 s (LoginTimeout); "
                "connection closed"_s.arg(QString::number(port()), s.from,
                    QString::number(admissionTimeout)));
            s.ws->close();
        }
        if (isConnected(i)) {
            ++count;
            if (s.tag != Newbie || now - s.acceptedAt <= AdmissionGraceMs)
                ++present;
        }
    }

    setCaption(CaptionStart + (count > 0 ? QString::number(count) : QString()) + CaptionEnd);

    // Nobody has connected yet (no slot was ever taken): the first participant is on the way
    // for as long as a newcomer would be.
    const bool awaitingFirst = slotCount() == 1 && now - madeAt <= AdmissionGraceMs;

    // Idle time on the time-of-day clock, since the last data or, before any, since the
    // session was made. Far below zero means midnight has passed since; a little below zero
    // means the clock was set back, which is not idleness.
    double idle = m_services.clock.timeOfDay() - (m_dataCame ? lastmsg : m_madeTimeOfDay);
    if (idle < -SecondsPerDay / 2)
        idle += SecondsPerDay;
    if ((present == 0 && !awaitingFirst) || (present == 1 && idle > OneIdleLimit)
        || (present == 2 && idle > TwoIdleLimit))
        end();
}

void sb::announceDeparture(const QString &departed)
{
    if (!departed.isEmpty() && departed != Newbie)
        sendtoall(Bye + departed);
}

void sb::end()
{
    m_ended = true;
    Timer1.stop();
    if (m_window)
        m_window->hide();
    // Nothing more is said to anyone: the connections are simply closed, and handlers
    // suspended at their sends go on, find the session ended and stop.
    m_listener->close();
    m_slots.closeAll();
    m_services.cookies.forget(this);
    transcript.close();
    emit ended();
    platform::retire(this);
}

QByteArray sb::transcriptStop(qint64 more)
{
    const platform::Settings &settings = m_services.settings;
    const qint64 limit = settings.transcriptLimit;
    if (limit > 0 && m_transcriptBytes + more > limit)
        return "Transcript stopped: it reached its limit of " + QByteArray::number(limit)
               + " bytes (TranscriptLimit); the conversation goes on unrecorded.";
    const qint64 reserve = settings.transcriptDiskReserve;
    // The disk is looked at with the first line and then after every DiskCheckBytes written.
    if (reserve > 0 && m_transcriptBytes >= m_transcriptDiskChecked) {
        m_transcriptDiskChecked = m_transcriptBytes + DiskCheckBytes;
        // Asked of the folder itself: a mount table that does not list its file system (a
        // chroot, some containers) must not turn the reserve off.
        struct statvfs disk {};
        const qint64 free
                = ::statvfs(QFile::encodeName(m_transcriptDir.absolutePath()).constData(), &disk)
                        == 0
                ? qint64(disk.f_bavail) * qint64(disk.f_frsize)
                : -1;
        if (free >= 0 && free - more < reserve)
            return "Transcript stopped: less than " + QByteArray::number(reserve)
                   + " bytes are free on its disk (TranscriptDiskReserve); the conversation "
                     "goes on unrecorded.";
    }
    return {};
}

void sb::addtranscript(const QString &sender, QByteArrayView text)
{
    QByteArray entry = sender.left(5).toLatin1();
    entry.reserve(entry.size() + 2 + text.size() + 2);
    entry += ": ";
    entry += text;
    if (Text1)
        Text1->appendPlainText(QString::fromLatin1(entry));
    if (!m_transcriptOpened)
        openTranscript();
    if (transcript.isOpen()) {
        // On disk as soon as this pass of the event loop is over, before the relayed copies and
        // the acknowledgement leave: one write for the lines of the pass.
        entry += "\r\n";
        if (const QByteArray stop = transcriptStop(entry.size()); !stop.isEmpty()) {
            // The last line says why; the chat goes on, unrecorded.
            platform::events::log(platform::events::Priority::Warning,
                u"chat session on port %1: %2"_s.arg(QString::number(port()),
                    QString::fromLatin1(stop)));
            transcript.write(stop + "\r\n");
            transcript.close();
            return;
        }
        m_transcriptBytes += entry.size();
        transcript.write(entry);
        if (!std::exchange(m_transcriptFlushAsked, true))
            m_services.poller.flushSoon(this);
    }
}

} // namespace switchboard
