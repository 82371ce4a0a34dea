/*
 * Exercises a SQLite store of users and their contact lists by working on one database file from
 * two sides. A Fixture writes the tables and rows through its own connection, the Store under test
 * opens the same file, and each test compares what the Store answers with what the Fixture reads
 * back. Most tests are table driven: a function ending in _data fills rows, and its partner runs
 * once for each. Rows that need actions and not values carry them as stored functions. The
 * fixture's file must be made before Fixture::open, which closes the fixture's connection and runs
 * start-up. The last tests leave lookups aside and cover start-up, the copy that replaces the
 * file, and the lock on the folder.
 */
#include "store/sqlite/database.h"
#include "store/sqlite/startup.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

#include <sys/resource.h>

using namespace Qt::StringLiterals;
using Store = store::sqlite::Database;

namespace {

// Each byte of the literal becomes the character with the same number, so "\xe0" gives U+00E0.
// Expected values can thus be written byte by byte, whatever encoding the source has.
QString l1(const char *text)
{
    return QString::fromLatin1(text);
}

// Whether the Database finds a user, a failed read taken for none.
bool userexists(Store &store, const QString &address)
{
    // A read of an empty users table throws in finduser, so the tests that start from no users
    // need failure and absence to give the same answer here.
    try {
        return store.hasUser(address);
    } catch (const store::Failure &) {
        return false;
    }
}

// The fields follow the column order of table users, and the tests fill them by position: {2,
// "B@x", "Ben", "pb"} is ID 2, address, friendly name, password. Changing the order would swap
// values silently, as three of them are strings.
struct User
{
    qint64 id;
    QString address;
    QString friendlyname;
    QString password;
};

// One row of contact: fid is the ID of the list's owner, tid the ID of the user on it, type the
// list code. {1, 2, "fl"} puts user 2 on the forward list of user 1.
struct Entry
{
    qint64 fid;
    qint64 tid;
    QString type;
};

// A database.mdb in a directory of its own, written the way an operator writes it with the
// sqlite3 tool: the two bare tables, no index, rows put in by hand.
class Fixture
{
public:
    Fixture()
    {
        QVERIFY(m_dir.isValid());
        // Qt keeps connections in a table by name, and adding a name twice replaces the first
        // connection. The counter gives every Fixture of the run its own.
        m_name = "fixture-"_L1 + QString::number(++s_count);
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE"_L1, m_name);
        // Nothing is opened yet. The connection opens at its first use in sql() or rows(), so a
        // Fixture that runs no statement leaves its directory without a database.mdb, which one
        // start-up test relies on.
        db.setDatabaseName(path());
    }
    ~Fixture()
    {
        // The handle is a temporary that ends with the statement, since removeDatabase wants no
        // handle still in use. The false keeps a closed connection from being opened just to be
        // closed. The directory goes afterwards, when the member m_dir is destroyed.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }

    QString dir() const { return m_dir.path(); }
    QString path() const { return m_dir.filePath("database.mdb"_L1); }

    // Runs statements on the file through a connection of its own; fails the test on error.
    bool sql(const QString &statement, const QVariantList &values = {})
    {
        // Looking the connection up by name opens it if it is closed. This is how the fixture
        // comes back after open() has closed it, with no reopening step in the tests.
        QSqlDatabase db = QSqlDatabase::database(m_name);
        QSqlQuery query(db);
        if (!query.prepare(statement)) {
            qWarning() << statement << query.lastError().text();
            return false;
        }
        // Values fill the question marks by position, counted from 0, so their order must be that
        // of the statement.
        for (qsizetype i = 0; i < values.size(); ++i)
            query.bindValue(int(i), values.at(i));
        if (!query.exec()) {
            qWarning() << statement << query.lastError().text();
            return false;
        }
        return true;
    }

    // Makes both tables, then puts all rows in with one transaction, so that a long list costs one
    // commit and not one per row. Users go in first, in list order, then entries in theirs; that
    // order is the stored order which several tests expect to see again.
    bool make(const QList<User> &users = {}, const QList<Entry> &entries = {})
    {
        // The && chain stops at the first statement that fails: later ones are skipped, COMMIT
        // too, and the caller's QVERIFY gets false.
        bool ok = sql(l1("CREATE TABLE users (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "\"Email Address\" TEXT, Friendlyname TEXT, Password TEXT)"))
            && sql(l1("CREATE TABLE contact (fid INTEGER, tid INTEGER, type TEXT)"))
            && sql(l1("BEGIN"));
        for (const User &user : users)
            ok = ok && addUser(user);
        for (const Entry &entry : entries)
            ok = ok && addEntry(entry);
        return ok && sql(l1("COMMIT"));
    }

    // The ID is given and not left to SQLite, so that entries can name a user by a number known
    // beforehand, and gaps such as the absent ID 4 can be made.
    bool addUser(const User &user)
    {
        return sql(l1("INSERT INTO users (ID, \"Email Address\", Friendlyname, Password) "
                      "VALUES (?, ?, ?, ?)"),
            {user.id, user.address, user.friendlyname, user.password});
    }

    // Takes the two IDs unchecked, so a test can store an entry whose user does not exist.
    bool addEntry(const Entry &entry)
    {
        return sql(l1("INSERT INTO contact (fid, tid, type) VALUES (?, ?, ?)"),
            {entry.fid, entry.tid, entry.type});
    }

    // Every row of a table, one text per row, in stored order.
    QStringList rows(const QString &select)
    {
        // The fields of a row are joined with a bar, as in "2|B@x|Ben|new", and NULL reads as an
        // empty text. A failed query returns its error as the only row, so the comparison that
        // follows fails and prints the cause.
        QSqlQuery query(QSqlDatabase::database(m_name));
        QStringList result;
        if (!query.exec(select))
            return {l1("error: ") + query.lastError().text()};
        while (query.next()) {
            QStringList fields;
            for (int i = 0; i < query.record().count(); ++i)
                fields.append(query.value(i).toString());
            result.append(fields.join(u'|'));
        }
        return result;
    }
    // The star gives the columns in table order: ID, address, friendly name, password. Expected
    // texts in the tests depend on it.
    QStringList users() { return rows(l1("SELECT * FROM users ORDER BY rowid")); }
    QStringList entries() { return rows(l1("SELECT fid, tid, type FROM contact ORDER BY rowid")); }

    // Start-up replaces the file: the fixture's connection opens again, on the new one.
    std::unique_ptr<Store> open()
    {
        // The false closes the connection without opening it first. Any later sql() or rows() call
        // opens it anew by name, after start-up is done.
        QSqlDatabase::database(m_name, false).close();
        return Store::opendatabase(dir());
    }

private:
    static inline int s_count = 0;
    // Removes the directory and all in it when the Fixture ends, so no test sees files of another.
    QTemporaryDir m_dir;
    QString m_name;
};

// A file that cannot be opened gives a text of its own, which keeps a missing file apart from an
// empty one when contents are compared before and after.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The entries of a map as "address=name", in the map's order.
QStringList listed(const store::EntryMap &map)
{
    QStringList result;
    // The key is the address as it was stored, not as it was asked for, hence "B@x=Ben" even for a
    // list reached through "b@x".
    for (const auto &[address, name] : map)
        result.append(address + u'=' + name);
    return result;
}

// The users most tests share, chosen for their edge cases: B@x is stored with a capital but mostly
// asked for as b@x, 5 and 6 differ only in case, 7 and 8 not at all. Expected results name these
// IDs and spellings, so a change here reaches many tests.
const QList<User> people = {
    {1, l1("a@x"), l1("Ann"), l1("pa")},
    {2, l1("B@x"), l1("Ben"), l1("pb")},
    {3, l1("c@x"), l1("Cat"), l1("pc")},
    // ID 4 is a user removed since: rows naming 4 stay in contact.
    {5, l1("e@x"), l1("Eve"), l1("pe")},
    {6, l1("E@x"), l1("Eve two"), l1("pe2")},
    {7, l1("dup@x"), l1("Dup first"), l1("pd1")},
    {8, l1("dup@x"), l1("Dup last"), l1("pd2")},
};

const QStringList codes = {l1("fl"), l1("al"), l1("bl"), l1("rl")};

// Everything a Store tells of each address: the cursor, every lookup, the forward list.
QStringList view(Store &store, const QStringList &addresses)
{
    // Puts the answers into one line per address, so that two views can be compared as plain
    // texts. Ann's line in lookupsFollowTheFile starts as "a@x: cursor exists password=pa name=Ann
    // fl=B@x=Ben". The call moves the Store's current row, so a test that needs a row must call
    // finduser after it.
    QStringList result;
    for (const QString &address : addresses) {
        QString line = address + u':';
        // An address not found merely leaves no current row, while an empty users table throws;
        // the two get different texts.
        try {
            store.finduser(address);
            line += store.hasCurrentRow() ? l1(" cursor") : l1(" no cursor");
        } catch (const store::Failure &) {
            line += l1(" finduser failed");
        }
        line += userexists(store, address) ? l1(" exists") : l1(" none");
        line += l1(" password=") + store.getpassword(address);
        // An unknown address makes getfriendlyname throw, where getpassword above returns an empty
        // text and getlist below an empty map. Only this one needs catching.
        try {
            line += l1(" name=") + store.getfriendlyname(address);
        } catch (const store::Failure &) {
            line += l1(" no name");
        }
        for (const char *code : {"fl", "al", "bl", "rl"})
            line += u' ' + l1(code) + u'=' + listed(store.getlist(l1(code), address)).join(u',');
        result.append(line);
    }
    return result;
}

} // namespace

// Lets addColumn and QFETCH carry these types in a data table. The macro has to stand at global
// scope, and the signatures must match the Change, Check and Setup aliases inside the tests.
Q_DECLARE_METATYPE(QList<Entry>)
Q_DECLARE_METATYPE(std::function<void(Fixture &, Store &)>)
Q_DECLARE_METATYPE(std::function<void(Fixture &)>)
Q_DECLARE_METATYPE(std::function<void(Fixture &, Store &, const QStringList &)>)

class tst_Store : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in turn and finds a data function by its name: x_data first
    // fills the table, then x is run once per row. A pair whose names do not match would lose its
    // rows.
    void twoProgramsAddingOneUserStoreIt_data();
    void twoProgramsAddingOneUserStoreIt();
    void lookup_data();
    void lookup();
    void lowerCaseIsLatin1();
    void failureTable_data();
    void failureTable();
    void everyByteRoundTrips();
    void getlist_data();
    void getlist();
    void addtolistStoresCodeAsGiven_data();
    void addtolistStoresCodeAsGiven();
    void removefromlist_data();
    void removefromlist();
    void duplicateEntryRemovedWhole();
    void changeByAnotherConnectionSeen_data();
    void changeByAnotherConnectionSeen();
    void lookupsFollowTheFile_data();
    void lookupsFollowTheFile();
    void userDatabaseWindow();
    void initDatabase();
    void startupCompactsAndKeepsEverything();
    void startupFails_data();
    void startupFails();
    void copyCutShortLeavesTheFile_data();
    void copyCutShortLeavesTheFile();
    void oneServerHoldsTheFolder();
};

// Each row asks for one address among the seven users that lookup() stores. The friendly name
// tells which of two similar users was found.
void tst_Store::lookup_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("friendlyname");
    QTest::addColumn<QString>("password");

    QTest::newRow("capitals stored, asked in lower case")
        << l1("alice@example.com") << true << l1("Alice") << l1("pa");
    QTest::newRow("lower case stored, asked in capitals")
        << l1("BOB@EXAMPLE.COM") << true << l1("Bob") << l1("pb");
    // Matching ignores letter case and nothing else; the space is not trimmed.
    QTest::newRow("trailing space does not match")
        << l1("bob@example.com ") << false << QString() << QString();
    QTest::newRow("last row in stored order found")
        << l1("Last@example.com") << true << l1("Last") << l1("pl");
    // Rows 3 and 4 hold "Twin@x" and "twin@X", which are equal once lowered. The first stored is
    // expected, so the name is "Twin one".
    QTest::newRow("case twins: lower form finds the first")
        << l1("twin@x") << true << l1("Twin one") << l1("pt1");
    // Here the asked text equals row 4 exactly, and row 3 still wins: an exact spelling gets no
    // preference over stored order.
    QTest::newRow("case twins: second row's own form finds the first")
        << l1("twin@X") << true << l1("Twin one") << l1("pt1");
    // The stored capital is 0xc0 and the asked letter 0xe0, which is 0x20 higher, as with A and a.
    // The hex escape ends before the n because n is no hex digit; a letter from a to f there would
    // be taken into it.
    QTest::newRow("Latin-1 capital matches its small letter")
        << l1("\xe0ngel@x") << true << l1("Angel") << l1("pg");
    // The stored sign is 0xd7 and 0xd7 + 0x20 is 0xf7, so lowering the whole range 0xc0 to 0xde
    // without an exception would match these two by mistake.
    QTest::newRow("multiplication sign is no capital of the division sign")
        << l1("\xf7@x") << false << QString() << QString();
    QTest::newRow("unknown address") << l1("carol@example.com") << false << QString() << QString();
}

void tst_Store::lookup()
{
    QFETCH(QString, address);
    QFETCH(bool, found);
    QFETCH(QString, friendlyname);
    QFETCH(QString, password);

    Fixture fixture;
    QVERIFY(fixture.make({
        {1, l1("Alice@Example.COM"), l1("Alice"), l1("pa")},
        {2, l1("bob@example.com"), l1("Bob"), l1("pb")},
        {3, l1("Twin@x"), l1("Twin one"), l1("pt1")},
        {4, l1("twin@X"), l1("Twin two"), l1("pt2")},
        {5, l1("\xc0NGEL@x"), l1("Angel"), l1("pg")},
        {6, l1("\xd7@x"), l1("Times"), l1("pm")},
        {7, l1("last@example.com"), l1("Last"), l1("pl")},
    }));
    const std::unique_ptr<Store> store = fixture.open();

    // The same address goes through all four ways of looking a user up, which must agree on
    // whether it exists.
    store->finduser(address);
    QCOMPARE(store->hasCurrentRow(), found);
    QCOMPARE(userexists(*store, address), found);
    QCOMPARE(store->getpassword(address), password);
    // A missing user shows differently by call: getpassword gave an empty text just above, while
    // getfriendlyname throws.
    if (found)
        QCOMPARE(store->getfriendlyname(address), friendlyname);
    else
        QVERIFY_THROWS_EXCEPTION(store::Failure, store->getfriendlyname(address));
}

// One user per Latin-1 character: each character finds the first user whose character has the
// same lower case, by A-Z and À-Þ but ×, and no other pairs.
void tst_Store::lowerCaseIsLatin1()
{
    // The expected rule, written out independently of the Store: 'A' (0x41) gives 0x61 and 0xc0
    // gives 0xe0, while 0xd7, 0xdf and 0xff stay as they are.
    const auto lower = [](int c) {
        const bool capital = (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7);
        return capital ? c + 0x20 : c;
    };
    QList<User> users;
    // Character c gets ID c + 1, since IDs start at 1, and its own number as friendly name, so the
    // name returned says which user was found.
    for (int c = 0; c < 256; ++c)
        users.append({c + 1, u'u' + QString(QChar(c)), QString::number(c), QString()});
    Fixture fixture;
    QVERIFY(fixture.make(users));
    const std::unique_ptr<Store> store = fixture.open();

    for (int c = 0; c < 256; ++c) {
        // Looks for the smallest character that lowers to the same one, as the first stored match
        // is what the Store must return. For 'a' (97) that is 65, for 0xe0 (224) it is 192, for
        // 0xf7 (247) it is 247 itself. The loop ends at c at the latest.
        int first = 0;
        while (lower(first) != lower(c))
            ++first;
        QCOMPARE(store->getfriendlyname(u'u' + QString(QChar(c))), QString::number(first));
    }
}

void tst_Store::twoProgramsAddingOneUserStoreIt_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("same spelling") << l1("new@x") << l1("new@x");
    QTest::newRow("another letter case") << l1("New@x") << l1("nEW@X");
}

// Two operator commands add one address at once: each looked and found nobody, and the second
// to write finds the first's row under the write lock. One account, stored once.
void tst_Store::twoProgramsAddingOneUserStoreIt()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    Fixture fixture;
    QVERIFY(fixture.make(people, {}));
    const QStringList before = fixture.users();
    // Two Stores on one file stand for the two programs. They use openExisting and not
    // fixture.open(), because start-up would replace the file under the other one.
    const std::unique_ptr<Store> one = Store::openExisting(fixture.dir());
    const std::unique_ptr<Store> two = Store::openExisting(fixture.dir());
    // Both look before either writes, so the second holds an answer that the first's write makes
    // out of date.
    QVERIFY(!userexists(*one, first));
    QVERIFY(!userexists(*two, second));
    // The fourth argument matters: userDatabaseWindow leaves it out and can store Two@x and two@x
    // side by side, while with true the second of two such addresses must throw.
    one->addUser(first, l1("pw"), l1("New"), true);
    QVERIFY_THROWS_EXCEPTION(store::Failure, two->addUser(second, l1("pw"), l1("New"), true));
    // Seven users before, eight after, whichever spelling the second program used.
    QCOMPARE(fixture.users().size(), before.size() + 1);
}

// The two cases are apart because finduser treats them differently: no match leaves no current
// row, an empty table throws.
void tst_Store::failureTable_data()
{
    QTest::addColumn<bool>("usersEmpty");
    QTest::newRow("address with no record") << false;
    QTest::newRow("table users empty") << true;
}

void tst_Store::failureTable()
{
    QFETCH(bool, usersEmpty);

    Fixture fixture;
    // The entry is written even when there are no users, so its IDs then name nobody. It is there
    // to show that none of the calls below touches it.
    QVERIFY(fixture.make(usersEmpty ? QList<User>() : people, {{1, 2, l1("fl")}}));
    const QStringList usersBefore = fixture.users();
    const QStringList entriesBefore = fixture.entries();
    const std::unique_ptr<Store> store = fixture.open();
    const QString nobody = l1("nobody@x");
    const QString somebody = l1("a@x");

    if (usersEmpty) {
        QVERIFY_THROWS_EXCEPTION(store::Failure, store->finduser(nobody));
    } else {
        store->finduser(nobody);
        QVERIFY(!store->hasCurrentRow());
    }
    // From here on both cases behave alike. Reads of a password or a list give an empty result;
    // reading or setting a friendly name throws.
    QVERIFY(!userexists(*store, nobody));
    QCOMPARE(store->getpassword(nobody), QString());
    QVERIFY_THROWS_EXCEPTION(store::Failure, store->getfriendlyname(nobody));
    QVERIFY_THROWS_EXCEPTION(store::Failure, store->setfriendlyname(nobody, l1("New")));
    for (const QString &code : codes)
        QVERIFY2(store->getlist(code, nobody).isEmpty(), qPrintable(code));
    // Either side of a new entry may be the unknown one, and each must throw. A quiet return would
    // tell the caller that an entry was stored.
    QVERIFY_THROWS_EXCEPTION(store::Failure, store->addtolist(nobody, l1("fl"), somebody));
    QVERIFY_THROWS_EXCEPTION(store::Failure, store->addtolist(somebody, l1("fl"), nobody));
    // Removing is lenient where adding is not: with an unknown user on either side there is
    // nothing to remove, and the call returns normally.
    store->removefromlist(nobody, l1("fl"), somebody);
    store->removefromlist(somebody, l1("fl"), nobody);

    // Also proves that the calls which threw had written nothing before they did.
    QCOMPARE(fixture.users(), usersBefore);
    QCOMPARE(fixture.entries(), entriesBefore);
}

// Text holds the characters received, one per byte: every byte value comes back as it went in,
// in the call that wrote it, in another connection and in a list.
void tst_Store::everyByteRoundTrips()
{
    // Starts with the zero character, so a text cut at its first NUL would come back empty, and
    // includes the quote characters that matter in SQL.
    QString every;
    for (int c = 0; c < 256; ++c)
        every.append(QChar(c));
    QString high;
    for (int c = 128; c < 256; ++c)
        high.append(QChar(c));

    Fixture fixture;
    QVERIFY(fixture.make(people, {{1, 2, l1("fl")}}));
    const std::unique_ptr<Store> store = fixture.open();
    // Changes user 2, stored as B@x; the reads below use other spellings to reach the same row.
    store->setfriendlyname(l1("b@x"), every);
    // The arguments are address, password, friendly name. The new address holds both capitals and
    // small Latin-1 letters, so storing it lowered would show in userAddresses below.
    store->addUser(high, every, every);

    QCOMPARE(store->getfriendlyname(l1("B@X")), every);
    QCOMPARE(store->getlist(l1("fl"), l1("a@x")).value(l1("B@x")), every);
    // A second Store has kept nothing from the writes above, so its answers come from the file.
    const std::unique_ptr<Store> other = Store::openExisting(fixture.dir());
    QCOMPARE(other->getfriendlyname(l1("b@x")), every);
    QVERIFY(other->userAddresses().contains(high));
    QCOMPARE(other->getpassword(high), every);
}

// Entries are stored in the order given, and the expected texts are in the order the list must
// have. IDs refer to the shared users: 1 is a@x, 2 is B@x, 3 is c@x.
void tst_Store::getlist_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("listcode");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("expected");

    const QString a = l1("a@x");
    const QString fl = l1("fl");
    const QStringList ben = {l1("B@x=Ben")};
    // Cat, ID 3, is stored before Ben, ID 2, and must be listed first; sorting by ID or by address
    // would turn them round.
    QTest::newRow("forward list in stored order") << QList<Entry> {
        {1, 3, fl}, {1, 2, fl}} << fl << a << QStringList {l1("c@x=Cat"), l1("B@x=Ben")};
    QTest::newRow("owner found without regard to case")
        << QList<Entry> {{1, 2, fl}} << fl << l1("A@X") << ben;
    // Case counts in the code that is asked for but not in the code that is stored: this row and
    // the next one show the two halves.
    QTest::newRow("code FL chooses no list")
        << QList<Entry> {{1, 2, fl}} << l1("FL") << a << QStringList();
    QTest::newRow("row written FL is on the forward list")
        << QList<Entry> {{1, 2, l1("FL")}} << fl << a << ben;
    // No stored row makes up a reverse list; it is derived from the forward entries that name the
    // user. Owners 1 and 3 have Ben on theirs, while the entry of owner 5 is an allow entry and
    // adds nothing.
    QTest::newRow("reverse list: every owner with the user on a forward list")
        << QList<Entry> {{1, 2, fl}, {3, 2, l1("Fl")}, {5, 2, l1("al")}} << l1("rl") << l1("b@x")
        << QStringList {l1("a@x=Ann"), l1("c@x=Cat")};
    QTest::newRow("allow list") << QList<Entry> {{1, 2, l1("aL")}, {1, 3, fl}} << l1("al") << a
                                << ben;
    QTest::newRow("block list") << QList<Entry> {{1, 3, l1("al")}, {1, 2, l1("BL")}} << l1("bl")
                                << a << ben;
    // A stored rl row counts for neither side: not as a forward entry of its owner here, nor as a
    // reverse entry of the listed user in the next row.
    QTest::newRow("RL row is not on the owner's forward list")
        << QList<Entry> {{1, 2, l1("rl")}} << fl << a << QStringList();
    QTest::newRow("RL row is not on the listed user's reverse list")
        << QList<Entry> {{1, 2, l1("rl")}} << l1("rl") << l1("b@x") << QStringList();
    QTest::newRow("another owner's entries are not listed")
        << QList<Entry> {{3, 2, fl}} << fl << a << QStringList();
    // The second {1, 2} changes nothing: Ben keeps the place of his first row, ahead of Cat.
    QTest::newRow("duplicate rows listed once") << QList<Entry> {{1, 2, fl}, {1, 3, fl},
        {1, 2, fl}} << fl << a << QStringList {l1("B@x=Ben"), l1("c@x=Cat")};
    // IDs 7 and 8 share dup@x and so share one key. The entry for 7 sets its place before Ben, the
    // entry for 8 overwrites the name with "Dup last".
    QTest::newRow("one address twice: first place, last row's name") << QList<Entry> {{1, 7, fl},
        {1, 2, fl}, {1, 8, fl}} << fl << a << QStringList {l1("dup@x=Dup last"), l1("B@x=Ben")};
    // Owners are looked up without regard to case, but the keys of a list are compared exactly, so
    // e@x and E@x both stay.
    QTest::newRow("case twins give two keys") << QList<Entry> {{1, 5, fl}, {1, 6, fl}} << fl << a
                                              << QStringList {l1("e@x=Eve"), l1("E@x=Eve two")};
    // No user has ID 4, so its entry has neither address nor name to show and is passed over
    // without failing the list.
    QTest::newRow("removed user left out")
        << QList<Entry> {{1, 4, fl}, {1, 2, fl}} << fl << a << ben;
    // "E@X" lowers to e@x, which IDs 5 and 6 both match. ID 5 is stored first, so its entry for
    // Ben is listed and the entry of ID 6 for Cat is not.
    QTest::newRow("owner is the first of case twins")
        << QList<Entry> {{6, 3, fl}, {5, 2, fl}} << fl << l1("E@X") << ben;
    QTest::newRow("owner without record")
        << QList<Entry> {{1, 2, fl}} << fl << l1("nobody@x") << QStringList();
    QTest::newRow("empty list") << QList<Entry> {{1, 2, fl}} << l1("bl") << a << QStringList();
}

void tst_Store::getlist()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, listcode);
    QFETCH(QString, user);
    QFETCH(QStringList, expected);

    Fixture fixture;
    QVERIFY(fixture.make(people, entries));
    // The file goes through start-up before it is read, so the stored order the rows expect has to
    // survive that too.
    const std::unique_ptr<Store> store = fixture.open();
    QCOMPARE(listed(store->getlist(listcode, user)), expected);
}

void tst_Store::addtolistStoresCodeAsGiven_data()
{
    QTest::addColumn<QString>("listcode");
    QTest::newRow("lower case") << l1("fl");
    QTest::newRow("as a client wrote it") << l1("Fl");
}

void tst_Store::addtolistStoresCodeAsGiven()
{
    QFETCH(QString, listcode);

    Fixture fixture;
    QVERIFY(fixture.make(people));
    const std::unique_ptr<Store> store = fixture.open();
    // Both addresses are spelled unlike their stored forms. The row written holds the IDs 1 and 2,
    // so the spelling used here leaves no trace in it.
    store->addtolist(l1("A@x"), listcode, l1("b@X"));

    // The code is kept as written, "1|2|Fl" in the second case, and yet both the forward and the
    // derived reverse list below must find it.
    QCOMPARE(fixture.entries(), QStringList {l1("1|2|") + listcode});
    QCOMPARE(listed(store->getlist(l1("fl"), l1("a@x"))), QStringList {l1("B@x=Ben")});
    QCOMPARE(listed(store->getlist(l1("rl"), l1("b@x"))), QStringList {l1("a@x=Ann")});
    // A rename shows in every list that holds the user.
    store->setfriendlyname(l1("b@x"), l1("Benjamin"));
    QCOMPARE(listed(store->getlist(l1("fl"), l1("a@x"))), QStringList {l1("B@x=Benjamin")});
}

// Removal ignores case on both sides, in the stored code and in the one asked for, where getlist
// accepts only the lower case form from its caller.
void tst_Store::removefromlist_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("listcode");
    QTest::addColumn<QStringList>("remaining");

    QTest::newRow("FL row removed by fl")
        << QList<Entry> {{1, 2, l1("FL")}} << l1("fl") << QStringList();
    QTest::newRow("fl row removed by FL")
        << QList<Entry> {{1, 2, l1("fl")}} << l1("FL") << QStringList();
    QTest::newRow("every copy in one call")
        << QList<Entry> {{1, 2, l1("Fl")}, {1, 2, l1("fL")}} << l1("fl") << QStringList();
    // The first and the last of five rows match owner, user and code. Each of the three between
    // differs in exactly one of these and must stay, in its order.
    QTest::newRow("copies among other entries") << QList<Entry> {{1, 2, l1("fl")}, {1, 3, l1("fl")},
        {1, 2, l1("al")}, {3, 2, l1("fl")},
        {1, 2, l1("FL")}} << l1("fl") << QStringList {l1("1|3|fl"), l1("1|2|al"), l1("3|2|fl")};
    // The codes fold as addresses do, Latin-1 capitals included, not as SQLite's NOCASE.
    QTest::newRow("copies whose codes differ in a Latin-1 capital")
        << QList<Entry> {{1, 2, l1("x\xe0")}, {1, 2, l1("X\xc0")}} << l1("X\xe0") << QStringList();
    QTest::newRow("other list untouched")
        << QList<Entry> {{1, 2, l1("al")}} << l1("fl") << QStringList {l1("1|2|al")};
    QTest::newRow("other owner's row untouched") << QList<Entry> {{3, 2, l1("fl")},
        {1, 3, l1("fl")}} << l1("fl") << QStringList {l1("3|2|fl"), l1("1|3|fl")};
    // The code need not be one of the four lists: x with 0xe0 and X with 0xc0 are equal once
    // lowered, so the row goes.
    QTest::newRow("any other code compared without case")
        << QList<Entry> {{1, 2, l1("X\xc0")}} << l1("x\xe0") << QStringList();
}

void tst_Store::removefromlist()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, listcode);
    QFETCH(QStringList, remaining);

    Fixture fixture;
    QVERIFY(fixture.make(people, entries));
    const std::unique_ptr<Store> store = fixture.open();
    // Owner 1 and user 2 are the same for every case; only the entries and the code vary.
    store->removefromlist(l1("A@X"), listcode, l1("b@x"));
    QCOMPARE(fixture.entries(), remaining);
}

void tst_Store::duplicateEntryRemovedWhole()
{
    // Rows stored twice by hand, or by a server before addtolist skipped equal entries. A
    // removal that left a copy would be acknowledged while the entry is still listed.
    Fixture fixture;
    QVERIFY(fixture.make(people, {{1, 2, l1("fl")}, {1, 3, l1("fl")}, {1, 2, l1("FL")}}));
    const std::unique_ptr<Store> store = fixture.open();
    const QString a = l1("a@x");
    const QString b = l1("b@x");
    // The list shows Ben once although two rows name him, so a look at the list alone cannot tell
    // that there is a copy.
    QCOMPARE(listed(store->getlist(l1("fl"), a)), (QStringList {l1("B@x=Ben"), l1("c@x=Cat")}));

    store->removefromlist(a, l1("fl"), b);
    QCOMPARE(listed(store->getlist(l1("fl"), a)), QStringList {l1("c@x=Cat")});
    // The reverse list is derived from the same rows, so it must be empty as well once both are
    // gone.
    QVERIFY(store->getlist(l1("rl"), b).isEmpty());
    QCOMPARE(fixture.entries(), QStringList {l1("1|3|fl")});
    // Nothing left to remove: no failure, nothing else touched.
    store->removefromlist(a, l1("fl"), b);
    QCOMPARE(fixture.entries(), QStringList {l1("1|3|fl")});
}

void tst_Store::changeByAnotherConnectionSeen_data()
{
    using Change = std::function<void(Fixture &)>;
    using Check = std::function<void(Fixture &, Store &)>;
    // A row holds two functions: one changes the file behind the Store's back, the other asks the
    // Store about it. Checks inside them return only from the function they stand in.
    QTest::addColumn<Change>("change");
    QTest::addColumn<Check>("check");

    QTest::newRow("another Store renames") << Change([](Fixture &f) {
        Store::openExisting(f.dir())->setfriendlyname(l1("a@x"), l1("Anna"));
    }) << Check([](Fixture &, Store &s) { QCOMPARE(s.getfriendlyname(l1("a@x")), l1("Anna")); });
    QTest::newRow("the sqlite3 tool changes a password") << Change([](Fixture &f) {
        QVERIFY(f.sql(l1("UPDATE users SET Password = 'new' WHERE ID = 1")));
    }) << Check([](Fixture &, Store &s) { QCOMPARE(s.getpassword(l1("A@x")), l1("new")); });
    QTest::newRow("the sqlite3 tool adds a user") << Change([](Fixture &f) {
        QVERIFY(f.addUser({20, l1("New@x"), l1("N"), l1("pn")}));
    }) << Check([](Fixture &, Store &s) { QVERIFY(userexists(s, l1("new@X"))); });
    QTest::newRow("the sqlite3 tool removes a user")
        << Change([](Fixture &f) { QVERIFY(f.sql(l1("DELETE FROM users WHERE ID = 1"))); })
        << Check([](Fixture &, Store &s) { QVERIFY(!userexists(s, l1("a@x"))); });
    QTest::newRow("another Store adds a list entry") << Change([](Fixture &f) {
        Store::openExisting(f.dir())->addtolist(l1("a@x"), l1("fl"), l1("c@x"));
    }) << Check([](Fixture &, Store &s) {
        QCOMPARE(listed(s.getlist(l1("fl"), l1("a@x"))), QStringList {l1("c@x=Cat")});
    });
    // The Store's current row is Ann when the other Store deletes her.
    QTest::newRow("another Store removes a user the window stands on") << Change([](Fixture &f) {
        const std::unique_ptr<Store> other = Store::openExisting(f.dir());
        other->finduser(l1("a@x"));
        other->deleteCurrentRow();
    }) << Check([](Fixture &f, Store &s) {
        const QStringList before = f.users();
        // The current row no longer exists in the file. The call has to throw, as returning
        // normally would report a password change that reached no row.
        QVERIFY_THROWS_EXCEPTION(store::Failure, s.setCurrentPassword(l1("p")));
        QCOMPARE(f.users(), before);
    });
}

// The first Store looks the user up (and stands on the row) before the change, so anything it
// kept from then would show.
void tst_Store::changeByAnotherConnectionSeen()
{
    using Change = std::function<void(Fixture &)>;
    using Check = std::function<void(Fixture &, Store &)>;
    QFETCH(Change, change);
    QFETCH(Check, check);

    Fixture fixture;
    QVERIFY(fixture.make(people));
    const std::unique_ptr<Store> store = fixture.open();
    QCOMPARE(store->getfriendlyname(l1("a@x")), l1("Ann"));
    QVERIFY(store->getlist(l1("fl"), l1("a@x")).isEmpty());
    store->finduser(l1("a@x"));

    change(fixture);
    check(fixture, *store);
}

// The addresses lookupsFollowTheFile asks for, in several cases, and two that share their
// index key (nothing before the first Latin-1 letter) without being equal.
const QStringList asked = {l1("a@x"), l1("A@X"), l1("b@x"), l1("B@X"), l1("new@x"), l1("NEW@x"),
    l1("\xe0ngel@x"), l1("\xc0NGEL@X"), l1("\xe0ngel@y")};

// Each row changes something that shows in the answers for `asked`; the test fails a row whose
// change is invisible there. The functions run after this one has returned, so they capture by
// value.
void tst_Store::lookupsFollowTheFile_data()
{
    // Makes the change; the Store given has answered every address of `asked` just before,
    // which `before` holds.
    using Change = std::function<void(Fixture &, Store &, const QStringList &)>;
    QTest::addColumn<Change>("change");

    const auto other = [](Fixture &f) { return Store::openExisting(f.dir()); };

    QTest::newRow("another Store renames") << Change([=](Fixture &f, Store &, const QStringList &) {
        other(f)->setfriendlyname(l1("a@x"), l1("Anna"));
    });
    // The change is made through the other Store's current row, a different path from the
    // setfriendlyname call of the row above.
    QTest::newRow("another Store changes a password")
        << Change([=](Fixture &f, Store &, const QStringList &) {
               const std::unique_ptr<Store> window = other(f);
               window->finduser(l1("b@x"));
               window->setCurrentPassword(l1("new"));
           });
    // The Store has answered "none" for new@x and NEW@x by now. That a user is missing must be
    // given up as readily as a password or a name.
    QTest::newRow("another Store adds a user asked for before")
        << Change([=](Fixture &f, Store &, const QStringList &) {
               other(f)->addUser(l1("New@x"), l1("pn"), l1("Newbie"));
           });
    QTest::newRow("another Store removes a user")
        << Change([=](Fixture &f, Store &, const QStringList &) {
               const std::unique_ptr<Store> window = other(f);
               window->finduser(l1("a@x"));
               window->deleteCurrentRow();
           });
    QTest::newRow("another Store removes a user and adds the address again")
        << Change([=](Fixture &f, Store &, const QStringList &) {
               const std::unique_ptr<Store> window = other(f);
               window->finduser(l1("a@x"));
               window->deleteCurrentRow();
               window->addUser(l1("A@x"), l1("again"), l1("Ann again"));
           });
    // Ben becomes Bob, three letters each, so the length of the data gives no hint that something
    // changed.
    QTest::newRow("the sqlite3 tool renames, same length")
        << Change([](Fixture &f, Store &, const QStringList &) {
               QVERIFY(f.sql(l1("UPDATE users SET Friendlyname = ? WHERE ID = 2"), {l1("Bob")}));
           });
    // The two statements exchange the addresses of IDs 3 and 4: afterwards the address ending in
    // @x belongs to Other and the one ending in @y to Angel. For a moment both rows hold the same
    // address, which the table allows, having no unique index.
    QTest::newRow("the sqlite3 tool gives a Latin-1 address to another user")
        << Change([](Fixture &f, Store &, const QStringList &) {
               QVERIFY(f.sql(
                   l1("UPDATE users SET \"Email Address\" = ? WHERE ID = 4"), {l1("\xc0ngel@x")}));
               QVERIFY(f.sql(
                   l1("UPDATE users SET \"Email Address\" = ? WHERE ID = 3"), {l1("\xe0ngel@y")}));
           });
    // One entry of each kind: the allow entry shows in the list of its owner, ID 3, and the
    // forward entry also shows in the reverse list of Ann, ID 1.
    QTest::newRow("the sqlite3 tool adds list entries")
        << Change([](Fixture &f, Store &, const QStringList &) {
               QVERIFY(f.sql(l1("INSERT INTO contact (fid, tid, type) VALUES (3, 1, 'al')")));
               QVERIFY(f.sql(l1("INSERT INTO contact (fid, tid, type) VALUES (4, 1, 'fl')")));
           });
    // Takes Ben's forward and block entries at once, so his two lists become empty and he leaves
    // Ann's reverse list.
    QTest::newRow("the sqlite3 tool removes a list entry")
        << Change([](Fixture &f, Store &, const QStringList &) {
               QVERIFY(f.sql(l1("DELETE FROM contact WHERE fid = 2")));
           });
    QTest::newRow("a write under way is seen once committed")
        << Change([](Fixture &f, Store &s, const QStringList &before) {
               // BEGIN IMMEDIATE takes the write lock at once but still lets others read. The
               // Store must answer with the old state meanwhile, and must not leave a read open
               // afterwards, as that would keep COMMIT from getting the file to itself.
               QVERIFY(f.sql(l1("BEGIN IMMEDIATE")));
               QVERIFY(f.sql(l1("UPDATE users SET Password = ? WHERE ID = 1"), {l1("later")}));
               QCOMPARE(view(s, asked), before);
               QVERIFY(f.sql(l1("COMMIT")));
           });
    QTest::newRow("WAL mode: every change seen")
        << Change([=](Fixture &f, Store &s, const QStringList &) {
               QVERIFY(f.sql(l1("PRAGMA journal_mode = WAL")));
               other(f)->setfriendlyname(l1("a@x"), l1("Anna"));
               // The Store reads between two changes, so the second one finds it with answers
               // taken while the file was already in WAL mode.
               QCOMPARE(s.getfriendlyname(l1("a@x")), l1("Anna"));
               // Commits in WAL mode leave the main file's header as it was.
               other(f)->setfriendlyname(l1("a@x"), l1("Annie"));
               QVERIFY(f.sql(l1("UPDATE users SET Password = ? WHERE ID = 2"), {l1("wal")}));
           });
    // Leaving WAL mode needs every other connection gone from the WAL file, so the Store
    // does not read in between.
    QTest::newRow("into WAL mode and out again")
        << Change([=](Fixture &f, Store &, const QStringList &) {
               QVERIFY(f.sql(l1("PRAGMA journal_mode = WAL")));
               // The other Store is a temporary and is gone at the end of the statement, before
               // the mode is changed back.
               other(f)->setfriendlyname(l1("b@x"), l1("Benjamin"));
               QVERIFY(f.sql(l1("PRAGMA journal_mode = DELETE")));
               QCOMPARE(f.rows(l1("PRAGMA journal_mode")), QStringList {l1("delete")});
           });
    QTest::newRow("own rename") << Change([](Fixture &, Store &s, const QStringList &) {
        s.setfriendlyname(l1("B@x"), l1("Benjamin"));
    });
    QTest::newRow("own password change through the window")
        << Change([](Fixture &f, Store &s, const QStringList &) {
               s.finduser(l1("b@x"));
               s.setCurrentPassword(l1("new"));
               // Rows are counted from 0, so at(1) is Ben with ID 2. Only the last field, the
               // password, may have changed.
               QCOMPARE(f.users().at(1), l1("2|B@x|Ben|new"));
           });
    QTest::newRow("own rename through the window")
        << Change([](Fixture &f, Store &s, const QStringList &) {
               // Finds Angel, ID 3, by a spelling that differs in the last letter. The check below
               // sees that the stored address keeps its own form.
               s.finduser(l1("\xc0ngel@X"));
               s.setCurrentFriendlyname(l1("Angela"));
               QCOMPARE(f.users().at(2), l1("3|\xc0ngel@x|Angela|pg"));
           });
    QTest::newRow("own new user asked for before")
        << Change([](Fixture &, Store &s, const QStringList &) {
               s.addUser(l1("new@X"), l1("pn"), l1("Newbie"));
           });
    QTest::newRow("own removal through the window")
        << Change([](Fixture &, Store &s, const QStringList &) {
               s.finduser(l1("B@x"));
               s.deleteCurrentRow();
           });
    QTest::newRow("own list entry added") << Change([](Fixture &, Store &s, const QStringList &) {
        s.addtolist(l1("b@x"), l1("fl"), l1("\xe0ngel@y"));
    });
    QTest::newRow("own list entry removed") << Change([](Fixture &, Store &s, const QStringList &) {
        s.removefromlist(l1("a@x"), l1("fl"), l1("b@x"));
    });
}

// The Store answers for every address before the change, so anything kept from then would show
// after it: its answers must be those of a Store opened afresh.
void tst_Store::lookupsFollowTheFile()
{
    using Change = std::function<void(Fixture &, Store &, const QStringList &)>;
    QFETCH(Change, change);

    Fixture fixture;
    // Two users whose addresses begin with a Latin-1 letter and differ only at the end, and
    // entries that give Ann and Ben each something in several lists.
    QVERIFY(fixture.make(
        {
            {1, l1("a@x"), l1("Ann"), l1("pa")},
            {2, l1("B@x"), l1("Ben"), l1("pb")},
            {3, l1("\xc0ngel@x"), l1("Angel"), l1("pg")},
            {4, l1("\xe0ngel@y"), l1("Other"), l1("po")},
        },
        {{1, 2, l1("fl")}, {2, 1, l1("fl")}, {1, 2, l1("al")}, {2, 3, l1("bl")}}));
    const std::unique_ptr<Store> store = fixture.open();
    const QStringList before = view(*store, asked);
    // With nothing changed in between, asking again must give the same answers, whether they are
    // read anew or kept.
    QCOMPARE(view(*store, asked), before);

    change(fixture, *store, before);
    // A failed check inside the change returns only from that function, so the test has to look
    // for it here and stop.
    if (QTest::currentTestFailed())
        return;
    const QStringList after = view(*Store::openExisting(fixture.dir()), asked);
    // A change that did not show would let a Store with outdated answers pass the comparison
    // below, so the difference is required first.
    QVERIFY(after != before);
    QCOMPARE(view(*store, asked), after);
    // Asked once more, from what the last round kept.
    QCOMPARE(view(*store, asked), after);
}

void tst_Store::userDatabaseWindow()
{
    Fixture fixture;
    QVERIFY(fixture.make());
    const std::unique_ptr<Store> store = fixture.open();
    QVERIFY(store->userAddresses().isEmpty());

    // The order is address, password, friendly name, while the table has the name before the
    // password: the row reads "1|one@x|Newbie|tamarind".
    store->addUser(l1("one@x"), l1("tamarind"), l1("Newbie"));
    store->addUser(l1("Two@x"), l1("tamarind"), l1("Newbie"));
    store->addUser(l1("two@x"), l1("second"), l1("Newbie"));
    // The outer parentheses keep the commas inside the braces from being taken for further
    // arguments of the macro.
    QCOMPARE(store->userAddresses(), (QStringList {l1("one@x"), l1("Two@x"), l1("two@x")}));
    // Adding users does not make any of them the current row, so the calls that act on it must
    // throw until finduser has been called.
    QVERIFY(!store->hasCurrentRow());
    QVERIFY_THROWS_EXCEPTION(store::Failure, store->setCurrentPassword(l1("p")));
    QVERIFY_THROWS_EXCEPTION(store::Failure, store->deleteCurrentRow());

    // The window acts on the first of two users whose addresses are equal in lower case.
    store->finduser(l1("two@x"));
    // Row 3 is spelled exactly two@x, yet row 2, Two@x, is the one that changes, as it is stored
    // first.
    store->setCurrentPassword(l1("t"));
    store->setCurrentFriendlyname(l1("Tw"));
    QCOMPARE(fixture.users(),
        (QStringList {
            l1("1|one@x|Newbie|tamarind"), l1("2|Two@x|Tw|t"), l1("3|two@x|Newbie|second")}));

    // Remove takes the users row only; the lists that name the user keep their rows.
    store->addtolist(l1("one@x"), l1("fl"), l1("Two@x"));
    store->finduser(l1("two@x"));
    store->deleteCurrentRow();
    // After the removal there is no current row; the Store does not move on to a neighbour, where
    // a second delete would hit another user.
    QVERIFY(!store->hasCurrentRow());
    QCOMPARE(store->userAddresses(), (QStringList {l1("one@x"), l1("two@x")}));
    QCOMPARE(fixture.entries(), QStringList {l1("1|2|fl")});
    // The entry still names ID 2, which no user has now, so the list leaves it out.
    QVERIFY(store->getlist(l1("fl"), l1("one@x")).isEmpty());
    // With row 2 gone the same address finds row 3, whose password was never changed.
    QCOMPARE(store->getpassword(l1("TWO@x")), l1("second"));
}

void tst_Store::initDatabase()
{
    QTemporaryDir dir;
    Store::initDatabase(dir.path());
    // Creating the database must leave no other file beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {l1("database.mdb")});
    {
        const std::unique_ptr<Store> store = Store::opendatabase(dir.path());
        QVERIFY(!userexists(*store, l1("a@x")));
        store->addUser(l1("a@x"), l1("pa"), l1("Newbie"));
        store->addUser(l1("b@x"), l1("pb"), l1("Newbie"));
        store->addtolist(l1("a@x"), l1("fl"), l1("b@x"));
        QCOMPARE(listed(store->getlist(l1("rl"), l1("b@x"))), QStringList {l1("a@x=Newbie")});
    }

    const QString path = QDir(dir.path()).filePath(l1("database.mdb"));
    const QByteArray before = contents(path);
    // Written as try and catch, not with the throwing macro, because the message is checked too:
    // it has to name the file and say why.
    try {
        Store::initDatabase(dir.path());
        QFAIL("a second initDatabase succeeded");
    } catch (const store::StartupError &error) {
        const QString message = QString::fromStdString(error.what());
        QVERIFY2(message.contains(QDir::toNativeSeparators(path)), error.what());
        QVERIFY2(message.contains(l1("already exists")), error.what());
    }
    // Refusing is not enough: the existing file must be the same byte for byte.
    QCOMPARE(contents(path), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {l1("database.mdb")});
}

void tst_Store::startupCompactsAndKeepsEverything()
{
    Fixture fixture;
    QVERIFY(fixture.make(people, {{1, 2, l1("fl")}, {2, 1, l1("al")}}));
    const QString padding(4000, u'x');
    // 300 users with two texts of 4000 characters each make about 2.4 million characters. Deleting
    // them frees pages inside the file but does not shorten it, so there is something for start-up
    // to win back.
    for (int i = 100; i < 400; ++i)
        QVERIFY(fixture.addUser({i, l1("gone@x"), padding, padding}));
    QVERIFY(fixture.sql(l1("DELETE FROM users WHERE ID >= 100")));
    const QStringList users = fixture.users();
    const QStringList entries = fixture.entries();
    // Measured after the deletion, so any shrinking comes from start-up.
    const qint64 size = QFileInfo(fixture.path()).size();

    const std::unique_ptr<Store> store = fixture.open();
    QVERIFY(QFileInfo(fixture.path()).size() < size / 2);
    // The second file used for compacting must be gone while the Store is already open.
    QCOMPARE(QDir(fixture.dir()).entryList(QDir::Files), QStringList {l1("database.mdb")});
    // This is the fixture's first use of its connection since open() closed it, so the rows come
    // from the new file.
    QCOMPARE(fixture.users(), users);
    QCOMPARE(fixture.entries(), entries);
    QCOMPARE(listed(store->getlist(l1("fl"), l1("a@x"))), QStringList {l1("B@x=Ben")});
}

// `file` is the file the message must name and `cause` a part of its text. A leftover second file
// is named itself; the other failures name database.mdb.
void tst_Store::startupFails_data()
{
    using Setup = std::function<void(Fixture &)>;
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("cause");

    const QString database = l1("database.mdb");
    QTest::newRow("database.mdb missing")
        << Setup([](Fixture &) {}) << database << l1("no such file");
    QTest::newRow("database2.mdb left over") << Setup([](Fixture &f) {
        QVERIFY(f.make(people));
        QFile leftover(QDir(f.dir()).filePath(l1("database2.mdb")));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write("half a copy");
    }) << l1("database2.mdb") << l1("already exists");
    // The mere existence of the file counts, not its contents.
    QTest::newRow("empty database2.mdb left over") << Setup([](Fixture &f) {
        QVERIFY(f.make(people));
        QFile leftover(QDir(f.dir()).filePath(l1("database2.mdb")));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
    }) << l1("database2.mdb") << l1("already exists");
    QTest::newRow("no users table") << Setup([](Fixture &f) {
        QVERIFY(f.sql(l1("CREATE TABLE contact (fid INTEGER, tid INTEGER, type TEXT)")));
    }) << database << l1("no users table");
    // SQLite takes a file of zero bytes for a database without tables, so the cause is the missing
    // table and not a bad format.
    QTest::newRow("empty file") << Setup([](Fixture &f) {
        QFile empty(f.path());
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }) << database << l1("no users table");
    QTest::newRow("users without a Password column") << Setup([](Fixture &f) {
        QVERIFY(f.sql(l1("CREATE TABLE users (ID INTEGER PRIMARY KEY, \"Email Address\" TEXT, "
                         "Friendlyname TEXT)")));
        QVERIFY(f.sql(l1("CREATE TABLE contact (fid INTEGER, tid INTEGER, type TEXT)")));
    }) << database << l1("Password");
    // Unlike an empty file, these bytes do not begin with SQLite's header, so it refuses to take
    // the file for a database.
    QTest::newRow("corrupt file") << Setup([](Fixture &f) {
        QFile garbage(f.path());
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(8192, '\x5a'));
    }) << database << l1("not a database");
    QTest::newRow("file locked by another connection") << Setup([](Fixture &f) {
        QVERIFY(f.make(people));
        // The transaction stays open on the fixture's connection through the whole test and shuts
        // out readers as well as writers.
        QVERIFY(f.sql(l1("BEGIN EXCLUSIVE")));
    }) << database << l1("locked");
}

void tst_Store::startupFails()
{
    using Setup = std::function<void(Fixture &)>;
    QFETCH(Setup, setup);
    QFETCH(QString, file);
    QFETCH(QString, cause);

    Fixture fixture;
    setup(fixture);
    if (QTest::currentTestFailed())
        return;
    const QDir dir(fixture.dir());
    // Names and contents are noted before the attempt. contents() returns its own text for a
    // missing file, so a second file created and left behind would show as well.
    const QStringList files = dir.entryList(QDir::Files);
    const QByteArray database = contents(fixture.path());
    const QByteArray compacted = contents(dir.filePath(l1("database2.mdb")));

    try {
        // Called directly and not through fixture.open(), which would close the fixture's
        // connection and with it end the lock of the last row.
        Store::opendatabase(fixture.dir());
        QFAIL("start-up succeeded");
    } catch (const store::StartupError &error) {
        const QString message = QString::fromStdString(error.what());
        QVERIFY2(message.contains(QDir::toNativeSeparators(dir.filePath(file))), error.what());
        QVERIFY2(message.contains(cause), error.what());
        // The message must fit on one line, whatever text SQLite adds to it.
        QVERIFY2(!message.contains(u'\n'), error.what());
    }
    QCOMPARE(contents(fixture.path()), database);
    QCOMPARE(contents(dir.filePath(l1("database2.mdb"))), compacted);
    QCOMPARE(dir.entryList(QDir::Files), files);
}

void tst_Store::copyCutShortLeavesTheFile_data()
{
    // How far the disk lets the copy go, as a file size limit.
    QTest::addColumn<qint64>("room");
    QTest::addColumn<QString>("cause");
    // The number in the message is the count of bytes that got through, equal to the limit: 300 *
    // 1024 is 307200 and 1536 * 1024 is 1572864. The last row stops one byte short of the 3145728
    // that the copy needs.
    QTest::newRow("nothing written") << qint64(0) << l1("cut short at 0 of");
    QTest::newRow("within the first chunk") << qint64(300 * 1024) << l1("cut short at 307200 of");
    QTest::newRow("after a whole chunk") << qint64(1536 * 1024) << l1("cut short at 1572864 of");
    QTest::newRow("all but the last byte")
        << qint64(3 * 1024 * 1024 - 1) << l1("cut short at 3145727 of");
}

// A disk that fills during the copy back must leave database.mdb as it was.
void tst_Store::copyCutShortLeavesTheFile()
{
    QFETCH(qint64, room);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    const QString source = dir.filePath(l1("database2.mdb"));
    const QString target = dir.filePath(l1("database.mdb"));
    // Three mebibytes, where byte i is i * 7 modulo 256: 0, 7, 14 and so on. Neighbouring bytes
    // differ, so a lost or shifted byte shows in the final comparison.
    QByteArray compacted(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < compacted.size(); ++i)
        compacted[i] = char(i * 7);
    for (const auto &[path, data] : {std::pair {source, compacted}, {target, "the old file"_ba}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(data), data.size());
    }

    {
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        // Only the soft limit is lowered. The hard one stays, so the process may raise the soft
        // limit again without special rights.
        limited.rlim_cur = rlim_t(room);
        // The limit holds for the whole process, test log included. The guard lifts it when the
        // block is left in any way, also by a check that fails and returns.
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, SIG_DFL);
        });
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error, as on a full disk. This has to come before the limit
        // is set.
        std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        try {
            store::sqlite::replaceWithCopy(source, target);
            QFAIL("a copy cut short replaced the file");
        } catch (const store::StartupError &error) {
            const QString message = QString::fromStdString(error.what());
            // The message names the file that could not be replaced, not the one copied from.
            QVERIFY2(message.contains(QDir::toNativeSeparators(target)), error.what());
            QVERIFY2(message.contains(cause), error.what());
        }
    }

    QCOMPARE(contents(target), "the old file"_ba);
    // The compacted source is still there and no partial copy lies beside the two files, so the
    // call can be repeated, as happens next.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
        (QStringList {l1("database.mdb"), l1("database2.mdb")}));
    // With room, the same copy goes through whole.
    store::sqlite::replaceWithCopy(source, target);
    QCOMPARE(contents(target), compacted);
}

void tst_Store::oneServerHoldsTheFolder()
{
    QTemporaryDir dir;
    // The hold lasts as long as the returned object, so it is kept in a variable until the end of
    // the test.
    const std::unique_ptr<QLockFile> first = Store::holdFolder(dir.path());
    QVERIFY(first && first->isLocked());
    try {
        Store::holdFolder(dir.path());
        QFAIL("a second server held the folder");
    } catch (const store::StartupError &error) {
        const QString message = QString::fromStdString(error.what());
        QVERIFY2(message.contains(QDir::toNativeSeparators(dir.filePath(l1("database.mdb")))),
            error.what());
        // The message tells who holds the folder. Both attempts come from this one process, so its
        // own ID is expected, and a second hold is refused even within a process.
        QVERIFY2(message.contains(l1("process %1").arg(QCoreApplication::applicationPid())),
            error.what());
    }
    // Another folder is another hold.
    QTemporaryDir other;
    // This hold is given up at once, as the returned object is a temporary; only that it could be
    // had is checked.
    QVERIFY(Store::holdFolder(other.path()));

    // A server killed between making the lock file and writing itself into it leaves an empty
    // file, which holds nothing: the next server takes the folder.
    QTemporaryDir killed;
    QFile empty(QDir(killed.path()).filePath(l1("database.mdb.lock")));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    // The leftover lock file must be taken over without anyone deleting it first.
    const std::unique_ptr<QLockFile> taken = Store::holdFolder(killed.path());
    QVERIFY(taken && taken->isLocked());
}

// Starts the tests with a QCoreApplication, as nothing here needs a display. The moc file is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Store)
#include "tst_store.moc"
