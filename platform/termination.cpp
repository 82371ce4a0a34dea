/*
 * Carries a signal out of its asynchronous handler into the event loop: the handler writes the
 * signal's number as one byte into a socket pair, and a notifier on the other end reads it and
 * emits the matching Qt signal.
 */
#include "platform/termination.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

int pipeEnds[2] = { -1, -1 };

void onSignal(int number)
{
    const char byte = char(number);
    // write() may be called in a signal handler, where emitting a Qt signal may not. This end is
    // non-blocking, so a full buffer loses the byte instead of hanging the process.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
}

} // namespace

Termination::Termination(QObject *parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds) != 0)
        return;
    ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(pipeEnds[0], &byte, 1) != 1)
            return;
        if (byte == char(SIGUSR1))
            emit statusRequested();
        else if (byte == char(SIGHUP))
            emit reloadRequested();
        else
            emit requested();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

Termination::~Termination()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGUSR1, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

} // namespace platform
