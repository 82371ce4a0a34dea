// The socket over a raw descriptor: a pass's output to a connection leaves in one write, a
// peer that reads late loses nothing, one that takes nothing is dropped at the stall limit,
// and a closing connection lets go at its deadline. A pass of the loop that holds everyone up
// is reported with what ran in it.

#include "platform/fdsocket.h"
#include "platform/passwatch.h"
#include "platform/poller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h> // tcp_info with tcpi_segs_out
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// A loopback TCP connection: the server's end wrapped in an FdSocket, the client's end a
// plain descriptor the test reads from.
struct Connection
{
    explicit Connection(platform::Poller &poller, int sendBuffer = 0)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        ::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sendBuffer > 0)
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof sendBuffer);
        ::connect(client, reinterpret_cast<sockaddr *>(&at), sizeof at);
        sockaddr_storage peer {};
        length = sizeof peer;
        serverFd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(listener);
        if (sendBuffer > 0)
            ::setsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        socket = std::make_unique<platform::FdSocket>(poller, serverFd, peer);
    }
    ~Connection()
    {
        socket.reset();
        ::close(client);
    }

    // TCP segments the server's end has sent so far.
    unsigned segmentsOut() const
    {
        tcp_info info {};
        socklen_t length = sizeof info;
        ::getsockopt(serverFd, IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_segs_out;
    }
    // What the client can read within `ms`.
    QByteArray read(int ms = 1000)
    {
        QByteArray got;
        pollfd p {client, POLLIN, 0};
        char buffer[65536];
        while (::poll(&p, 1, got.isEmpty() ? ms : 0) == 1) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        return got;
    }

    int client = -1;
    int serverFd = -1;
    std::unique_ptr<platform::FdSocket> socket;
};

// Runs the event loop for `ms`.
void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

class tst_FdSocket : public QObject
{
    Q_OBJECT
private slots:
    void linesOfAPassLeaveInOneWrite();
    void aPeerThatReadsLateLosesNothing();
    void aSlowPassIsReportedWithWhatRanInIt_data();
    void aSlowPassIsReportedWithWhatRanInIt();
    void aPeerThatTakesNothingIsDroppedAtTheStallLimit();
    void aClosingConnectionEndsAtItsDeadline();
    void listensWhereTold_data();
    void listensWhereTold();
};

// The lines a pass sends a connection leave together after the pass: one segment, or a few
// when the machine holds the thread up (a write per line would take ten).
void tst_FdSocket::linesOfAPassLeaveInOneWrite()
{
    platform::Poller poller;
    Connection c(poller);
    QVERIFY(c.socket->isConnected());
    constexpr int Lines = 10;
    spin(50);
    const unsigned before = c.segmentsOut();
    QByteArray expected;
    for (int k = 1; k <= Lines; ++k) {
        const QByteArray line = "line " + QByteArray::number(k) + "\r\n";
        c.socket->send(line);
        expected += line;
    }
    spin(50);
    QByteArray got = c.read();
    for (QByteArray more; got.size() < expected.size() && !(more = c.read()).isEmpty();)
        got += more;
    QCOMPARE(got, expected);
    QVERIFY2(c.segmentsOut() - before <= 3, qPrintable(QString::number(c.segmentsOut() - before)));
}

// A peer that does not read: what the kernel refuses waits in order, and a small send after it
// waits its turn. Nothing is lost once the peer reads.
void tst_FdSocket::aPeerThatReadsLateLosesNothing()
{
    platform::Poller poller;
    Connection c(poller, 4096);
    const QByteArray big(1 << 20, 'x');
    c.socket->send(big);
    spin(200);
    c.socket->send("small\r\n");
    spin(100);
    QVERIFY(c.socket->isConnected());

    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < big.size() + 7 && timer.elapsed() < 10000) {
        got += c.read(10);
        QCoreApplication::processEvents();
    }
    QCOMPARE(got.size(), big.size() + 7);
    QVERIFY(got.endsWith("xsmall\r\n"));
}

// Runs the event loop for ms: kept busy, it handles what is there and never waits (as QTRY and
// qWait run it); as a server runs it (exec), it sleeps whenever nothing is due.
void runLoop(bool sleeps, int ms)
{
    if (!sleeps) {
        spin(ms);
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Work that holds the loop past the limit: a connection's handler, or a timer's. However the
// loop came to it (from a sleep or not), one report says so and names what took the time; a
// second slow pass soon after is held back and counted in the next.
void tst_FdSocket::aSlowPassIsReportedWithWhatRanInIt_data()
{
    QTest::addColumn<bool>("sleeps");
    QTest::addColumn<bool>("timer");   // the work is a timer's, not a connection's handler
    QTest::addColumn<QString>("named"); // the report names this
    QTest::newRow("a connection's handler, the loop kept busy")
        << false << false << u"connection events"_s;
    QTest::newRow("a connection's handler after the loop slept")
        << true << false << u"connection events"_s;
    QTest::newRow("a timer after the loop slept") << true << true << u"the rest (timers"_s;
}

void tst_FdSocket::aSlowPassIsReportedWithWhatRanInIt()
{
    QFETCH(bool, sleeps);
    QFETCH(bool, timer);
    QFETCH(QString, named);
    platform::Poller poller;
    QStringList reports;
    platform::PassWatch watch([&reports](const QString &line) { reports << line; });
    Connection c(poller);
    const auto slowWork = [] {
        std::this_thread::sleep_for(platform::PassWatch::Limit + std::chrono::milliseconds(10));
    };
    connect(c.socket.get(), &platform::Socket::dataArrival, this, [&] {
        c.socket->readAll();
        slowWork();
    });
    for (int k = 0; k < 2; ++k) {
        if (timer)
            QTimer::singleShot(std::chrono::milliseconds(1), this, slowWork);
        else
            QCOMPARE(::send(c.client, "x", 1, 0), 1);
        runLoop(sleeps, 300);
        QCOMPARE(reports.size(), 1);
    }
    QVERIFY2(reports[0].startsWith(u"event loop: a pass took "_s), qPrintable(reports[0]));
    QVERIFY2(reports[0].contains(named), qPrintable(reports[0]));
}

// Output waits past the stall limit with nothing taken: the connection is dropped and says so,
// and holds no descriptor.
void tst_FdSocket::aPeerThatTakesNothingIsDroppedAtTheStallLimit()
{
    platform::Poller poller;
    Connection c(poller, 4096);
    c.socket->setStallLimit(200);
    QSignalSpy stalled(c.socket.get(), &platform::Socket::sendStalled);
    QSignalSpy gone(c.socket.get(), &platform::Socket::disconnected);
    c.socket->send(QByteArray(1 << 20, 'x'));
    QVERIFY(stalled.wait(5000));
    QCOMPARE(gone.size(), 1);
    QVERIFY(!c.socket->isConnected());
    QVERIFY(!c.socket->isOpen());
}

// Closed with output the peer does not take: it keeps its descriptor for the close deadline
// at most, then lets go of it and of the output.
void tst_FdSocket::aClosingConnectionEndsAtItsDeadline()
{
    platform::Poller poller;
    Connection c(poller, 4096);
    c.socket->send(QByteArray(1 << 20, 'x'));
    spin(50);
    c.socket->close();
    QVERIFY(!c.socket->isConnected());
    QVERIFY(c.socket->isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(!c.socket->isOpen(), platform::Socket::CloseDeadlineMs + 5000);
}

// Whether a client reaches the listener at the loopback address of `family`; the server's view
// of it.
namespace {

bool reaches(platform::FdListener &listener, int family, QString *seenFrom)
{
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return false;
    sockaddr_storage to {};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(to);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(listener.port());
        v6.sin6_addr = in6addr_loopback;
        size = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(to);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(listener.port());
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof v4;
    }
    const bool connected = ::connect(client, reinterpret_cast<sockaddr *>(&to), size) == 0;
    std::unique_ptr<platform::Socket> accepted;
    if (connected) {
        [[maybe_unused]] const bool came = QTest::qWaitFor(
            [&] { return bool(accepted = std::unique_ptr<platform::Socket>(listener.accept())); },
            5000);
        if (accepted && seenFrom)
            *seenFrom = accepted->remoteAddress();
    }
    ::close(client);
    return connected && accepted;
}

bool hostHasIPv6()
{
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in6 at {};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    ::close(probe);
    return bound;
}

} // namespace

void tst_FdSocket::listensWhereTold_data()
{
    QTest::addColumn<QString>("address"); // ListenAddress
    QTest::addColumn<bool>("v4");         // reached at 127.0.0.1
    QTest::addColumn<bool>("v6");         // reached at ::1
    QTest::newRow("every address") << QString() << true << true;
    QTest::newRow("IPv4 loopback") << QStringLiteral("127.0.0.1") << true << false;
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << false << true;
    QTest::newRow("not an address") << QStringLiteral("localhost") << false << false;
}

void tst_FdSocket::listensWhereTold()
{
    QFETCH(QString, address);
    QFETCH(bool, v4);
    QFETCH(bool, v6);
    const bool ipv6 = hostHasIPv6();
    if (address == QStringLiteral("::1") && !ipv6)
        QSKIP("this host has no IPv6");
    platform::Poller poller;
    platform::FdListener listener(poller);
    listener.bindTo(address);
    if (!v4 && !v6) {
        QVERIFY(!listener.listen(0));
        QCOMPARE(listener.errorString(), QStringLiteral("not an IP address: localhost"));
        return;
    }
    QVERIFY2(listener.listen(0), qPrintable(listener.errorString()));
    QString seen;
    QCOMPARE(reaches(listener, AF_INET, &seen), v4);
    // An IPv4 client of an IPv6 socket is named as on an IPv4 one.
    if (v4)
        QCOMPARE(seen, QStringLiteral("127.0.0.1"));
    if (ipv6) {
        QCOMPARE(reaches(listener, AF_INET6, &seen), v6);
        if (v6)
            QCOMPARE(seen, QStringLiteral("::1"));
    }
}

QTEST_GUILESS_MAIN(tst_FdSocket)
#include "tst_fdsocket.moc"
