#pragma once

#include <QObject>

class QSocketNotifier;

namespace platform {

// Turns SIGINT and SIGTERM into a Qt signal delivered by the event loop, so that stopping
// the process from a shell (or its service manager) does what closing the main window does;
// SIGUSR1 into a request for the counts the main window's status line shows; and SIGHUP into
// a request to read the settings again.
class Termination : public QObject
{
    Q_OBJECT
public:
    explicit Termination(QObject *parent = nullptr);
    ~Termination() override;

signals:
    void requested();
    void statusRequested();
    void reloadRequested();

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace platform
