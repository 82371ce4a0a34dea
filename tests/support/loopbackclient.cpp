/*
 * Talks to a server in the same process, so waits go through QSignalSpy, which runs the event loop
 * and lets that server do its work. Incoming bytes pass from the socket into m_buffer, mostly
 * through fill(), and the expect methods cut lines or byte counts off its front, so what one call
 * leaves the next one finds. Callers' time limits become a QDeadlineTimer whose remainder is
 * handed to the inner waits.
 */
#include "loopbackclient.h"

#include <QDeadlineTimer>
#include <QSignalSpy>

LoopbackClient::LoopbackClient(quint16 port, const QString &host)
{
    m_socket.connectToHost(host, port);
    QDeadlineTimer deadline(5000);
    QSignalSpy connected(&m_socket, &QTcpSocket::connected);
    while (m_socket.state() != QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        // Falling back to this state means the attempt failed, so waiting longer gains nothing;
        // the caller learns of it from isConnected().
        if (m_socket.state() == QAbstractSocket::UnconnectedState)
            break;
        connected.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

bool LoopbackClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void LoopbackClient::sendRaw(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

void LoopbackClient::send(const QString &line)
{
    sendRaw(line.toLatin1() + "\r\n");
}

bool LoopbackClient::fill(int timeoutMs)
{
    // Bytes the socket already holds are taken without running the event loop, and before the
    // state check, so data sent just before a close is still found.
    const QByteArray ready0 = m_socket.readAll();
    if (!ready0.isEmpty()) {
        m_buffer += ready0;
        return true;
    }
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return false;
    QSignalSpy ready(&m_socket, &QTcpSocket::readyRead);
    QSignalSpy gone(&m_socket, &QTcpSocket::disconnected);
    if (m_socket.bytesAvailable() == 0 && timeoutMs > 0) {
        QDeadlineTimer deadline(timeoutMs);
        while (ready.isEmpty() && gone.isEmpty() && !deadline.hasExpired())
            ready.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    const QByteArray got = m_socket.readAll();
    m_buffer += got;
    return !got.isEmpty();
}

QString LoopbackClient::expectLine(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The buffer is searched before the deadline is looked at, so a line already here is
        // returned even with no time left. With "ab\r\ncd", end is 2, four bytes go and "cd" stays
        // for the next call.
        const qsizetype end = m_buffer.indexOf("\r\n");
        if (end >= 0) {
            const QString line = QString::fromLatin1(m_buffer.left(end));
            m_buffer.remove(0, end + 2);
            return line;
        }
        if (deadline.hasExpired())
            return QString();
        // A fill() without bytes ends the wait only when the connection is gone too; otherwise the
        // loop goes on until the deadline.
        if (!fill(int(qMax<qint64>(1, deadline.remainingTime()))) && !isConnected()
            && m_socket.bytesAvailable() == 0 && m_buffer.indexOf("\r\n") < 0)
            return QString();
    }
}

QStringList LoopbackClient::expectLines(int n, int timeoutMs)
{
    QStringList lines;
    QDeadlineTimer deadline(timeoutMs);
    while (lines.size() < n) {
        const QString line = expectLine(int(qMax<qint64>(1, deadline.remainingTime())));
        // An empty line is not null, so it counts as one of the n; only a failed wait stops the
        // loop.
        if (line.isNull())
            break;
        lines.append(line);
    }
    return lines;
}

QByteArray LoopbackClient::expectBytes(qsizetype n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_buffer.size() < n && !deadline.hasExpired()) {
        if (!fill(int(qMax<qint64>(1, deadline.remainingTime()))) && !isConnected())
            break;
    }
    const QByteArray got = m_buffer.left(n);
    m_buffer.remove(0, got.size());
    return got;
}

bool LoopbackClient::expectSilence(int ms)
{
    // Bytes left over from earlier reads also break the silence, so a test must read what it
    // expects first.
    if (!m_buffer.isEmpty())
        return false;
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (fill(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
        if (!isConnected())
            break;
    }
    return m_buffer.isEmpty();
}

bool LoopbackClient::waitClosed(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        QSignalSpy gone(&m_socket, &QTcpSocket::disconnected);
        QSignalSpy ready(&m_socket, &QTcpSocket::readyRead);
        gone.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        // Reading while waiting keeps late bytes in m_buffer for later expect calls.
        m_buffer += m_socket.readAll();
    }
    m_buffer += m_socket.readAll();
    return m_socket.state() != QAbstractSocket::ConnectedState;
}
