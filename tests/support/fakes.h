#pragma once

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/socket.h"

#include <QList>
#include <QRandomGenerator>
#include <QTimer>

#include <functional>
#include <utility>

// A clock the test sets. Time of day follows now() unless set on its own.
class FakeClock final : public platform::Clock
{
public:
    QDateTime current = QDateTime(QDate(2026, 12, 15), QTime(12, 0, 0));

    double timeOfDay() const override { return current.time().msecsSinceStartOfDay() / 1000.0; }
    QDateTime now() const override { return current; }
    void advance(double seconds) { current = current.addMSecs(qint64(seconds * 1000)); }
};

// Hands out the fractions it was given, then random ones: a session's port drawn from a fixed
// fraction would be the same in every test process, and tests run side by side.
class ScriptedRandom final : public platform::Random
{
public:
    QList<double> script;
    int reseeds = 0;

    double fraction() override
    {
        return script.isEmpty() ? QRandomGenerator::global()->generateDouble()
                                : script.takeFirst();
    }
    void reseed(double) override { ++reseeds; }
};

// A connection that records what is sent; it takes everything at once. A send runs `onSend`
// from the event loop afterwards, if set.
class FakeSocket final : public platform::Socket
{
    Q_OBJECT
public:
    bool connected = true;
    QByteArray sent;
    QByteArray unread;
    std::function<void()> onSend;

    bool isConnected() const override { return connected; }
    QString localAddress() const override { return QStringLiteral("127.0.0.1"); }
    QString remoteAddress() const override { return QStringLiteral("10.0.0.9"); }
    quint16 remotePort() const override { return 4242; }
    qint64 bytesAvailable() const override { return unread.size(); }
    QByteArray peek() override { return unread; }
    QByteArray read(qint64 count) override
    {
        const QByteArray got = unread.left(count);
        unread.remove(0, got.size());
        return got;
    }
    QByteArray readAll() override { return read(unread.size()); }
    void send(const QByteArray &bytes) override
    {
        sent += bytes;
        if (onSend)
            QTimer::singleShot(0, this, onSend);
    }
    void close() override { drop(); }

    void deliver(const QByteArray &bytes)
    {
        unread += bytes;
        emit dataArrival();
    }
    void fail()
    {
        drop();
        emit errorOccurred();
    }
    void hangUp()
    {
        drop();
        emit peerClosed();
    }

private:
    void drop()
    {
        if (std::exchange(connected, false))
            emit disconnected();
    }
};
