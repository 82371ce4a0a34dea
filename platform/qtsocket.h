#pragma once

#include "platform/socket.h"

class QTcpServer;
class QTcpSocket;

namespace platform {

// Socket over QTcpSocket, with Nagle off: the protocols are small interactive lines.
class QtSocket final : public Socket
{
    Q_OBJECT
public:
    explicit QtSocket(QTcpSocket *socket, QObject *parent = nullptr);
    ~QtSocket() override;

    bool isConnected() const override;
    QString localAddress() const override;
    QString remoteAddress() const override;
    quint16 remotePort() const override;
    qint64 bytesAvailable() const override;
    QByteArray peek() override;
    QByteArray read(qint64 count) override;
    QByteArray readAll() override;
    void setReadBufferSize(qint64 bytes) override;
    void setSendLimit(qint64 bytes) override;
    void send(const QByteArray &bytes) override;
    void close() override;

private:
    void onBytesWritten();
    // Moves what QTcpSocket holds into m_unread, unless that is full already.
    void fill();
    void postCompletion();

    QTcpSocket *m_socket;
    // Bytes taken from QTcpSocket and not yet read by the server.
    QByteArray m_unread;
    // Most unread bytes held here (and as many again in QTcpSocket); 0: no limit.
    qint64 m_limit = 0;
    // Most bytes that may wait to be sent; 0: no limit.
    qint64 m_sendLimit = 0;
    // Inside send(): flush() reports bytes written synchronously, before the sender's wait.
    bool m_sending = false;
    // One completion at most is waiting in the event queue.
    bool m_completionPosted = false;
    // close() was ours, or the failure was already reported: no peerClosed() after it.
    bool m_ended = false;
};

class QtListener final : public Listener
{
    Q_OBJECT
public:
    explicit QtListener(QObject *parent = nullptr);

    bool listen(quint16 port) override;
    bool isListening() const override;
    quint16 port() const override;
    QString localAddress() const override;
    QString errorString() const override;
    void close() override;
    Socket *accept() override;

private:
    QTcpServer *m_server;
};

} // namespace platform
