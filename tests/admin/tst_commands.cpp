// The operator commands as an operator runs them: a process in the folder of database.mdb,
// its arguments, standard input, output and exit status.

#include "temppostgres.h"
#include "testserver.h"

#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QList<FixtureUser> users = {
    {u"alice@example.com"_s, u"apple"_s, u"Alice"_s},
    {u"Bob@Example.com"_s, u"banana"_s, u"Bob"_s},
    {u"BOB@example.com"_s, u"blueberry"_s, u"Bobby"_s},
};

// The number of rows matters: commands() expects it unchanged after each command, and the export
// test expects it in the printed summary.
const QList<FixtureContact> contacts = {
    {u"alice@example.com"_s, u"Bob@Example.com"_s, u"fl"_s},
    {u"Bob@Example.com"_s, u"alice@example.com"_s, u"al"_s},
};

// Each users row as "address/password/friendly name", in stored order.
const QStringList before = {u"alice@example.com/apple/Alice"_s, u"Bob@Example.com/banana/Bob"_s,
    u"BOB@example.com/blueberry/Bobby"_s};

using Run = ProgramRun;

// Starts the program whose path the build supplies as MSNPD_BINARY, with dir as its working
// folder. Leaving input out means empty standard input, which is a case of its own: --add-user
// then makes up a password, while --set-password refuses.
Run run(const QString &dir, const QStringList &arguments, const QByteArray &input = {})
{
    return runProgram(QStringLiteral(MSNPD_BINARY), dir, arguments, input);
}

// The file's users and contact rows, read on a connection of its own.
struct Contents
{
    QStringList users;
    // Stays -1 when the count could not be read, so a missing table is not mistaken for one
    // without entries.
    int contacts = -1;
};

// Reads the file apart from the program under test, so a command cannot pass by printing the right
// words without writing them. A failed read gives no users and -1 contacts, which match no
// expectation here.
Contents contents(const QString &dir)
{
    Contents c;
    const QString name = u"observer-"_s + dir;
    {
        // The enclosing block exists to end the lives of db and q before removeDatabase() below,
        // which requires that nothing uses the connection any more. The name then becomes free, so
        // the same folder can be read again later in a test.
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
        db.setDatabaseName(QDir(dir).filePath(u"database.mdb"_s));
        db.open();
        QSqlQuery q(db);
        q.exec(u"SELECT \"Email Address\", Password, Friendlyname FROM users ORDER BY rowid"_s);
        while (q.next())
            c.users.append(q.value(0).toString() + u'/' + q.value(1).toString() + u'/'
                + q.value(2).toString());
        q.exec(u"SELECT count(*) FROM contact"_s);
        if (q.next())
            c.contacts = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(name);
    return c;
}

// Builds the expected table from a copy, so the shared list stays intact for other cases. A
// negative index appends the row, an empty row removes the one at index, and anything else
// replaces it: with(before, 1, QString()) leaves alice and BOB. An index that is not negative must
// lie within the list.
QStringList with(QStringList rows, int index, const QString &row)
{
    if (index < 0)
        rows.append(row);
    else if (row.isEmpty())
        rows.removeAt(index);
    else
        rows[index] = row;
    return rows;
}

// The fixture database and an msnpd.ini that sets DefaultPassword, in dir.
void makeFolder(const QString &dir)
{
    // The QFile below is a local, so leaving this function closes it and its text is on disk
    // before any process is started in the folder.
    makeDatabase(dir, users, contacts);
    QFile ini(QDir(dir).filePath(u"msnpd.ini"_s));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // Differs from every password used in the command tests, so a new user who got it from this
    // setting would be noticed in the stored rows.
    ini.write("DefaultPassword=plum\n");
}

} // namespace

// Each command is a separate process in a temporary folder, so what one run passes to the next
// goes through the database. The tests therefore check three things: the text printed, the exit
// status, and the rows found afterwards by contents().
class tst_Commands : public QObject
{
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void noDatabase_data();
    void noDatabase();
    void directory_data();
    void directory();
    void missingFolderOrSettingsFile_data();
    void missingFolderOrSettingsFile();
    void runningServerSeesTheChangeAtNextLogin();
    void addWithoutAPasswordMakesOneUp();
    void clusterDatabase();
};

// Each case gives the arguments and standard input, then the exit status, a piece of text the
// output must contain, and the complete users table expected afterwards. Refused cases expect the
// table unchanged, so a command that reports an error after writing still fails.
void tst_Commands::commands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("list in stored order")
        << QStringList {u"--list-users"_s} << QByteArray() << 0
        << u"alice@example.com\nBob@Example.com\nBOB@example.com\n"_s << before;

    // The name in the expected row shows that a new user starts as Newbie, and -1 puts the row
    // last, as new users are appended.
    QTest::newRow("add takes the password from standard input, and Newbie")
        << QStringList {u"--add-user"_s, u"Dave@example.com"_s} << QByteArray("kiwi\n") << 0
        << u"Dave@example.com"_s << with(before, -1, u"Dave@example.com/kiwi/Newbie"_s);
    QTest::newRow("add of an existing address in other letter case is refused")
        << QStringList {u"--add-user"_s, u"ALICE@example.com"_s} << QByteArray("kiwi\n") << 1
        << u"ALICE@example.com is already a user (as alice@example.com); nobody added"_s
        << before;
    // Here the typed and stored spellings are equal, so the message must leave out the "(as ...)"
    // part; the text is matched up to "nobody added", and an extra spelling in the middle would
    // break the match.
    QTest::newRow("add of an existing address as stored is refused")
        << QStringList {u"--add-user"_s, u"alice@example.com"_s} << QByteArray("kiwi\n") << 1
        << u"alice@example.com is already a user; nobody added"_s << before;
    // The input holds an escape character followed by ordinary text. The hexadecimal escape ends
    // at the bracket, which is no hex digit, so the bytes are p, escape, and then [0m.
    QTest::newRow("add with a password the protocol cannot carry")
        << QStringList {u"--add-user"_s, u"dave@example.com"_s} << QByteArray("p\x1b[0m\n") << 1
        << u"control characters; nobody added"_s << before;
    QTest::newRow("add without an address")
        << QStringList {u"--add-user"_s, QString()} << QByteArray() << 1 << u"address"_s << before;

    // Both Bobs match, and the one at index 1 goes. The output has to mention the other, since an
    // operator could otherwise believe that the address can no longer log in.
    QTest::newRow("remove takes the first in stored order")
        << QStringList {u"--remove-user"_s, u"bob@example.com"_s} << QByteArray() << 0
        << u"another user with this address remains"_s << with(before, 1, QString());
    QTest::newRow("remove of nobody")
        << QStringList {u"--remove-user"_s, u"zed@example.com"_s} << QByteArray() << 1
        << u"no user has the address zed@example.com"_s << before;

    // Both characters of the line end must go: a carriage return left behind would be stored as
    // part of the password and show up in the expected row.
    QTest::newRow("password from standard input, line end dropped")
        << QStringList {u"--set-password"_s, u"bob@example.com"_s} << QByteArray("kiwi\r\n") << 0
        << u"bob@example.com"_s << with(before, 1, u"Bob@Example.com/kiwi/Bob"_s);
    QTest::newRow("empty password") << QStringList {u"--set-password"_s, u"alice@example.com"_s}
                                    << QByteArray("\n") << 1 << u"empty password"_s << before;
    // Unlike the case before it there is no line at all, just the end of input. Both are treated
    // as an empty password, and the old one stays.
    QTest::newRow("no password on standard input")
        << QStringList {u"--set-password"_s, u"alice@example.com"_s} << QByteArray() << 1
        << u"empty password"_s << before;
    // The same password is also given on standard input, so the refusal can be due to nothing but
    // the extra argument.
    QTest::newRow("password on the command line is refused")
        << QStringList {u"--set-password"_s, u"alice@example.com"_s, u"pear"_s}
        << QByteArray("pear\n") << 1 << u"never taken from the command line"_s << before;
    QTest::newRow("password of nobody")
        << QStringList {u"--set-password"_s, u"zed@example.com"_s} << QByteArray("pear\n") << 1
        << u"no user has the address zed@example.com"_s << before;

    // The %20 is stored as written and not turned into a space. The address is given in capitals,
    // while the stored one keeps its own spelling.
    QTest::newRow("friendly name as given")
        << QStringList {u"--set-friendlyname"_s, u"ALICE@EXAMPLE.COM"_s, u"Alice%20A"_s}
        << QByteArray() << 0 << u"ALICE@EXAMPLE.COM"_s
        << with(before, 0, u"alice@example.com/apple/Alice%20A"_s);
    QTest::newRow("friendly name missing")
        << QStringList {u"--set-friendlyname"_s, u"alice@example.com"_s} << QByteArray() << 1
        << u"name"_s << before;
    // Split by the shell at a space: the line says how to write one, not to quote it (a name
    // with a space is refused).
    QTest::newRow("friendly name in two words")
        << QStringList {u"--set-friendlyname"_s, u"alice@example.com"_s, u"Alice"_s, u"A"_s}
        << QByteArray() << 1 << u"write %20 for one"_s << before;
    // The argument is present but empty, which takes a different message from the missing one
    // above.
    QTest::newRow("empty friendly name")
        << QStringList {u"--set-friendlyname"_s, u"alice@example.com"_s, QString()} << QByteArray()
        << 1 << u"empty friendly name"_s << before;
    QTest::newRow("friendly name of nobody")
        << QStringList {u"--set-friendlyname"_s, u"zed@example.com"_s, u"Zed"_s} << QByteArray()
        << 1 << u"no user has the address zed@example.com"_s << before;

    // Neither command may run: alice is still in the expected table although her removal was asked
    // for.
    QTest::newRow("two commands at once")
        << QStringList {u"--list-users"_s, u"--remove-user"_s, u"alice@example.com"_s}
        << QByteArray() << 1 << u"one operator command at a time"_s << before;
}

void tst_Commands::commands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, code);
    QFETCH(QString, says);
    QFETCH(QStringList, after);
    QTemporaryDir dir;
    // A new folder for each case keeps one command's changes out of the next, so each can state
    // its result relative to the same starting rows.
    makeFolder(dir.path());

    const Run r = run(dir.path(), arguments, input);
    // Checked ahead of the exit status because its failure message prints the program's output,
    // which explains a wrong status better than the number would.
    QVERIFY2(r.output.contains(says), qPrintable(r.output));
    QCOMPARE(r.code, code);
    // Passwords are never echoed.
    for (const QByteArray &secret : {QByteArray("kiwi"), QByteArray("pear")})
        QVERIFY2(!r.output.contains(QString::fromLatin1(secret)), qPrintable(r.output));
    const Contents c = contents(dir.path());
    QCOMPARE(c.users, after);
    QCOMPARE(c.contacts, contacts.size()); // no command touches list entries
}

void tst_Commands::noDatabase_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("list") << QStringList {u"--list-users"_s};
    QTest::newRow("add") << QStringList {u"--add-user"_s, u"dave@example.com"_s};
    QTest::newRow("password") << QStringList {u"--set-password"_s, u"dave@example.com"_s};
}

// A password is supplied on standard input throughout, so the failure cannot be blamed on a
// missing one; the output must name the database file instead.
void tst_Commands::noDatabase()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    const Run r = run(dir.path(), arguments, "pear\n");
    QCOMPARE(r.code, 1);
    QVERIFY2(r.output.contains(u"database.mdb"_s), qPrintable(r.output));
    QVERIFY(!QFile::exists(dir.filePath(u"database.mdb"_s))); // and none was made
}

void tst_Commands::directory_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("list reads the folder's database")
        << QStringList {u"--list-users"_s} << QByteArray() << u"BOB@example.com"_s << before;
    QTest::newRow("add writes to the folder's database")
        << QStringList {u"--add-user"_s, u"dave@example.com"_s} << QByteArray("kiwi\n")
        << u"dave@example.com"_s << with(before, -1, u"dave@example.com/kiwi/Newbie"_s);
    QTest::newRow("password written to the folder's database")
        << QStringList {u"--set-password"_s, u"alice@example.com"_s} << QByteArray("kiwi\n")
        << u"alice@example.com"_s << with(before, 0, u"alice@example.com/kiwi/Alice"_s);
}

void tst_Commands::directory()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, says);
    QFETCH(QStringList, after);
    // Run from another folder, as a service manager or an operator's shell would.
    QTemporaryDir data;
    // The folder the process runs in starts empty and must end empty, which shows that the
    // database was neither looked for nor created there.
    QTemporaryDir elsewhere;
    makeFolder(data.path());

    const Run r
        = run(elsewhere.path(), QStringList {u"--directory"_s, data.path()} + arguments, input);
    QVERIFY2(r.output.contains(says), qPrintable(r.output));
    QCOMPARE(r.code, 0);
    // Compares the whole table in the named folder, so the listing case also proves that reading
    // leaves it unchanged.
    QCOMPARE(contents(data.path()).users, after);
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

// A folder (--directory) or settings file (--config) that is not there ends every mode before
// it touches anything.
void tst_Commands::missingFolderOrSettingsFile_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("arguments");
    // Two options with three modes each make six cases. All of them are expected to fail in the
    // same way, so one test body without further columns serves them all.
    for (const QString &option : {u"--directory"_s, u"--config"_s}) {
        QTest::addRow("operator command, %s", qPrintable(option))
            << option << QStringList {u"--list-users"_s};
        QTest::addRow("new database, %s", qPrintable(option))
            << option << QStringList {u"--init-database"_s};
        QTest::addRow("server, %s", qPrintable(option))
            << option << QStringList {u"--headless"_s, u"--port"_s, u"1"_s};
    }
}

void tst_Commands::missingFolderOrSettingsFile()
{
    QFETCH(QString, option);
    QFETCH(QStringList, arguments);
    QTemporaryDir elsewhere;
    // A name inside a fresh, empty temporary folder is sure not to exist, and it must not be
    // created either: the folder is checked to be empty at the end.
    const QString missing = elsewhere.filePath(u"missing"_s);
    const Run r = run(elsewhere.path(), QStringList {option, missing} + arguments);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.output.contains(missing), qPrintable(r.output));
    // Trimming removes the final line end, so a newline that remains would mean a second line.
    // Empty output would pass this count, but the check before it already requires the missing
    // path.
    QCOMPARE(r.output.trimmed().count(u'\n'), 0); // one clear line
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

void tst_Commands::runningServerSeesTheChangeAtNextLogin()
{
    // The server in this process and the commands in their own processes share one folder, and the
    // server is not restarted between steps. Each login must therefore find the change just made
    // to the file, first a new password, then a new user, then a removal.
    TestServer ts(users, contacts);
    QCOMPARE(run(ts.dir(), {u"--set-password"_s, u"alice@example.com"_s}, "quince\n").code, 0);
    auto alice = ts.login(u"alice@example.com"_s, u"quince"_s);
    QCOMPARE(ts.server->slot(ts.slotOf(*alice)).Tag, u"alice@example.com"_s);

    QCOMPARE(run(ts.dir(), {u"--add-user"_s, u"dave@example.com"_s}, "fig\n").code, 0);
    auto dave = ts.login(u"dave@example.com"_s, u"fig"_s);
    QCOMPARE(ts.server->slot(ts.slotOf(*dave)).Tag, u"dave@example.com"_s);

    QCOMPARE(run(ts.dir(), {u"--remove-user"_s, u"dave@example.com"_s}).code, 0);
    auto again = ts.login(u"dave@example.com"_s, u"fig"_s);
    // The address and password are those that worked a moment ago, so the removal is what keeps
    // the slot's Tag from being set.
    QVERIFY(ts.server->slot(ts.slotOf(*again)).Tag != u"dave@example.com"_s);
}

// No account starts with the published DefaultPassword: given none, --add-user makes one up,
// stores it and prints it once.
void tst_Commands::addWithoutAPasswordMakesOneUp()
{
    QTemporaryDir dir;
    makeFolder(dir.path());
    const Run r = run(dir.path(), {u"--add-user"_s, u"dave@example.com"_s});
    QCOMPARE(r.code, 0);
    // Captures the fourteen letters or digits from the printed sentence, so that the next check
    // can look for the same password in the stored row. A password that was printed but not saved,
    // or saved differently, would lock the user out.
    const QRegularExpressionMatch said
        = QRegularExpression(u"the password ([A-Za-z0-9]{14}) \\(shown this once\\)"_s)
              .match(r.output);
    QVERIFY2(said.hasMatch(), qPrintable(r.output));
    QCOMPARE(contents(dir.path()).users.last(),
        u"dave@example.com/%1/Newbie"_s.arg(said.captured(1)));
    QVERIFY(said.captured(1) != u"plum"_s);
    // Another user gets another one.
    const Run second = run(dir.path(), {u"--add-user"_s, u"erin@example.com"_s});
    // Run again with another address, the first password must not appear, which rules out one
    // fixed or shared made-up password.
    QVERIFY2(second.code == 0 && !second.output.contains(said.captured(1)),
        qPrintable(second.output));
}

// With Cluster set, the commands work on the cluster's database; --export-to-cluster fills an
// empty one from database.mdb, IDs and order kept.
void tst_Commands::clusterDatabase()
{
    TempPostgres postgres;
    // Without a PostgreSQL server to start, the test is reported as skipped with the reason, and
    // not as failed.
    if (!postgres.isRunning())
        QSKIP(qPrintable(postgres.why()));
    QTemporaryDir dir;
    makeDatabase(dir.path(), users, contacts);
    QFile ini(QDir(dir.path()).filePath(u"msnpd.ini"_s));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // makeFolder() is not used here because the settings file needs the cluster's connection text
    // in place of a default password. Closing it afterwards flushes the line before the first
    // process reads it.
    ini.write("Cluster=" + postgres.newDatabase() + "\n");
    ini.close();

    const Run exported = run(dir.path(), {u"--export-to-cluster"_s});
    QVERIFY2(exported.code == 0 && exported.output.contains(u"Copied 3 users and 2 list entries"_s),
             qPrintable(exported.output));
    // The first export filled the cluster's database, so the same command now has to refuse; a
    // second copy would duplicate users.
    const Run again = run(dir.path(), {u"--export-to-cluster"_s});
    QVERIFY2(again.code == 1 && again.output.contains(u"only into an empty one"_s),
             qPrintable(again.output));

    // From here on database.mdb is left as it is: every change goes to the cluster.
    const Contents file = contents(dir.path());
    // The steps build on each other: dave is added, the same address in capitals is refused, alice
    // is renamed by an address in another letter case, the first Bob is removed, and removing an
    // unknown address fails. The exit statuses alone show which steps took effect.
    QCOMPARE(run(dir.path(), {u"--add-user"_s, u"dave@example.com"_s}, "fig\n").code, 0);
    QCOMPARE(run(dir.path(), {u"--add-user"_s, u"DAVE@example.com"_s}, "fig\n").code, 1);
    QCOMPARE(run(dir.path(), {u"--set-friendlyname"_s, u"ALICE@example.com"_s, u"Ann"_s}).code, 0);
    QCOMPARE(run(dir.path(), {u"--remove-user"_s, u"bob@example.com"_s}).code, 0);
    QCOMPARE(run(dir.path(), {u"--remove-user"_s, u"nobody@example.com"_s}).code, 1);
    const Run listed = run(dir.path(), {u"--list-users"_s});
    QCOMPARE(listed.output.split(u'\n', Qt::SkipEmptyParts),
             (QStringList {u"alice@example.com"_s, u"BOB@example.com"_s, u"dave@example.com"_s}));
    // The snapshot was taken before these changes, so equality shows that none of them reached
    // database.mdb.
    QCOMPARE(contents(dir.path()).users, file.users);

    // Not set: the command says what it needs.
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.close();
    const Run unset = run(dir.path(), {u"--export-to-cluster"_s});
    QVERIFY2(unset.code == 1 && unset.output.contains(u"Cluster"_s), qPrintable(unset.output));
}

QTEST_MAIN(tst_Commands)
#include "tst_commands.moc"
