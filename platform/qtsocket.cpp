#include "platform/qtsocket.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

namespace platform {

namespace {

QString dotted(const QHostAddress &address)
{
    // An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; clients want a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

} // namespace

QtSocket::QtSocket(QTcpSocket *socket, QObject *parent)
    : Socket(parent)
    , m_socket(socket)
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::readyRead, this, &Socket::dataArrival);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &QtSocket::onBytesWritten);
    connect(m_socket, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                // A peer that closes or resets shows up as disconnected() right after.
                if (error == QAbstractSocket::RemoteHostClosedError || m_ended)
                    return;
                m_ended = true;
                emit errorOccurred();
            });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        if (m_ended)
            return;
        m_ended = true;
        emit peerClosed();
    });
}

QtSocket::~QtSocket()
{
    m_socket->disconnect(this);
    m_socket->abort();
}

bool QtSocket::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

QString QtSocket::localAddress() const
{
    return dotted(m_socket->localAddress());
}

QString QtSocket::remoteAddress() const
{
    return dotted(m_socket->peerAddress());
}

quint16 QtSocket::remotePort() const
{
    return m_socket->peerPort();
}

qint64 QtSocket::bytesAvailable() const
{
    return m_unread.size() + m_socket->bytesAvailable();
}

void QtSocket::fill()
{
    // QTcpSocket stops reading from the kernel when its buffer is full, and starts again only
    // when a read finds that buffer empty: so it is always emptied whole, into our own
    // buffer, and only while that holds less than the limit.
    if (m_limit > 0 && m_unread.size() >= m_limit)
        return;
    if (const qint64 waiting = m_socket->bytesAvailable(); waiting > 0)
        m_unread += m_socket->read(waiting);
    // The read that finds the buffer empty (readAll() would keep room for 16 KiB).
    char none;
    m_socket->read(&none, 0);
    if (m_socket->bytesAvailable() > 0) // not expected: the buffered socket reads nothing here
        m_unread += m_socket->read(m_socket->bytesAvailable());
}

QByteArray QtSocket::peek()
{
    fill();
    return m_unread;
}

QByteArray QtSocket::read(qint64 count)
{
    fill();
    const QByteArray taken = m_unread.left(count);
    m_unread.remove(0, taken.size());
    if (m_unread.isEmpty())
        m_unread = QByteArray();
    return taken;
}

QByteArray QtSocket::readAll()
{
    fill();
    return std::exchange(m_unread, QByteArray());
}

void QtSocket::setSendLimit(qint64 bytes)
{
    m_sendLimit = bytes;
}

void QtSocket::setReadBufferSize(qint64 bytes)
{
    m_limit = bytes;
    m_socket->setReadBufferSize(bytes);
}

void QtSocket::send(const QByteArray &bytes)
{
    if (!isConnected())
        return;
    m_sending = true;
    m_socket->write(bytes);
    m_socket->flush();
    m_sending = false;
    if (m_sendLimit > 0 && m_socket->bytesToWrite() > m_sendLimit) {
        // A peer that does not read must not make the server hold everything for it.
        m_ended = true;
        m_socket->abort();
        QMetaObject::invokeMethod(this, &Socket::sendQueueOverflow, Qt::QueuedConnection);
        return;
    }
    if (m_socket->bytesToWrite() == 0)
        postCompletion();
}

void QtSocket::close()
{
    m_ended = true;
    m_socket->close();
}

void QtSocket::onBytesWritten()
{
    // bytesWritten fires for every partial write; the send is complete once nothing is left.
    if (m_sending || m_socket->bytesToWrite() > 0)
        return;
    emit sendComplete();
}

void QtSocket::postCompletion()
{
    if (m_completionPosted)
        return;
    m_completionPosted = true;
    QMetaObject::invokeMethod(
            this,
            [this] {
                m_completionPosted = false;
                emit sendComplete();
            },
            Qt::QueuedConnection);
}

QtListener::QtListener(QObject *parent)
    : Listener(parent)
    , m_server(new QTcpServer(this))
{
    m_server->setMaxPendingConnections(1024);
    // Qt's default backlog of 50 drops connects in a burst of logins; clients then wait out
    // the kernel's retransmit delays.
    m_server->setListenBacklogSize(1024);
    connect(m_server, &QTcpServer::newConnection, this, &Listener::connectionRequest);
}

bool QtListener::listen(quint16 port)
{
    m_server->close();
    return m_server->listen(QHostAddress::AnyIPv4, port);
}

bool QtListener::isListening() const
{
    return m_server->isListening();
}

quint16 QtListener::port() const
{
    return m_server->serverPort();
}

QString QtListener::localAddress() const
{
    return dotted(m_server->serverAddress());
}

QString QtListener::errorString() const
{
    return m_server->errorString();
}

void QtListener::close()
{
    m_server->close();
}

Socket *QtListener::accept()
{
    QTcpSocket *socket = m_server->nextPendingConnection();
    return socket ? new QtSocket(socket) : nullptr;
}

} // namespace platform
