// Median cost of the store's lookups and list reads with 100 and with 20,000 users, each user
// with 50 list entries. A lookup must not grow with the table: the 20k/100 ratio should stay
// near 1 (at most 2), and every call under 100 µs. A lookup repeated while the file is unchanged
// is answered from what the Store kept; "(after a write)" is one that must read the file.

#include "store/sqlite/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int EntriesPerUser = 50;
constexpr int CallsPerMeasure = 4000;

QString address(int i)
{
    return "User"_L1 + QString::number(i) + "@Example.com"_L1;
}

// Entries go to users spread over the whole table (a step prime to the user count): 20 on
// the forward list, 15 on the allow list, 15 on the block list. Reverse lists come out at 20.
QString listFor(int k)
{
    return k <= 20 ? "fl"_L1 : k <= 35 ? "al"_L1 : "bl"_L1;
}

bool build(const QString &path, int users)
{
    const QString name = "build-"_L1 + QString::number(users);
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE"_L1, name);
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        const auto exec = [&](const QString &sql) {
            if (ok && !q.exec(sql)) {
                std::fprintf(stderr, "%s\n", qPrintable(q.lastError().text()));
                ok = false;
            }
        };
        exec("PRAGMA synchronous = OFF"_L1);
        exec("CREATE TABLE users (ID INTEGER PRIMARY KEY AUTOINCREMENT, \"Email Address\" TEXT, "
             "Friendlyname TEXT, Password TEXT)"_L1);
        exec("CREATE TABLE contact (fid INTEGER, tid INTEGER, type TEXT)"_L1);
        exec("BEGIN"_L1);
        QSqlQuery user(db);
        user.prepare("INSERT INTO users (ID, \"Email Address\", Friendlyname, Password) "
                     "VALUES (?, ?, ?, ?)"_L1);
        for (int i = 0; ok && i < users; ++i) {
            user.bindValue(0, i + 1);
            user.bindValue(1, address(i));
            user.bindValue(2, "Name "_L1 + QString::number(i));
            user.bindValue(3, "pw"_L1 + QString::number(i));
            ok = user.exec();
        }
        QSqlQuery entry(db);
        entry.prepare("INSERT INTO contact (fid, tid, type) VALUES (?, ?, ?)"_L1);
        for (int i = 0; ok && i < users; ++i) {
            for (int k = 1; ok && k <= EntriesPerUser; ++k) {
                entry.bindValue(0, i + 1);
                entry.bindValue(1, (i + qint64(k) * 7919) % users + 1);
                entry.bindValue(2, listFor(k));
                ok = entry.exec();
            }
        }
        exec("COMMIT"_L1);
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

struct Subject
{
    int users;
    QTemporaryDir dir;
    std::unique_ptr<store::sqlite::Database> store;
};

using Run = std::function<void(store::sqlite::Database &, const QString &)>;

// Median in µs of one call, over addresses drawn at random (in lower case, as clients type).
// `before`, when given, runs ahead of each call and is not timed.
double median(Subject &subject, const Run &call, bool unknown = false, const Run &before = {})
{
    QRandomGenerator random(1863);
    std::vector<qint64> nanoseconds;
    nanoseconds.reserve(CallsPerMeasure);
    QElapsedTimer timer;
    for (int n = 0; n < CallsPerMeasure; ++n) {
        const int i = int(random.bounded(subject.users));
        const QString who
            = unknown ? "nobody"_L1 + QString::number(i) + "@example.com"_L1 : address(i).toLower();
        if (before)
            before(*subject.store, who);
        timer.start();
        call(*subject.store, who);
        nanoseconds.push_back(timer.nsecsElapsed());
    }
    std::nth_element(
        nanoseconds.begin(), nanoseconds.begin() + nanoseconds.size() / 2, nanoseconds.end());
    return nanoseconds[nanoseconds.size() / 2] / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Subject small {100, {}, {}};
    Subject large {20000, {}, {}};
    for (Subject *subject : {&small, &large}) {
        if (!build(subject->dir.filePath("database.mdb"_L1), subject->users))
            return 1;
        try {
            subject->store = store::sqlite::Database::opendatabase(subject->dir.path());
        } catch (const store::StartupError &error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }

    struct Call
    {
        const char *name;
        Run run;
        bool unknown = false;
        Run before = {};
    };
    // A write just before the lookup: nothing kept from earlier lookups can be used.
    const Run write
        = [](store::sqlite::Database &s, const QString &a) { s.setfriendlyname(a, s.getfriendlyname(a)); };
    std::size_t listed = 0; // keeps the list reads from being optimised away
    const std::vector<Call> calls = {
        {"hasUser", [](store::sqlite::Database &s, const QString &a) { s.hasUser(a); }},
        {"hasUser (no user)", [](store::sqlite::Database &s, const QString &a) { s.hasUser(a); }, true},
        {"getfriendlyname", [](store::sqlite::Database &s, const QString &a) { s.getfriendlyname(a); }},
        {"getfriendlyname (after a write)",
            [](store::sqlite::Database &s, const QString &a) { s.getfriendlyname(a); }, false, write},
        {"getpassword", [](store::sqlite::Database &s, const QString &a) { s.getpassword(a); }},
        {"getlist fl",
            [&](store::sqlite::Database &s, const QString &a) { listed += s.getlist("fl"_L1, a).size(); }},
        {"getlist al",
            [&](store::sqlite::Database &s, const QString &a) { listed += s.getlist("al"_L1, a).size(); }},
        {"getlist bl",
            [&](store::sqlite::Database &s, const QString &a) { listed += s.getlist("bl"_L1, a).size(); }},
        {"getlist rl",
            [&](store::sqlite::Database &s, const QString &a) { listed += s.getlist("rl"_L1, a).size(); }},
    };

    std::printf(
        "median per call, %d calls each; %d entries per user\n", CallsPerMeasure, EntriesPerUser);
    std::printf("%-32s %12s %12s %8s\n", "call", "100 users", "20k users", "ratio");
    bool met = true;
    for (const Call &call : calls) {
        median(small, call.run, call.unknown, call.before); // warm-up
        median(large, call.run, call.unknown, call.before);
        const double a = median(small, call.run, call.unknown, call.before);
        const double b = median(large, call.run, call.unknown, call.before);
        met = met && b <= 2 * a && b < 100;
        std::printf("%-32s %9.1f µs %9.1f µs %8.2f\n", call.name, a, b, b / a);
    }
    std::printf("(%zu entries read)\ntarget (20k <= 2 x 100, < 100 µs): %s\n", listed,
        met ? "met" : "NOT met");
    return met ? 0 : 1;
}
