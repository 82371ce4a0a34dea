#include "platform/fdsocket.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// Connection requests the kernel holds while the server is busy: a burst of logins must not
// be dropped into the clients' retransmit delays.
constexpr int Backlog = 1024;
// How long a listener out of descriptors waits before it accepts again.
constexpr int RestMs = 100;

// The address as clients and logs know it: an IPv4 client of an IPv6 socket (::ffff:a.b.c.d)
// is a.b.c.d, as on an IPv4 socket.
QString dotted(const sockaddr_storage &at)
{
    if (at.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(at);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            quint32 v4 = 0;
            std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof v4);
            return QHostAddress(ntohl(v4)).toString();
        }
        return QHostAddress(v6.sin6_addr.s6_addr).toString();
    }
    return QHostAddress(ntohl(reinterpret_cast<const sockaddr_in &>(at).sin_addr.s_addr))
        .toString();
}

quint16 portOf(const sockaddr_storage &at)
{
    return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(at).sin6_port
                                          : reinterpret_cast<const sockaddr_in &>(at).sin_port);
}

bool isTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

FdSocket::FdSocket(Poller &poller, int fd, const sockaddr_storage &peer, QObject *parent)
    : Socket(parent)
    , m_poller(poller)
    , m_fd(fd)
    , m_peer(peer)
{
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    rewatch();
}

FdSocket::~FdSocket()
{
    // What the server sent last (a farewell before the socket is retired) gets one chance.
    m_stallLimit = 0;
    if (m_fd >= 0 && !m_out.isEmpty())
        write();
    release();
    dropOutput();
}

bool FdSocket::isConnected() const
{
    return m_state == State::Open;
}

bool FdSocket::isOpen() const
{
    return m_fd >= 0;
}

QString FdSocket::localAddress() const
{
    sockaddr_storage at {};
    socklen_t length = sizeof at;
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr *>(&at), &length) != 0)
        return QString();
    return dotted(at);
}

QString FdSocket::remoteAddress() const
{
    return dotted(m_peer);
}

quint16 FdSocket::remotePort() const
{
    return portOf(m_peer);
}

qint64 FdSocket::bytesAvailable() const
{
    return m_unread.size();
}

QByteArray FdSocket::peek()
{
    return m_unread;
}

QByteArray FdSocket::read(qint64 count)
{
    if (count >= m_unread.size())
        return readAll();
    const QByteArray taken = m_unread.left(count);
    m_unread.remove(0, taken.size());
    m_hangUpSeen = false;
    rewatch();
    return taken;
}

QByteArray FdSocket::readAll()
{
    QByteArray taken = std::exchange(m_unread, QByteArray());
    // Reading again: a hang-up seen meanwhile shows again once the descriptor is watched.
    m_hangUpSeen = false;
    rewatch();
    return taken;
}

void FdSocket::setReadBufferSize(qint64 bytes)
{
    m_limit = bytes;
    rewatch();
}

void FdSocket::setSendLimit(qint64 bytes)
{
    m_sendLimit = bytes;
}

void FdSocket::setStallLimit(int ms)
{
    m_stallLimit = ms;
}

void FdSocket::watchStall(bool progress)
{
    if (m_state != State::Open || m_stallLimit <= 0)
        return;
    if (m_out.isEmpty()) {
        if (m_deadline)
            m_deadline->stop();
        return;
    }
    if (m_refused && (progress || !m_deadline || !m_deadline->isActive()))
        startDeadline(m_stallLimit);
}

void FdSocket::startDeadline(int ms)
{
    if (!m_deadline) {
        m_deadline = new QTimer(this);
        m_deadline->setSingleShot(true);
        connect(m_deadline, &QTimer::timeout, this, &FdSocket::onDeadline);
    }
    m_deadline->start(ms);
}

void FdSocket::onDeadline()
{
    if (m_state == State::Closing) {
        // The peer took nothing more in time: what is left is dropped with the connection.
        release();
        dropOutput();
        enter(State::Closed);
        return;
    }
    if (m_state != State::Open || m_out.isEmpty())
        return;
    m_ended = true;
    release();
    dropOutput();
    enter(State::Closed);
    emit sendStalled();
}

void FdSocket::send(const QByteArray &bytes)
{
    if (m_state != State::Open)
        return;
    m_out += bytes;
    if (m_sendLimit > 0 && m_out.size() > m_sendLimit && write() == 0
        && m_out.size() > m_sendLimit) {
        // A peer that does not read must not make the server hold everything for it.
        m_ended = true;
        release();
        dropOutput();
        QMetaObject::invokeMethod(this, &Socket::sendQueueOverflow, Qt::QueuedConnection);
        enter(State::Closed);
        return;
    }
    // Counted when the flush at the end of the pass writes it, before the budget is looked at.
    if (!m_flushAsked) {
        m_flushAsked = true;
        m_poller.flushSoon(this);
    }
}

void FdSocket::shed()
{
    // One closing already (its farewell still going out) just closes sooner.
    const bool told = m_ended;
    m_ended = true;
    release();
    dropOutput();
    if (!told)
        QMetaObject::invokeMethod(this, &Socket::outputShed, Qt::QueuedConnection);
    enter(State::Closed);
}

void FdSocket::recount()
{
    const qint64 now = m_out.size();
    if (now != m_counted) {
        m_counted = now;
        m_poller.output().holds(this, now);
    }
}

void FdSocket::dropOutput()
{
    m_out = QByteArray();
    recount();
}

void FdSocket::close()
{
    m_ended = true;
    if (m_state != State::Open)
        return;
    if (!m_out.isEmpty() && write() == 0 && !m_out.isEmpty()) {
        // The rest goes out as the peer takes it, for a few seconds at most; then the
        // descriptor closes.
        enter(State::Closing);
        startDeadline(CloseDeadlineMs);
        rewatch();
        return;
    }
    release();
    enter(State::Closed);
}

void FdSocket::pollEvents(std::uint32_t events)
{
    if (events & EPOLLOUT) {
        if (const int error = write()) {
            lost(error);
            return;
        }
        wrote();
    }
    if (m_fd < 0 || !(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return;
    if (m_state == State::Closing) {
        // The peer went before taking the rest.
        release();
        enter(State::Closed);
        return;
    }
    readOnce(events);
}

void FdSocket::readWaiting()
{
    if (m_state == State::Open)
        readOnce(0);
}

void FdSocket::readOnce(std::uint32_t events)
{
    const qint64 room = m_limit > 0 ? std::min<qint64>(m_limit - m_unread.size(),
                                                       qint64(m_poller.readBufferSize()))
                                    : qint64(m_poller.readBufferSize());
    if (room <= 0) {
        // Paused at the limit, and the peer hung up or failed: seen when reading resumes.
        if (events & (EPOLLHUP | EPOLLERR))
            m_hangUpSeen = true;
        rewatch();
        return;
    }
    char *const buffer = m_poller.readBuffer();
    const ssize_t got = ::recv(m_fd, buffer, std::size_t(room), 0);
    if (got > 0) {
        if (m_unread.isEmpty())
            m_unread = QByteArray(buffer, got);
        else
            m_unread.append(buffer, got);
        if (m_limit > 0 && m_unread.size() >= m_limit)
            rewatch();
        emit dataArrival();
        return;
    }
    if (got == 0)
        lost(0);
    else if (!isTransient(errno))
        lost(errno);
}

void FdSocket::flush()
{
    m_flushAsked = false;
    if (m_fd >= 0)
        writeOut();
}

void FdSocket::writeOut()
{
    if (const int error = write()) {
        lost(error);
        return;
    }
    wrote();
}

void FdSocket::wrote()
{
    if (m_out.isEmpty() && m_state == State::Closing) {
        release();
        enter(State::Closed);
        return;
    }
    rewatch();
}

int FdSocket::write()
{
    if (m_fd < 0 || m_out.isEmpty())
        return 0;
    const ssize_t put
            = ::send(m_fd, m_out.constData(), std::size_t(m_out.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put == m_out.size())
        m_out = QByteArray();
    else if (put > 0)
        m_out.remove(0, put);
    else if (!isTransient(errno))
        return errno;
    recount();
    m_refused = !m_out.isEmpty();
    watchStall(put > 0);
    return 0;
}

void FdSocket::rewatch()
{
    if (m_fd < 0)
        return;
    std::uint32_t want = 0;
    if (m_state == State::Open && (m_limit <= 0 || m_unread.size() < m_limit))
        want |= EPOLLIN;
    // Output waiting for its flush is written then; only what the kernel refused waits here.
    if (!m_out.isEmpty() && !m_flushAsked)
        want |= EPOLLOUT;
    // A hang-up seen while reading is paused would be reported again and again, whatever the
    // descriptor is watched for: it stays out of the set until the server reads again.
    if (m_hangUpSeen)
        want = 0;
    if (want == m_watched)
        return;
    // Out of the set rather than watched for nothing: a hang-up would be reported again and
    // again while reading is paused.
    if (want == 0)
        m_poller.remove(m_fd, m_token);
    else if (m_watched == 0)
        m_token = m_poller.add(m_fd, this, want);
    else
        m_poller.modify(m_fd, m_token, want);
    m_watched = want;
}

void FdSocket::release()
{
    if (m_fd < 0)
        return;
    if (m_watched)
        m_poller.remove(m_fd, m_token);
    m_watched = 0;
    if (m_flushAsked)
        m_poller.cancelFlush(this);
    m_flushAsked = false;
    ::close(m_fd);
    m_fd = -1;
}

void FdSocket::enter(State state)
{
    if (std::exchange(m_state, state) == State::Open && state != State::Open)
        emit disconnected();
}

void FdSocket::lost(int error)
{
    release();
    dropOutput();
    enter(State::Closed);
    if (std::exchange(m_ended, true))
        return;
    if (error == 0 || error == ECONNRESET || error == EPIPE)
        emit peerClosed();
    else
        emit errorOccurred();
}

FdListener::FdListener(Poller &poller, QObject *parent)
    : Listener(parent)
    , m_poller(poller)
{
}

FdListener::~FdListener()
{
    close();
}

bool FdListener::listen(quint16 port)
{
    close();
    QHostAddress wanted;
    if (!m_address.isEmpty() && !wanted.setAddress(m_address)) {
        m_error = QStringLiteral("not an IP address: ") + m_address;
        return false;
    }
    // Every address: one IPv6 socket that takes IPv4 clients too, or IPv4 alone on a host
    // without IPv6.
    const bool every = m_address.isEmpty();
    int family = every || wanted.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && every && errno == EAFNOSUPPORT) {
        family = AF_INET;
        fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    const int one = 1;
    const int v6only = every ? 0 : 1;
    sockaddr_storage at {};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(at);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (every) {
            v6.sin6_addr = in6addr_any;
        } else {
            const Q_IPV6ADDR bytes = wanted.toIPv6Address();
            std::memcpy(v6.sin6_addr.s6_addr, bytes.c, sizeof bytes.c);
        }
        size = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(at);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(every ? INADDR_ANY : wanted.toIPv4Address());
        size = sizeof v4;
    }
    socklen_t length = sizeof at;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || (family == AF_INET6
            && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
        || bind(fd, reinterpret_cast<sockaddr *>(&at), size) != 0 || ::listen(fd, Backlog) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    m_fd = fd;
    m_port = portOf(at);
    m_token = m_poller.add(m_fd, this, EPOLLIN);
    return true;
}

bool FdListener::isListening() const
{
    return m_fd >= 0;
}

quint16 FdListener::port() const
{
    return m_port;
}

QString FdListener::localAddress() const
{
    if (m_fd < 0)
        return QString();
    return m_address.isEmpty() ? QStringLiteral("0.0.0.0") : QHostAddress(m_address).toString();
}

QString FdListener::errorString() const
{
    return m_error;
}

void FdListener::close()
{
    if (m_fd < 0)
        return;
    if (!std::exchange(m_resting, false))
        m_poller.remove(m_fd, m_token);
    ::close(m_fd);
    m_fd = -1;
    m_port = 0;
}

Socket *FdListener::accept()
{
    while (m_fd >= 0 && !m_resting) {
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        const int fd = accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return new FdSocket(m_poller, fd, peer);
        if (errno == ECONNABORTED || errno == EINTR)
            continue; // that one gave up; the next may be waiting
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            rest();
        break;
    }
    return nullptr;
}

void FdListener::pollEvents(std::uint32_t events)
{
    Q_UNUSED(events);
    emit connectionRequest();
}

void FdListener::rest()
{
    qWarning("listener on port %u: out of descriptors; accepting again in %d ms", m_port, RestMs);
    m_resting = true;
    m_poller.remove(m_fd, m_token);
    QTimer::singleShot(RestMs, this, [this] {
        // Closed meanwhile (and perhaps listening anew): nothing to take up.
        if (!std::exchange(m_resting, false))
            return;
        if (m_fd >= 0)
            m_token = m_poller.add(m_fd, this, EPOLLIN);
    });
}

} // namespace platform
