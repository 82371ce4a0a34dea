#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTcpSocket>

// A protocol client for tests: talks to a server in the same process over loopback.
// Every wait runs the event loop (so the server is served) and has a deadline.
class LoopbackClient
{
public:
    explicit LoopbackClient(quint16 port, const QString &host = QStringLiteral("127.0.0.1"));

    bool isConnected() const;
    quint16 localPort() const { return m_socket.localPort(); }

    void sendRaw(const QByteArray &bytes);
    // Sends the line (Latin-1) with CR LF.
    void send(const QString &line);

    // The next line, without its CR LF; a null string if none came in time.
    QString expectLine(int timeoutMs = 5000);
    // The next n lines; fewer if they did not come in time.
    QStringList expectLines(int n, int timeoutMs = 5000);
    // Raw bytes: exactly n of them, or what came in time.
    QByteArray expectBytes(qsizetype n, int timeoutMs = 5000);
    // True when no byte arrives within ms.
    bool expectSilence(int ms = 300);
    // True once the server has closed the connection (unread bytes may remain).
    bool waitClosed(int timeoutMs = 5000);
    // Whatever arrived and was not read yet.
    QByteArray pending() const { return m_buffer; }

    QTcpSocket &socket() { return m_socket; }

private:
    bool fill(int timeoutMs);

    QTcpSocket m_socket;
    QByteArray m_buffer;
};
