#pragma once

#include "platform/poller.h"
#include "platform/socket.h"

#include <netinet/in.h>

class QTimer;

namespace platform {

// Socket over a connected TCP descriptor of the poller's set, with Nagle off: the protocols
// are small interactive lines. A readiness is one read() into the poller's buffer; what the
// server sends in one pass of the event loop leaves in one write, after the pass. What the
// kernel refuses waits, in order, until the peer takes it: bounded by the send limit, and by
// the stall limit on how long it may wait with nothing taken.
class FdSocket final : public Socket, private Pollable
{
    Q_OBJECT
public:
    // Takes over fd, connected to `peer`.
    FdSocket(Poller &poller, int fd, const sockaddr_storage &peer, QObject *parent = nullptr);
    ~FdSocket() override;

    bool isConnected() const override;
    bool isOpen() const override;
    QString localAddress() const override;
    QString remoteAddress() const override;
    quint16 remotePort() const override;
    qint64 bytesAvailable() const override;
    QByteArray peek() override;
    QByteArray read(qint64 count) override;
    QByteArray readAll() override;
    void setReadBufferSize(qint64 bytes) override;
    void setSendLimit(qint64 bytes) override;
    void setStallLimit(int ms) override;
    void send(const QByteArray &bytes) override;
    // Dropped for the process's output limit (OutputBudget): what is queued goes, the
    // connection closes at once, and outputShed() follows from the event loop.
    void shed();
    void close() override;
    void readWaiting() override;

private:
    enum class State {
        Open,
        // close() was called with output still queued: it goes out, then the descriptor closes.
        Closing,
        Closed,
    };

    void pollEvents(std::uint32_t events) override;
    void flush() override;
    void readOnce(std::uint32_t events);
    // Writes what the kernel takes of m_out: 0, or the error that ended the connection.
    int write();
    // write(), then wrote(), or lost() on an error.
    void writeOut();
    // After a write: a closing socket whose output is out closes.
    void wrote();
    // What the descriptor is watched for, from the state and the buffers.
    void rewatch();
    // Takes the descriptor out of the set and closes it.
    void release();
    // Moves to `state`; leaving Open is reported as disconnected().
    void enter(State state);
    // After a write: output the kernel refused starts the stall deadline, or restarts it when
    // some was taken (`progress`); none left stops it.
    void watchStall(bool progress);
    void startDeadline(int ms);
    // The deadline ran out: a closing socket closes, an open one is dropped as stalled.
    void onDeadline();
    // The connection ended without close(): reports it once, as peerClosed() when the peer
    // closed or reset it, errorOccurred() otherwise.
    void lost(int error);
    // Tells the poller's OutputBudget what m_out holds now; after every change to it.
    void recount();
    // m_out emptied, and counted so.
    void dropOutput();

    Poller &m_poller;
    int m_fd;
    std::uint64_t m_token = 0;
    sockaddr_storage m_peer;
    State m_state = State::Open;
    // Bytes read and not yet taken by the server.
    QByteArray m_unread;
    // Bytes sent and not yet taken by the kernel.
    QByteArray m_out;
    // What OutputBudget was last told m_out holds.
    qint64 m_counted = 0;
    // Most unread bytes held; 0: no limit.
    qint64 m_limit = 0;
    // Most bytes that may wait to be sent; 0: no limit.
    qint64 m_sendLimit = 0;
    // How long output may wait with nothing taken, in ms; 0: no limit.
    int m_stallLimit = 0;
    // Open: the stall deadline of refused output. Closing: the close deadline.
    QTimer *m_deadline = nullptr;
    // The epoll flags the descriptor is watched for now; 0 while out of the set.
    std::uint32_t m_watched = 0;
    // A flush is asked for this pass.
    bool m_flushAsked = false;
    // The kernel refused some of m_out: sends complete as it takes them, not before.
    bool m_refused = false;
    // close() was ours, or the end was already reported: nothing more is reported.
    bool m_ended = false;
    // The peer hung up while reading was paused: reported once the server reads again.
    bool m_hangUpSeen = false;
};

// A listening TCP socket, in the poller's set: on every address (IPv6 too where the host has
// it, IPv4 clients then reaching it as well), or on the one bindTo() names.
class FdListener final : public Listener, private Pollable
{
    Q_OBJECT
public:
    explicit FdListener(Poller &poller, QObject *parent = nullptr);
    ~FdListener() override;

    void bindTo(const QString &address) override { m_address = address; }
    bool listen(quint16 port) override;
    bool isListening() const override;
    quint16 port() const override;
    QString localAddress() const override;
    QString errorString() const override;
    void close() override;
    Socket *accept() override;

private:
    void pollEvents(std::uint32_t events) override;
    // Out of descriptors: the listener rests a moment instead of spinning on the request.
    void rest();

    Poller &m_poller;
    int m_fd = -1;
    std::uint64_t m_token = 0;
    quint16 m_port = 0;
    QString m_error;
    bool m_resting = false;
    // Empty: every address.
    QString m_address;
};

} // namespace platform
