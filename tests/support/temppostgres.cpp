/*
 * Builds a private PostgreSQL server by running the installed command-line programs: the
 * constructor finds them, makes a temporary folder, fills it with initdb and starts the server
 * with pg_ctl. When one of these steps fails, m_running stays false and m_why holds the reason.
 * Folder and port are kept for the object's life, so stop() followed by start() brings back the
 * same databases.
 */
#include "temppostgres.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>

#include <pwd.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The newest installed server's programs: /usr/lib/postgresql/<version>/bin.
QString serverPrograms()
{
    QDir versions(u"/usr/lib/postgresql"_s);
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, since as text "9" would come before "16". A name that is no whole
    // number counts as 0 and goes last.
    std::sort(found.begin(), found.end(),
              [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &version : found) {
        const QString bin = versions.filePath(version + u"/bin"_s);
        if (QFile::exists(bin + u"/initdb"_s) && QFile::exists(bin + u"/pg_ctl"_s))
            return bin;
    }
    return QString();
}

int freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose; the probe closes on return, leaving the number for the server
    // to bind.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

TempPostgres::TempPostgres()
    : m_bin(serverPrograms())
{
    if (m_bin.isEmpty()) {
        m_why = u"no PostgreSQL server installed (/usr/lib/postgresql/*/bin)"_s;
        return;
    }
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/msnpd-pg-XXXXXX"_s);
    // QTemporaryDir gives the folder to the current user alone, so under root it must change owner
    // before initdb, run as nobody, can write there.
    if (geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        if (!nobody || chown(QFile::encodeName(m_dir->path()).constData(), nobody->pw_uid,
                             nobody->pw_gid) != 0) {
            m_why = u"cannot give the server's folder to nobody"_s;
            return;
        }
    }
    m_port = freePort();
    QString output;
    // With "trust" the server asks for no password, which is why conninfo() carries none.
    if (!run(m_bin + u"/initdb"_s,
             {u"-D"_s, m_dir->filePath(u"data"_s), u"-A"_s, u"trust"_s, u"-U"_s, u"msnpd"_s,
              u"-E"_s, u"UTF8"_s, u"--no-sync"_s},
             &output)) {
        m_why = u"initdb failed: "_s + output;
        return;
    }
    start();
}

TempPostgres::~TempPostgres()
{
    // The server must stop here, in the body: m_dir deletes the folder afterwards, when the
    // members are destroyed.
    if (m_running)
        stop();
}

bool TempPostgres::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (geteuid() == 0)
        process.start(u"runuser"_s, QStringList {u"-u"_s, u"nobody"_s, u"--"_s, program} + arguments);
    else
        process.start(program, arguments);
    const bool finished = process.waitForFinished(60000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    // All three must hold: ended within the minute, did not crash, and returned 0. A program that
    // could not be started fails the first.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool TempPostgres::start()
{
    QString output;
    // fsync off: a test's server need not survive the machine's crash.
    m_running = run(m_bin + u"/pg_ctl"_s,
                    {u"-D"_s, m_dir->filePath(u"data"_s), u"-l"_s, m_dir->filePath(u"log"_s),
                     u"-w"_s, u"-o"_s,
                     u"-k %1 -p %2 -c listen_addresses=127.0.0.1 -c fsync=off"_s.arg(
                             m_dir->path(), QString::number(m_port)),
                     u"start"_s},
                    &output);
    if (!m_running)
        m_why = u"the server did not start: "_s + output;
    return m_running;
}

bool TempPostgres::stop()
{
    // Cleared before the command runs, so the destructor does not stop the server a second time.
    m_running = false;
    return run(m_bin + u"/pg_ctl"_s,
               {u"-D"_s, m_dir->filePath(u"data"_s), u"-m"_s, u"immediate"_s, u"-w"_s, u"stop"_s});
}

QByteArray TempPostgres::conninfo(const QString &database) const
{
    return u"host=127.0.0.1 port=%1 user=msnpd dbname=%2 connect_timeout=5"_s
            .arg(m_port)
            .arg(database)
            .toUtf8();
}

QByteArray TempPostgres::newDatabase()
{
    // The counter rises even when createdb fails, so a name is not tried twice: test1, then test2.
    const QString name = u"test%1"_s.arg(++m_databases);
    if (!run(m_bin + u"/createdb"_s,
             {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(m_port), u"-U"_s, u"msnpd"_s,
              name}))
        return QByteArray();
    return conninfo(name);
}
