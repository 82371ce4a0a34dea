// The user-database window, driven as the operator drives it (clicks and keystrokes) beside a
// notification server that serves clients over the same store.

#include "admin/admin.h"
#include "testserver.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Tests refer to these users by position, so their order here is the stored order that rows() and
// the list are checked against: 0 is alice, 1 is Bob, 2 is carol. Bob's capitals are deliberate
// test data: a lookup that loses or mishandles letter case fails on row 1. The passwords and names
// are repeated as literals in the tests, so a change here needs the same change there.
const QList<FixtureUser> users = {
    {u"alice@example.com"_s, u"apple"_s, u"Alice"_s},
    {u"Bob@Example.com"_s, u"banana"_s, u"Bob"_s},
    {u"carol@example.com"_s, u"cherry"_s, u"Carol"_s},
};

// Bob is on one side or the other of each of these rows, so a removal that also cleaned up list
// entries would change the count that removeLeavesContactRows checks.
const QList<FixtureContact> contacts = {
    {u"alice@example.com"_s, u"Bob@Example.com"_s, u"fl"_s},
    {u"Bob@Example.com"_s, u"alice@example.com"_s, u"al"_s},
    {u"carol@example.com"_s, u"Bob@Example.com"_s, u"fl"_s},
};

// A users row as stored.
struct Row
{
    QString address;
    QString password;
    QString friendlyname;
    // Compares member by member, and QString equality respects letter case, so an address stored
    // in another case than it was typed counts as a difference.
    bool operator==(const Row &) const = default;
};

// QCOMPARE finds this overload through the type's namespace and prints its text when rows differ.
// The returned buffer is allocated by QTest::toString and released by the test library, so it must
// not point to a local or a literal.
char *toString(const Row &row)
{
    return QTest::toString(u"(%1, %2, %3)"_s.arg(row.address, row.password, row.friendlyname));
}

// The window over a running server, and a connection of its own to read and tamper with the
// file behind the store's back, as the sqlite3 tool or an operator command would.
class Fixture
{
public:
    // The settings are changed before the window is built on them. The observer connection carries
    // the temporary folder in its name, so it cannot clash with another fixture's connection or
    // with the default one.
    Fixture()
        : ts(users, contacts)
    {
        ts.settings.defaultpassword = u"plum"_s; // not the default: the setting must be used
        m_connection = u"observer-"_s + ts.dir();
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_connection);
        db.setDatabaseName(ts.dir() + u"/database.mdb"_s);
        db.open();
        window = std::make_unique<admin::admin>(*ts.store, ts.settings);
        window->showWindow();
    }
    // The window goes first, while the store and settings it was built on still exist. The
    // connection is then closed through a temporary object that is gone by the next statement:
    // removeDatabase() needs every QSqlDatabase and QSqlQuery on that connection to be destroyed,
    // which is why the helpers below keep theirs as locals. The false stops database() from
    // reopening a closed connection.
    ~Fixture()
    {
        window.reset();
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }

    // The window's writes are made by the store's thread: what it started is finished first.
    void settle()
    {
        // Waiting this way keeps the event loop running, so answers from the store's thread can
        // reach the window. A timeout after 5000 ms marks the test as failed, but QVERIFY returns
        // just from settle(), so the calling helper still goes on.
        QVERIFY(QTest::qWaitFor([this] { return ts.store->pending() == 0; }, 5000));
    }

    // Reads the whole table on the observer connection after pending writes are done, so the
    // result is what the file holds and not what the window believes. A failed query yields an
    // empty list, which no expected table here equals.
    QList<Row> rows()
    {
        settle();
        QList<Row> all;
        QSqlQuery q(QSqlDatabase::database(m_connection));
        // Ordering by rowid gives stored order, so index n matches entry n of the users fixture
        // until a row is removed.
        q.exec(u"SELECT \"Email Address\", Password, Friendlyname FROM users ORDER BY rowid"_s);
        while (q.next())
            all.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
        return all;
    }
    // Reads the table again on each call. QList::value() gives an empty Row for an index past the
    // end, so a missing user shows up as a failed comparison and not as an out-of-range access.
    Row row(int index) { return rows().value(index); }

    // Runs a statement behind the store's back and, unlike the reading helpers, does not wait for
    // pending writes first. The driver's error is logged and false returned, so callers wrap the
    // call in QVERIFY; otherwise a tamper that failed would let the test pass for the wrong
    // reason.
    bool sql(const QString &statement)
    {
        QSqlQuery q(QSqlDatabase::database(m_connection));
        if (!q.exec(statement)) {
            qWarning() << q.lastError().text();
            return false;
        }
        return true;
    }

    // The -1 for a failed query can be no real count, so it is told apart from an empty table.
    int contactRows()
    {
        settle();
        QSqlQuery q(QSqlDatabase::database(m_connection));
        q.exec(u"SELECT count(*) FROM contact"_s);
        return q.next() ? q.value(0).toInt() : -1;
    }

    // Gives the addresses in the order the operator sees them. It settles first, because a change
    // to the list may follow from a write still in progress.
    QStringList listed()
    {
        settle();
        QStringList addresses;
        for (int i = 0; i < window->List1->count(); ++i)
            addresses.append(window->List1->item(i)->text());
        return addresses;
    }

    // A click on the row of List1, as the operator makes it.
    void select(int row)
    {
        QListWidget *list = window->List1;
        // The click goes to the viewport because that is the widget of an item view that receives
        // mouse events, and visualItemRect() is in its coordinates. The row must exist, as item()
        // returns null past the end. Tests read both boxes straight after this call, so they rely
        // on the selection filling them before the click returns.
        QTest::mouseClick(
            list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    }

    // Settles first, so that a selection made or dropped once a write is done has already
    // happened.
    bool nothingSelected()
    {
        settle();
        return window->List1->selectedItems().isEmpty();
    }

    // Add, answered (or cancelled) once the prompt is open.
    void add(const QString &answer, bool accept = true)
    {
        // The click has to return with the prompt still open, or the lines below could not answer
        // it. QVERIFY then stops the helper before a null prompt is used; as in settle(), the
        // calling test goes on.
        QTest::mouseClick(window->Command1, Qt::LeftButton);
        QInputDialog *prompt = window->addPrompt();
        QVERIFY(prompt);
        prompt->setTextValue(answer);
        accept ? prompt->accept() : prompt->reject();
    }

    // Declared before the window so that it is built first and destroyed last: the window works on
    // this server's store and settings.
    TestServer ts;
    std::unique_ptr<admin::admin> window;

private:
    QString m_connection;
};

} // namespace

// Each test function, and each of its data rows, builds a Fixture of its own, so no change to the
// database carries over to the next one. The usual path is a click or keystroke on the window,
// then rows() to see what reached the file, then the list and boxes to see what the operator is
// shown.
class tst_Admin : public QObject
{
    Q_OBJECT
private slots:
    void opensWithUsersInStoredOrder();
    void selectingFillsBothBoxes();
    void typingWritesEachPartialText_data();
    void typingWritesEachPartialText();
    void clearingKeepsLastNonEmptyText();
    void loginBetweenSelectionAndTypingDoesNotRedirectTheWrite();
    void add_data();
    void add();
    void addOfExistingAddressIsRefused();
    void removeLeavesContactRows();
    void nothingSelectedChangesNothing_data();
    void nothingSelectedChangesNothing();
    void refusedWriteIsReportedAndNothingWritten_data();
    void refusedWriteIsReportedAndNothingWritten();
    void reopeningLoadsAfresh();
    void textThatCannotBeStoredIsToldWhenDone_data();
    void textThatCannotBeStoredIsToldWhenDone();
};

void tst_Admin::opensWithUsersInStoredOrder()
{
    Fixture f;
    // The window must be on screen before its geometry is read below: frameGeometry() counts the
    // window frame, which is known once the window system has shown it.
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QCOMPARE(f.window->windowTitle(), u"User Database"_s);
    QCOMPARE(f.window->frameGeometry().size(), QSize(312, 206));
    QCOMPARE(f.listed(),
        (QStringList {u"alice@example.com"_s, u"Bob@Example.com"_s, u"carol@example.com"_s}));
    QVERIFY(f.nothingSelected());
    QCOMPARE(f.window->pw->text(), QString());
    QCOMPARE(f.window->scname->text(), QString());
}

void tst_Admin::selectingFillsBothBoxes()
{
    Fixture f;
    // The stored address has capitals: the record is still found.
    f.select(1);
    QCOMPARE(f.window->pw->text(), u"banana"_s);
    // The echo mode changes what is drawn and not what text() returns, which is why the line above
    // can compare the real password.
    QCOMPARE(f.window->pw->echoMode(), QLineEdit::Password);
    QCOMPARE(f.window->scname->text(), u"Bob"_s);
    // Filling the boxes wrote nothing back.
    QCOMPARE(f.rows(),
        (QList<Row> {{users[0].address, u"apple"_s, u"Alice"_s},
            {users[1].address, u"banana"_s, u"Bob"_s},
            {users[2].address, u"cherry"_s, u"Carol"_s}}));
}

// The column number tells the test which field of the stored row should follow the box, so a box
// wired to the wrong field fails.
void tst_Admin::typingWritesEachPartialText_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("column"); // 1 Password, 2 Friendlyname

    QTest::newRow("password") << u"pw"_s << 1;
    QTest::newRow("screenname") << u"scname"_s << 2;
}

void tst_Admin::typingWritesEachPartialText()
{
    QFETCH(QString, box);
    QFETCH(int, column);
    Fixture f;
    QLineEdit *edit = box == "pw"_L1 ? f.window->pw : f.window->scname;
    // Reads carol's row afresh at each call, so each comparison below sees the effect of the
    // keystroke just before it.
    auto stored = [&f, column] {
        const Row row = f.row(2);
        return column == 1 ? row.password : row.friendlyname;
    };
    f.select(2);
    // Selecting everything makes one Backspace clear the box, with no shorter text in between that
    // would be written. The stored value is therefore still the original; then x gives "x" and y
    // gives "xy", which shows that each keystroke is a write of its own.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace); // empty: nothing written
    QCOMPARE(stored(), column == 1 ? u"cherry"_s : u"Carol"_s);
    QTest::keyClick(edit, 'x');
    QCOMPARE(stored(), u"x"_s);
    QTest::keyClick(edit, 'y');
    QCOMPARE(stored(), u"xy"_s);
    // A neighbouring row is checked as well, since an update without a proper condition would
    // satisfy the checks on row 2.
    QCOMPARE(f.row(0), (Row {users[0].address, u"apple"_s, u"Alice"_s}));
}

void tst_Admin::clearingKeepsLastNonEmptyText()
{
    Fixture f;
    f.select(0);
    // The box goes through "appl", "app", "ap", "a" and then nothing. The first four are written
    // one after another and the empty text is not, which leaves "a" in the file.
    for (int i = 0; i < 5; ++i) // "apple" to nothing
        QTest::keyClick(f.window->pw, Qt::Key_Backspace);
    QCOMPARE(f.window->pw->text(), QString());
    QCOMPARE(f.row(0).password, u"a"_s);
}

void tst_Admin::loginBetweenSelectionAndTypingDoesNotRedirectTheWrite()
{
    Fixture f;
    f.select(2);
    // The login's lookup moves userscursor to alice.
    auto client = f.ts.login(u"alice@example.com"_s, u"apple"_s);
    // Makes sure the login really succeeded; a refused one might not have moved the cursor, and
    // the test would prove nothing.
    QCOMPARE(f.ts.server->slot(f.ts.slotOf(*client)).Tag, u"alice@example.com"_s);
    // The text lands after what selection put in the box, as QLineEdit leaves its cursor at the
    // end of text that was set: "cherry" becomes "cherry!". Had the write followed the shared
    // cursor, alice's row would have changed instead.
    QTest::keyClicks(f.window->pw, u"!"_s);
    QTest::keyClicks(f.window->scname, u"!"_s);
    QCOMPARE(f.row(2), (Row {users[2].address, u"cherry!"_s, u"Carol!"_s}));
    QCOMPARE(f.row(0), (Row {users[0].address, u"apple"_s, u"Alice"_s}));
}

void tst_Admin::add_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("added");

    // The capitals check that the address is stored and listed exactly as typed. The three rows
    // after it reach the same outcome, nobody added, by different ways: a cancelled prompt with a
    // good address, an accepted empty one, and an accepted one of blanks.
    QTest::newRow("new address added as typed") << u"Dave@Example.com"_s << true << true;
    QTest::newRow("cancel adds nobody") << u"dave@example.com"_s << false << false;
    QTest::newRow("empty answer adds nobody") << QString() << true << false;
    QTest::newRow("blank answer adds nobody") << u"  "_s << true << false;
}

void tst_Admin::add()
{
    QFETCH(QString, answer);
    QFETCH(bool, accept);
    QFETCH(bool, added);
    Fixture f;
    // Selecting Bob first gives the refused cases something to preserve: his row must stay
    // selected and his data in the boxes.
    f.select(1);

    // The steps of Fixture::add() are spelled out here because the checks and the login have to
    // happen between opening the prompt and answering it.
    QTest::mouseClick(f.window->Command1, Qt::LeftButton);
    QInputDialog *prompt = f.window->addPrompt();
    QVERIFY(prompt && prompt->isVisible());
    QCOMPARE(prompt->windowTitle(), f.ts.settings.displayName);
    QCOMPARE(prompt->labelText(), u"What is their screenname? ie email address"_s);
    QCOMPARE(prompt->textValue(), QString());
    // The servers serve while the operator thinks.
    auto client = f.ts.login(u"carol@example.com"_s, u"cherry"_s);
    QCOMPARE(f.ts.server->slot(f.ts.slotOf(*client)).Tag, u"carol@example.com"_s);
    QCOMPARE(f.rows().size(), 3); // nothing before the answer
    prompt->setTextValue(answer);
    accept ? prompt->accept() : prompt->reject();

    if (added) {
        QCOMPARE(f.rows().size(), 4);
        // The password comes from the setting the fixture changed and the name is the fixed one
        // for new users. Index 3 shows that the row was appended after the three fixture users.
        QCOMPARE(f.row(3), (Row {answer, u"plum"_s, u"Newbie"_s}));
        QCOMPARE(f.listed().last(), answer);
        // The new user is selected, and the boxes show whom they now edit.
        QTRY_COMPARE(f.window->List1->selectedItems().value(0)->text(), answer);
        QCOMPARE(f.window->pw->text(), u"plum"_s);
        QCOMPARE(f.window->scname->text(), u"Newbie"_s);
    } else {
        QCOMPARE(f.rows().size(), 3);
        QCOMPARE(f.listed().size(), 3);
        QVERIFY(!f.nothingSelected());
        // The boxes still show the user selected before.
        QCOMPARE(f.window->pw->text(), u"banana"_s);
        QCOMPARE(f.window->scname->text(), u"Bob"_s);
    }
}

void tst_Admin::addOfExistingAddressIsRefused()
{
    Fixture f;
    // Kept so that the whole table can be compared afterwards; a count alone would miss a refused
    // add that altered alice's row.
    const QList<Row> before = f.rows();
    f.add(u"ALICE@example.com"_s);
    // The refusal arrives after the click has returned, so the test polls for the notice before it
    // reads the text. That text gives both spellings, the typed one and the stored one, as they
    // differ in letter case.
    QTRY_VERIFY(f.window->notice());
    QCOMPARE(f.window->notice()->text(),
        u"ALICE@example.com was not added: it is a user already (as alice@example.com)."_s);
    QCOMPARE(f.listed(),
        (QStringList {u"alice@example.com"_s, u"Bob@Example.com"_s, u"carol@example.com"_s}));
    QCOMPARE(f.rows(), before);
}

void tst_Admin::removeLeavesContactRows()
{
    Fixture f;
    auto bobClient = f.ts.login(u"Bob@Example.com"_s, u"banana"_s);
    const int bobSlot = f.ts.slotOf(*bobClient);
    f.select(1);
    QTest::mouseClick(f.window->Command2, Qt::LeftButton);

    QCOMPARE(f.listed(), (QStringList {u"alice@example.com"_s, u"carol@example.com"_s}));
    QVERIFY(f.nothingSelected());
    QCOMPARE(f.rows().size(), 2);
    // Every contact row of the fixture involves Bob, so the unchanged count shows that removing a
    // user leaves both his own list and his place in the lists of others.
    QCOMPARE(f.contactRows(), contacts.size());
    // Bob stays connected, but cannot log in again.
    QVERIFY(bobClient->isConnected());
    QCOMPARE(f.ts.server->slot(bobSlot).Tag, u"Bob@Example.com"_s);
    // login() hands back a client even when the server turns the user away, so the outcome is read
    // from the slot's Tag, which holds the address after a successful login.
    auto again = f.ts.login(u"Bob@Example.com"_s, u"banana"_s);
    QVERIFY(f.ts.server->slot(f.ts.slotOf(*again)).Tag != u"Bob@Example.com"_s);
}

void tst_Admin::nothingSelectedChangesNothing_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("action");

    QTest::newRow("remove just after opening") << u"open"_s << u"remove"_s;
    QTest::newRow("password typed just after opening") << u"open"_s << u"pw"_s;
    // The refused add starts from a freshly opened window, so there was no selection before it and
    // the refusal must not create one.
    QTest::newRow("screenname typed after a refused add") << u"add"_s << u"scname"_s;
    QTest::newRow("password typed after remove dropped the selection") << u"remove"_s << u"pw"_s;
}

void tst_Admin::nothingSelectedChangesNothing()
{
    QFETCH(QString, before);
    QFETCH(QString, action);
    Fixture f;
    if (before == "add"_L1) {
        f.add(u"Bob@example.com"_s);
        // The refusal has to be complete before the next action; a notice that appeared later
        // would leave this case testing an add still under way.
        QTRY_VERIFY(f.window->notice());
    } else if (before == "remove"_L1) {
        f.select(2);
        QTest::mouseClick(f.window->Command2, Qt::LeftButton);
    }
    // Confirms the starting point, so that unchanged rows below mean the action was ignored for
    // want of a selection.
    QVERIFY(f.nothingSelected());
    const QList<Row> rows = f.rows();

    if (action == "remove"_L1) {
        QTest::mouseClick(f.window->Command2, Qt::LeftButton);
    } else {
        QLineEdit *edit = action == "pw"_L1 ? f.window->pw : f.window->scname;
        edit->setFocus();
        QTest::keyClicks(edit, u"zz"_s);
    }
    QCOMPARE(f.rows(), rows);
}

void tst_Admin::refusedWriteIsReportedAndNothingWritten_data()
{
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<QString>("action");

    // RAISE(ABORT) makes SQLite fail the statement and undo what it did, so the store gets a
    // genuine database error while the table stays as it was.
    const QString refuseUpdates = u"CREATE TRIGGER refuse BEFORE UPDATE ON users "
                                  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"_s;
    QTest::newRow("password refused") << refuseUpdates << u"pw"_s;
    QTest::newRow("screenname refused") << refuseUpdates << u"scname"_s;
    QTest::newRow("remove refused") << u"CREATE TRIGGER refuse BEFORE DELETE ON users "
                                       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"_s
                                    << u"remove"_s;
    QTest::newRow("add refused") << u"CREATE TRIGGER refuse BEFORE INSERT ON users "
                                    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"_s
                                 << u"add"_s;
    // No error comes from the database here: the update simply matches no row. It must be reported
    // all the same, and it is the one case that leaves two rows.
    QTest::newRow("user removed by another tool meanwhile")
        << u"DELETE FROM users WHERE Password = 'cherry'"_s << u"pw"_s;
}

void tst_Admin::refusedWriteIsReportedAndNothingWritten()
{
    QFETCH(QString, tamper);
    QFETCH(QString, action);
    Fixture f;
    f.select(2);
    // Tampering follows the selection so that the window already holds carol when her row is
    // blocked or deleted. The rows are read after it, which makes the table as tampered with, two
    // users in the deletion case, the state the failed action must preserve.
    QVERIFY(f.sql(tamper));
    const QList<Row> rows = f.rows();

    if (action == "remove"_L1)
        QTest::mouseClick(f.window->Command2, Qt::LeftButton);
    else if (action == "add"_L1)
        f.add(u"dave@example.com"_s);
    else
        QTest::keyClicks(action == "pw"_L1 ? f.window->pw : f.window->scname, u"z"_s);

    QCOMPARE(f.rows(), rows);
    f.settle();
    QMessageBox *notice = f.window->notice();
    QVERIFY(notice && notice->isVisible());
    QVERIFY2(notice->text().contains(
                 action == "add"_L1 ? u"dave@example.com"_s : u"carol@example.com"_s),
        qPrintable(notice->text()));
    // The window lists only users that are there.
    if (rows.size() == 2)
        QCOMPARE(f.listed(), (QStringList {u"alice@example.com"_s, u"Bob@Example.com"_s}));
}

void tst_Admin::reopeningLoadsAfresh()
{
    Fixture f;
    f.select(0);
    f.window->close();
    QVERIFY(f.sql(u"INSERT INTO users (\"Email Address\", Password, Friendlyname) "
                  "VALUES ('erin@example.com', 'elder', 'Erin')"_s));
    // The same window object is shown again, so the fourth user and the empty boxes prove that
    // showing it reloads the list and drops alice's selection and her data.
    f.window->showWindow();
    QCOMPARE(f.listed().size(), 4);
    QCOMPARE(f.listed().last(), u"erin@example.com"_s);
    QVERIFY(f.nothingSelected());
    QCOMPARE(f.window->pw->text(), QString());
    QCOMPARE(f.window->scname->text(), QString());
}

// A space typed mid-name: no message box takes the rest of the typing; the box says why in its
// tooltip, the last text that could be stored is, and the operator is told once done.
void tst_Admin::textThatCannotBeStoredIsToldWhenDone_data()
{
    QTest::addColumn<QString>("typed");  // after what the box holds
    QTest::addColumn<QString>("shown");  // what the box then holds
    QTest::addColumn<QString>("stored"); // the friendly name stored
    QTest::addColumn<bool>("told");      // a message box once done
    QTest::newRow("a space mid-word") << u" B"_s << u"Alice B"_s << u"Alice"_s << true;
    // Typing leads from "Alice" to "Alice " and "Alice B", two Backspaces lead back to "Alice",
    // and the rest builds "Alice%20B". The final text can be stored, so nothing is left to report.
    QTest::newRow("a space, then taken back")
        << u" B\b\b%20B"_s << u"Alice%20B"_s << u"Alice%20B"_s << false;
}

void tst_Admin::textThatCannotBeStoredIsToldWhenDone()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, stored);
    QFETCH(bool, told);
    Fixture f;
    f.select(0);
    for (const QChar c : typed) {
        if (c == u'\b')
            QTest::keyClick(f.window->scname, Qt::Key_Backspace);
        else
            QTest::keyClicks(f.window->scname, QString(c));
        QVERIFY(!f.window->notice()); // nothing mid-word
    }
    QCOMPARE(f.window->scname->text(), shown); // nothing typed was lost
    // The tooltip must be set exactly when the text now in the box is one that could not be
    // stored; in the second case it has to be cleared again after the space is taken back.
    QCOMPARE(f.window->scname->toolTip().isEmpty(), !told);
    QCOMPARE(f.row(0).friendlyname, stored);
    // Return is what marks the editing as done, and the message box for a text that was not stored
    // may appear from here on.
    QTest::keyClick(f.window->scname, Qt::Key_Return);
    if (told) {
        QTRY_VERIFY(f.window->notice() && f.window->notice()->isVisible());
        QVERIFY2(f.window->notice()->text().contains(u"cannot hold spaces"_s),
                 qPrintable(f.window->notice()->text()));
    } else {
        QVERIFY(!f.window->notice());
    }
    QCOMPARE(f.row(0).friendlyname, stored);
}

// Supplies main() with the application object and event loop that the widgets need. The include
// after it is required because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(tst_Admin)
#include "tst_admin.moc"
