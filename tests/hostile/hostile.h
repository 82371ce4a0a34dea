#pragma once

// What the hostile-input tables share: a server with three users, the rows of its file read
// behind its back, the program run as an operator runs it, and the user-database window.

#include "admin/admin.h"
#include "testserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <functional>

using Reproduction = std::function<void()>;
Q_DECLARE_METATYPE(Reproduction)

namespace hostile {

inline const QList<FixtureUser> users = {
    {QStringLiteral("alice@x.org"), QStringLiteral("a"), QStringLiteral("Alice")},
    {QStringLiteral("bob@x.org"), QStringLiteral("b"), QStringLiteral("Bob")},
};

// A connection of its own to dir's database.mdb, closed when this goes.
class Observer
{
public:
    explicit Observer(const QString &dir)
        : m_name(QStringLiteral("observer-") + QString::number(++s_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(QDir(dir).filePath(QStringLiteral("database.mdb")));
        db.open();
    }
    ~Observer()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    Observer(const Observer &) = delete;
    Observer &operator=(const Observer &) = delete;

    bool exec(const QString &statement)
    {
        QSqlQuery q(QSqlDatabase::database(m_name));
        return q.exec(statement);
    }
    // Every row of the select, its fields joined by '|'.
    QStringList rows(const QString &select)
    {
        QStringList result;
        QSqlQuery q(QSqlDatabase::database(m_name));
        q.exec(select);
        while (q.next()) {
            QStringList fields;
            for (int i = 0; q.value(i).isValid(); ++i)
                fields.append(q.value(i).toString());
            result.append(fields.join(QLatin1Char('|')));
        }
        return result;
    }
    // users as "address|password|friendly name", in stored order.
    QStringList users()
    {
        return rows(QStringLiteral(
            "SELECT \"Email Address\", Password, Friendlyname FROM users ORDER BY rowid"));
    }
    // contact as "owner>listed:type", in stored order.
    QStringList contacts()
    {
        return rows(QStringLiteral(
            "SELECT o.\"Email Address\" || '>' || l.\"Email Address\" || ':' || c.type "
            "FROM contact c JOIN users o ON o.ID = c.fid JOIN users l ON l.ID = c.tid "
            "ORDER BY c.rowid"));
    }

private:
    static inline int s_count = 0;
    QString m_name;
};

// The program in dir with the arguments and standard input.
inline ProgramRun run(
    const QString &dir, const QStringList &arguments, const QByteArray &input = {})
{
    return runProgram(QStringLiteral(MSNPD_BINARY), dir, arguments, input);
}

// Runs an operator command on the server's folder: it must fail, and the users stay as they were.
inline void refusedCommand(const QStringList &arguments, const QByteArray &input = {})
{
    TestServer ts(users);
    Observer file(ts.dir());
    const QStringList before = file.users();
    const ProgramRun r = run(ts.dir(), arguments, input);
    QVERIFY2(r.code == 1, qPrintable(r.output));
    QVERIFY2(r.output.count(QLatin1Char('\n')) == 1, qPrintable(r.output)); // one clear line
    QCOMPARE(file.users(), before);
}

// The user-database window over a running server's store, alice selected.
struct Window
{
    Window()
    {
        window = std::make_unique<admin::admin>(*ts.store, ts.settings);
        window->showWindow();
        window->List1->item(0)->setSelected(true);
    }

    // Typed into a box and Enter pressed: the window sees an edit, as from the keyboard, and
    // the end of it.
    void type(QLineEdit *box, const QString &text)
    {
        box->setText(text);
        emit box->textEdited(text);
        emit box->editingFinished();
    }

    // The window told the operator, and the file is as it was.
    void refused(const QStringList &before)
    {
        QVERIFY(window->notice() && window->notice()->isVisible());
        Observer file(ts.dir());
        QCOMPARE(file.users(), before);
    }

    TestServer ts {users};
    std::unique_ptr<admin::admin> window;
};

// Lines from the client up to and including the first that starts with prefix; empty when none
// came in time.
inline QString lineStarting(LoopbackClient &client, const QString &prefix)
{
    for (QString line = client.expectLine(); !line.isNull(); line = client.expectLine()) {
        if (line.startsWith(prefix))
            return line;
    }
    return QString();
}

} // namespace hostile
