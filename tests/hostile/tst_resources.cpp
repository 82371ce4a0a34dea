// Resources a client or an operator could make the server spend without bound: rows stored
// again and again, names that every list line and presence notice carries.

#include "hostile.h"
#include "store/fields.h"

using namespace Qt::StringLiterals;
using namespace hostile;

namespace {

const QStringList storedUsers = {u"alice@x.org|a|Alice"_s, u"bob@x.org|b|Bob"_s};

// One character longer than a friendly name may be.
const QString tooLong(store::MaxFriendlyname + 1, u'n');

} // namespace

class tst_Resources : public QObject
{
    Q_OBJECT
private slots:
    void resources_data();
    void resources();
};

void tst_Resources::resources_data()
{
    QTest::addColumn<Reproduction>("reproduce");

    QTest::newRow("ADD of an entry already listed stores no second row") << Reproduction([] {
        TestServer ts(users);
        auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
        for (const QString &trid : {u"1"_s, u"2"_s}) {
            alice->send(u"ADD "_s + trid + u" FL bob@x.org"_s);
            QCOMPARE(
                lineStarting(*alice, u"ADD "_s + trid), u"ADD %1 FL 1 bob@x.org Bob"_s.arg(trid));
        }
        QCOMPARE(Observer(ts.dir()).contacts(),
            (QStringList {u"alice@x.org>bob@x.org:FL"_s, u"bob@x.org>alice@x.org:al"_s}));
    });
    QTest::newRow("ADD with the list code in other letter case stores no second row")
        << Reproduction([] {
               TestServer ts(users, {{u"alice@x.org"_s, u"bob@x.org"_s, u"bl"_s}});
               auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
               alice->send(u"ADD 1 BL BOB@x.org"_s);
               QCOMPARE(lineStarting(*alice, u"ADD 1"_s), u"ADD 1 BL 1 BOB@x.org Bob"_s);
               QCOMPARE(Observer(ts.dir()).contacts(), QStringList {u"alice@x.org>bob@x.org:bl"_s});
           });
    QTest::newRow("REA with a name longer than clients allow is refused with 209")
        << Reproduction([] {
               TestServer ts(users, {{u"bob@x.org"_s, u"alice@x.org"_s, u"fl"_s}});
               auto bob = ts.login(u"bob@x.org"_s, u"b"_s);
               auto alice = ts.login(u"alice@x.org"_s, u"a"_s);
               alice->send(u"CHG 1 NLN"_s);
               QCOMPARE(alice->expectLine(), u"CHG 1 NLN"_s);
               alice->send(u"REA 2 alice@x.org "_s + tooLong);
               QCOMPARE(alice->expectLine(), u"209 2"_s);
               QVERIFY(bob->expectSilence(100)); // no rename announced
               QCOMPARE(Observer(ts.dir()).users(), storedUsers);
           });
    QTest::newRow("--set-friendlyname longer than clients allow is refused") << Reproduction([] {
        refusedCommand({u"--set-friendlyname"_s, u"alice@x.org"_s, tooLong});
    });
    QTest::newRow("the window refuses a screenname longer than clients allow") << Reproduction([] {
        Window w;
        w.type(w.window->scname, tooLong);
        w.refused(storedUsers);
    });
}

void tst_Resources::resources()
{
    QFETCH(Reproduction, reproduce);
    reproduce();
}

QTEST_MAIN(tst_Resources)
#include "tst_resources.moc"
