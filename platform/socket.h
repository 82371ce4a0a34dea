#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace platform {

// One TCP connection, as the servers see it. Bytes in and out are raw; the servers turn
// them into text one character per byte (Latin-1).
class Socket : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isConnected() const = 0;
    // Connected, or closed with output still going out: the connection holds a descriptor.
    virtual bool isOpen() const { return isConnected(); }
    // Dotted address of this end, as the peer reached it.
    virtual QString localAddress() const = 0;
    virtual QString remoteAddress() const = 0;
    virtual quint16 remotePort() const = 0;

    virtual qint64 bytesAvailable() const = 0;
    // All unread bytes, left unread.
    virtual QByteArray peek() = 0;
    virtual QByteArray read(qint64 count) = 0;
    virtual QByteArray readAll() = 0;
    // Holds at most `bytes` unread; past that the connection is not read from until some are
    // taken, and the peer is held back by TCP. 0: no limit.
    virtual void setReadBufferSize(qint64 bytes) { Q_UNUSED(bytes); }
    // Reads what the peer has sent so far without waiting for the event loop to report it,
    // with dataArrival() (or peerClosed()) as usual: a client's first line usually comes with
    // its connection, and is then answered in the pass that accepts it.
    virtual void readWaiting() { }

    // Queues the bytes after everything sent before; they go to the peer in that order, as
    // it takes them (an implementation may gather a pass of the event loop's output into one
    // write). Nobody waits for them.
    virtual void send(const QByteArray &bytes) = 0;
    // At most `bytes` may wait to be sent; a send past that drops the connection, and
    // sendQueueOverflow() follows from the event loop. 0: no limit.
    virtual void setSendLimit(qint64 bytes) { Q_UNUSED(bytes); }
    // Output that waits `ms` with none of it taken by the peer drops the connection, and
    // sendStalled() follows. 0: no limit.
    virtual void setStallLimit(int ms) { Q_UNUSED(ms); }
    // Closes the connection after what is queued has gone out, or after a few seconds when
    // the peer does not take it (CloseDeadlineMs). No peerClosed() follows.
    virtual void close() = 0;
    static constexpr int CloseDeadlineMs = 5000;

signals:
    void dataArrival();
    // The peer closed the connection (or reset it).
    void peerClosed();
    // The connection failed for any other reason; it is closed.
    void errorOccurred();
    // The peer did not take what was sent, and more was queued than the limit: the
    // connection has been dropped.
    void sendQueueOverflow();
    // Output waited longer than the stall limit with nothing taken: the connection has been
    // dropped.
    void sendStalled();
    // The process's output over all connections passed its limit, and this connection held
    // the most of it: the connection has been dropped.
    void outputShed();
    // isConnected() has just turned false, whatever the cause (close() included); once.
    void disconnected();
};

// A listening socket.
class Listener : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The address later listen()s bind to: an IPv4 or IPv6 address; empty (the default) means
    // every address of the host.
    virtual void bindTo(const QString &address) { Q_UNUSED(address); }
    // Port 0 takes any free port. Returns false, with errorString() set, when it cannot.
    virtual bool listen(quint16 port) = 0;
    virtual bool isListening() const = 0;
    virtual quint16 port() const = 0;
    // Dotted address the socket is bound to.
    virtual QString localAddress() const = 0;
    virtual QString errorString() const = 0;
    virtual void close() = 0;
    // Takes the oldest waiting connection request, or nullptr when none waits.
    // The caller owns the socket.
    virtual Socket *accept() = 0;

signals:
    void connectionRequest();
};

} // namespace platform
