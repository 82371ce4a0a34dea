// The epoll event dispatcher, installed as this process's main-thread dispatcher before the
// application object, as msnpd installs it when headless.

#include "platform/epolldispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

// Both ends of a connected local socket pair, closed on destruction.
struct SocketPair
{
    int fds[2] = {-1, -1};
    SocketPair() { QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0); }
    ~SocketPair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send() { QCOMPARE(::write(fds[1], "x", 1), 1); }
    void drain()
    {
        char c;
        while (::read(fds[0], &c, 1) == 1) { }
    }
};

class TimerRecorder : public QObject
{
public:
    QList<int> fired;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        fired.append(event->timerId());
        killTimer(event->timerId());
    }
};

QAbstractEventDispatcher *dispatcher()
{
    return QAbstractEventDispatcher::instance();
}

} // namespace

class tst_EpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void installedBeforeTheApplication();
    void timersFireSoonestFirst();
    void stoppedTimerDoesNotFire();
    void timerIsNotReenteredFromItsOwnNestedLoop();
    void readableSocketActivatesItsNotifier();
    void notifierDeletedInNestedLoopIsNotTouched();
    void wakeUpFromAnotherThreadEndsWait();
    void eventPostedFromAnotherThreadEndsLoop();
};

void tst_EpollDispatcher::installedBeforeTheApplication()
{
    QVERIFY(qobject_cast<platform::EpollDispatcher *>(dispatcher()));
}

void tst_EpollDispatcher::timersFireSoonestFirst()
{
    TimerRecorder recorder;
    const int late = recorder.startTimer(30, Qt::PreciseTimer);
    const int early = recorder.startTimer(5, Qt::PreciseTimer);
    const int middle = recorder.startTimer(15, Qt::CoarseTimer);
    QCOMPARE(dispatcher()->registeredTimers(&recorder).size(), 3);
    QTRY_COMPARE(recorder.fired.size(), 3);
    QCOMPARE(recorder.fired, (QList<int> {early, middle, late}));
    QVERIFY(dispatcher()->registeredTimers(&recorder).isEmpty());
}

void tst_EpollDispatcher::stoppedTimerDoesNotFire()
{
    // Both due in the same pass; the first stops the second.
    QObject owner;
    bool secondFired = false;
    QTimer first, second;
    first.setSingleShot(true);
    second.setSingleShot(true);
    connect(&first, &QTimer::timeout, &owner, [&] { second.stop(); });
    connect(&second, &QTimer::timeout, &owner, [&] { secondFired = true; });
    first.start(0);
    second.start(0);
    QTRY_VERIFY(!first.isActive());
    QCoreApplication::processEvents();
    QVERIFY(!secondFired);
}

void tst_EpollDispatcher::timerIsNotReenteredFromItsOwnNestedLoop()
{
    // A repeating zero timer runs a nested loop in its own event: the nested passes must
    // not deliver it again on top of itself.
    QTimer timer;
    int depth = 0, deepest = 0, fired = 0;
    connect(&timer, &QTimer::timeout, this, [&] {
        ++fired;
        ++depth;
        deepest = std::max(deepest, depth);
        if (fired == 1) {
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
        } else if (fired == 5) {
            timer.stop();
        }
        --depth;
    });
    timer.start(0);
    QTRY_VERIFY(!timer.isActive());
    QCOMPARE(deepest, 1);
}

void tst_EpollDispatcher::readableSocketActivatesItsNotifier()
{
    SocketPair pair;
    QSocketNotifier notifier(pair.fds[0], QSocketNotifier::Read);
    int activations = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        ++activations;
        pair.drain();
    });
    pair.send();
    QTRY_COMPARE(activations, 1);

    // Disabled, it is left alone however readable its socket is.
    notifier.setEnabled(false);
    pair.send();
    QCoreApplication::processEvents();
    QCOMPARE(activations, 1);
    notifier.setEnabled(true);
    QTRY_COMPARE(activations, 2);
}

void tst_EpollDispatcher::notifierDeletedInNestedLoopIsNotTouched()
{
    // Two sockets ready in the same pass. Whichever notifier comes first runs a nested loop,
    // and in it the other notifier is deleted and its fd number handed to a fresh, silent
    // socket with a notifier of its own. The outer pass still holds the old result for that
    // fd: it must reach neither the deleted notifier (a use after free) nor the new one.
    SocketPair pairs[2];
    std::unique_ptr<QSocketNotifier> notifiers[2];
    std::unique_ptr<QSocketNotifier> newcomer;
    int activations[2] = {0, 0};
    int newcomerActivations = 0;
    for (int i = 0; i < 2; ++i) {
        notifiers[i] = std::make_unique<QSocketNotifier>(pairs[i].fds[0], QSocketNotifier::Read);
        connect(notifiers[i].get(), &QSocketNotifier::activated, this, [&, i] {
            ++activations[i];
            pairs[i].drain();
            if (activations[0] + activations[1] > 1)
                return;
            const int other = 1 - i;
            QEventLoop loop;
            QMetaObject::invokeMethod(
                &loop,
                [&, other] {
                    notifiers[other].reset();
                    int fresh[2];
                    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh) == 0);
                    ::dup2(fresh[0], pairs[other].fds[0]);
                    ::close(fresh[0]);
                    ::close(fresh[1]);
                    newcomer = std::make_unique<QSocketNotifier>(
                        pairs[other].fds[0], QSocketNotifier::Read);
                    connect(newcomer.get(), &QSocketNotifier::activated, this,
                        [&] { ++newcomerActivations; });
                    loop.quit();
                },
                Qt::QueuedConnection);
            loop.exec();
        });
    }
    pairs[0].send();
    pairs[1].send();
    // One waiting pass: both sockets are ready, so it returns at once with both.
    dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);

    QCOMPARE(activations[0] + activations[1], 1);
    QVERIFY(newcomer);
    QCOMPARE(newcomerActivations, 0);
    // The fresh socket's other end is closed: now it reports the hang-up, to its own notifier.
    QTRY_VERIFY(newcomerActivations > 0);
}

void tst_EpollDispatcher::wakeUpFromAnotherThreadEndsWait()
{
    // No timer and no socket of this thread is due: only the wake-up can end this wait.
    QAbstractEventDispatcher *const mainDispatcher = dispatcher();
    QSemaphore blocking;
    const auto connection = connect(
        mainDispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [&] { blocking.release(); },
        Qt::DirectConnection);
    std::thread waker([&] {
        blocking.acquire();
        mainDispatcher->wakeUp();
    });
    const bool handled = mainDispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    waker.join();
    disconnect(connection);
    QVERIFY(handled);
}

void tst_EpollDispatcher::eventPostedFromAnotherThreadEndsLoop()
{
    QEventLoop loop;
    std::thread poster([&] {
        QMetaObject::invokeMethod(
            &loop, [&] { loop.exit(7); }, Qt::QueuedConnection);
    });
    const int code = loop.exec();
    poster.join();
    QCOMPARE(code, 7);
}

int main(int argc, char **argv)
{
    // As msnpd does: the dispatcher goes in before the application object.
    QCoreApplication::setEventDispatcher(new platform::EpollDispatcher);
    QCoreApplication app(argc, argv);
    tst_EpollDispatcher tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "tst_epolldispatcher.moc"
