#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A PostgreSQL server of a test's own: made with initdb in a temporary folder, listening on
// loopback on a free port, stopped and removed when this goes. Where no server is installed
// it does not start, and why() says so: the test skips. (As root, the server runs as nobody:
// PostgreSQL refuses to run as root.)
class TempPostgres
{
public:
    TempPostgres();
    ~TempPostgres();
    TempPostgres(const TempPostgres &) = delete;
    TempPostgres &operator=(const TempPostgres &) = delete;

    bool isRunning() const { return m_running; }
    QString why() const { return m_why; }
    int port() const { return m_port; }

    // Makes an empty database; its connection string.
    QByteArray newDatabase();
    QByteArray conninfo(const QString &database) const;

    // Stops the server at once (as a crash would) and starts it again on the same port.
    bool stop();
    bool start();

private:
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr);

    QString m_bin;
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_port = 0;
    bool m_running = false;
    QString m_why;
    int m_databases = 0;
};
