// Text from the wire reaching the store: addresses, friendly names and list codes of any
// bytes, through every store call a handler makes.
//
// Input: operations, each an opcode byte and then up to three fields, each a length byte and
// that many bytes (Latin-1, as the server reads them).

#include "store/sqlite/database.h"
#include "harness.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The store, over a database that each input finds as the fixture made it: what one input adds
// (list entries, names) must neither change what the next does nor, piling up, slow the target
// down. The tables are put back from a copy of the fixture through a connection of the
// harness's own, as another process would write the file.
store::sqlite::Database &freshStore(bool written)
{
    static QTemporaryDir dir;
    static std::unique_ptr<store::sqlite::Database> store = [] {
        fuzz::application();
        makeDatabase(dir.path(),
                     { { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
                       { u"Bob@X.org"_s, u"b"_s, u"Bob"_s },
                       { u"\u00c9lodie@x.org"_s, u"e"_s, u"\u00c9lodie"_s } },
                     { { u"alice@x.org"_s, u"Bob@X.org"_s, u"fl"_s } });
        const QDir folder(dir.path());
        if (!QFile::copy(folder.filePath(u"database.mdb"_s), folder.filePath(u"fixture.mdb"_s)))
            qFatal("fuzz_store: cannot copy the fixture");
        return store::sqlite::Database::opendatabase(dir.path());
    }();
    static QSqlDatabase reset = [] {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"fuzz-reset"_s);
        db.setDatabaseName(QDir(dir.path()).filePath(u"database.mdb"_s));
        QSqlQuery attach(db);
        if (!db.open()
            || !attach.exec(u"ATTACH DATABASE '%1' AS fixture"_s.arg(
                    QDir(dir.path()).filePath(u"fixture.mdb"_s))))
            qFatal("fuzz_store: cannot open the database to reset it");
        return db;
    }();
    if (!written)
        return *store;
    // Whatever the store read last pass is let go first, as at the end of a pass of the loop.
    store->newPass();
    QSqlQuery q(reset);
    for (const auto &sql :
         { u"BEGIN"_s, u"DELETE FROM main.contact"_s, u"DELETE FROM main.users"_s,
           u"INSERT INTO main.users SELECT * FROM fixture.users"_s,
           u"INSERT INTO main.contact SELECT * FROM fixture.contact"_s, u"COMMIT"_s }) {
        if (!q.exec(sql))
            qFatal("fuzz_store: cannot reset the database: %s", qPrintable(q.lastError().text()));
    }
    store->newPass();
    return *store;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Put back when the input before may have written.
    static bool written = true;
    store::sqlite::Database &store = freshStore(std::exchange(written, false));
    fuzz::Input input(data, size);
    while (!input.done()) {
        const std::uint8_t op = input.byte();
        QString field[3];
        for (QString &f : field)
            f = QString::fromLatin1(input.bytes(input.byte()));
        // A known address now and then, so that the paths past the lookup are reached.
        if (op & 0x80)
            field[0] = u"alice@x.org"_s;
        try {
            switch (op % 8) {
            case 0:
                store.hasUser(field[0]);
                break;
            case 1:
                store.getpassword(field[0]);
                break;
            case 2:
                store.getfriendlyname(field[0]);
                break;
            case 3:
                written = true;
                store.setfriendlyname(field[0], field[1]);
                break;
            case 4:
                written = true;
                store.addtolist(field[0], field[1], field[2]);
                break;
            case 5:
                written = true;
                store.removefromlist(field[0], field[1], field[2]);
                break;
            case 6:
                store.getlist(field[1], field[0]);
                break;
            case 7:
                store.storedAddress(field[0]);
                break;
            }
        } catch (const store::Failure &) {
            // The answers the design allows: no such user, say.
        }
    }
    return 0;
}
