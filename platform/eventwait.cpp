/*
 * Keeps a stack of nested event loops and a list of objects waiting to be deleted. Each wait is
 * registered while its loop runs, so that a poke can end it; deletion is posted to the application
 * and put off while any wait is registered.
 */
#include "platform/eventwait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace platform {

namespace {

struct ActiveWait
{
    QEventLoop *loop;
    const std::function<bool()> *done;
    QDeadlineTimer deadline;
};

// Innermost last.
QList<ActiveWait *> waits;
QList<QPointer<QObject>> retired;
bool reapPosted = false;

void reap()
{
    reapPosted = false;
    if (!waits.isEmpty())
        return; // the outermost wait posts again when it returns
    // Emptied first: a destructor that retires another object then appends to a fresh list, not
    // the one being walked.
    const QList<QPointer<QObject>> dead = std::exchange(retired, {});
    for (const QPointer<QObject> &object : dead)
        delete object.data();
}

void postReap()
{
    if (reapPosted || retired.isEmpty() || !QCoreApplication::instance())
        return;
    reapPosted = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &reap, Qt::QueuedConnection);
}

} // namespace

namespace eventwait {

bool until(const std::function<bool()> &done, int limitMs)
{
    if (done())
        return true;
    QDeadlineTimer deadline(std::max(limitMs, 0), Qt::PreciseTimer);
    // With 200 ms left on an outer wait, an inner one asking for 5000 gets 200.
    for (const ActiveWait *outer : waits)
        deadline = std::min(deadline, outer->deadline);
    if (deadline.hasExpired())
        return done();

    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    ActiveWait self { &loop, &done, deadline };
    waits.append(&self);
    timer.start(std::max<qint64>(deadline.remainingTime(), 0));
    loop.exec();
    waits.removeOne(&self);
    if (waits.isEmpty())
        postReap();
    return done();
}

void poke()
{
    // An outer loop told to quit returns only after those nested inside it have.
    for (ActiveWait *wait : std::as_const(waits)) {
        if ((*wait->done)())
            wait->loop->quit();
    }
}

int depth()
{
    return waits.size();
}

} // namespace eventwait

void retire(QObject *object)
{
    if (!object)
        return;
    object->disconnect();
    // Otherwise a parent deleted meanwhile would take the object with it, too early.
    object->setParent(nullptr);
    retired.append(object);
    postReap();
}

} // namespace platform
