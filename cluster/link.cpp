#include "cluster/link.h"

#include "cluster/membership.h"
#include "platform/events.h"
#include "store/postgres/connection.h"

#include <QPointer>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace cluster {

namespace {

using store::postgres::Connection;
using store::postgres::integer;
using store::postgres::text;

// The servers' changes go in one at a time: a notice for a user is routed by where the user
// is when it commits, and a login reads the states its contacts have when it commits, so a
// login and a contact's change at the same moment cannot miss each other.
constexpr const char *LockPresence = "SELECT pg_advisory_xact_lock(1836281458, 0)";
constexpr const char *Where
        = "SELECT address, node FROM online WHERE address = ANY($1::text[]) AND node <> $2";
constexpr const char *Contacts = "SELECT address, node, state, version FROM online "
                                 "WHERE address = ANY($1::text[]) AND node <> $2";
constexpr const char *Claim
        = "INSERT INTO online (address, node, login, state, version) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (address) DO UPDATE SET node = $2, login = $3, state = $4, version = $5";
constexpr const char *SetState
        = "UPDATE online SET state = $3 WHERE address = $1 AND node = $2 RETURNING 1";
constexpr const char *SetVersion
        = "UPDATE online SET version = $3 WHERE address = $1 AND node = $2 RETURNING 1";
constexpr const char *Release
        = "DELETE FROM online WHERE address = $1 AND node = $2 RETURNING 1";
constexpr const char *Elsewhere
        = "SELECT address, node, state, version FROM online WHERE node <> $1";
constexpr const char *Notify = "SELECT pg_notify($1, $2)";

// NOTIFY carries at most 8000 bytes (of UTF-8); lines are gathered up to this much per notice,
// and a line longer than this is not passed on at all.
constexpr qsizetype PayloadLimit = 7000;
// A pass whose transaction failed while the database stayed is tried again this much later,
// with what was said since; after this many failures in a row its changes are given up (what
// fails every time must not hold up everything said after it).
constexpr int RetryMs = 200;
constexpr int Tries = 3;

// Broadcast lines: "c epoch user" (claimed), "s epoch user state", "v epoch user version",
// "r epoch user" (released); a server's own lines: "d logoff user line"; each notice opens with
// "n number", which readers pass over. Fields are separated by tabs, which no address, state or
// protocol line holds.
constexpr QChar Tab = u'\t';

QString joinFields(std::initializer_list<QString> fields)
{
    return QStringList(fields).join(Tab);
}

// A text array as PostgreSQL reads one: {"a","b"}, each element quoted.
store::postgres::Value textArray(const QStringList &items)
{
    QString literal = u"{"_s;
    for (qsizetype k = 0; k < items.size(); ++k) {
        QString item = items.at(k);
        item.replace(u'\\', u"\\\\"_s).replace(u'"', u"\\\""_s);
        literal += (k ? u",\""_s : u"\""_s) + item + u'"';
    }
    return text(literal + u'}');
}

} // namespace

struct Link::Step
{
    enum class Kind { Claim, Release, State, Version, Forward } kind;
    QString user;
    QString value;
    qint64 number = 0;
    bool logoff = false;
};

Link::Link(Membership &membership, Here &here, QObject *parent)
    : QObject(parent)
    , m_membership(membership)
    , m_here(here)
{
    connect(&membership, &Membership::broadcast, this, &Link::onBroadcast);
    connect(&membership, &Membership::received, this, &Link::onReceived);
    connect(&membership, &Membership::serverGone, this,
            [this](qint64 epoch, const QString &) { onServerGone(epoch); });
    connect(&membership, &Membership::rejoined, this, [this] { rejoin(); });
    connect(&membership, &Membership::connectionChanged, this, [this](bool connected) {
        if (connected)
            rejoin();
    });
}

Link::~Link() = default;

platform::Task<> Link::start()
{
    QPointer<Link> self(this);
    Connection &db = m_membership.connection();
    try {
        auto hold = co_await db.hold();
        const store::postgres::Result rows
                = co_await db.exec(Elsewhere, {integer(m_membership.epoch())});
        for (int row = 0; row < rows.rows(); ++row) {
            const QString user = rows.text(row, 0);
            m_where.insert(user, rows.integer(row, 1));
            m_here.heardState(user, rows.text(row, 2));
            m_here.heardListVersion(user, rows.integer(row, 3));
        }
    } catch (const store::Failure &) {
        // Read again when the connection is back (rejoin).
    }
    if (!self)
        co_return;
    m_started = true;
    if (!m_steps.empty())
        flush();
    for (const std::coroutine_handle<> handle : std::exchange(m_starting, {}))
        handle.resume();
}

void Link::claimed(const QString &user)
{
    m_where.remove(user);
    queue({Step::Kind::Claim, user, m_here.stateOf(user), m_here.listVersionOf(user)});
}

void Link::released(const QString &user)
{
    queue({Step::Kind::Release, user, QString()});
}

void Link::stateChanged(const QString &user, const QString &state)
{
    if (!m_where.contains(user))
        queue({Step::Kind::State, user, state});
}

void Link::listVersionChanged(const QString &user, qint64 version)
{
    if (!m_where.contains(user))
        queue({Step::Kind::Version, user, QString(), version});
}

bool Link::heldElsewhere(const QString &user) const
{
    return m_where.contains(user);
}

void Link::forward(const QString &user, const QString &line, bool logoff)
{
    // Not known to be elsewhere: where it is is looked up as the notice commits (the user may
    // have just logged in on another server), unless it is here.
    const auto held = m_where.constFind(user);
    if (held == m_where.cend() && m_here.holdsHere(user))
        return;
    queue({Step::Kind::Forward, user, line, held == m_where.cend() ? 0 : *held, logoff});
}

platform::Task<> Link::settled()
{
    if (!m_started) {
        // First what the others hold: the flush that follows the start is waited for below.
        struct Starting
        {
            Link &link;
            bool await_ready() const noexcept { return link.m_started; }
            void await_suspend(std::coroutine_handle<> handle)
            {
                link.m_starting.push_back(handle);
            }
            void await_resume() const noexcept { }
        };
        QPointer<Link> self(this);
        co_await Starting {*this};
        if (!self)
            co_return;
    }
    if (m_steps.empty() && !m_flushing)
        co_return;
    // The flush that takes the steps queued so far: the next one to begin, or, with nothing
    // queued, the one under way.
    const quint64 target = m_steps.empty() ? m_flushesBegun : m_flushesBegun + 1;
    struct Awaiter
    {
        Link &link;
        quint64 target;
        bool await_ready() const noexcept { return link.m_flushesEnded >= target; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            link.m_settling.emplace_back(target, handle);
        }
        void await_resume() const noexcept { }
    };
    co_await Awaiter {*this, target};
}

void Link::queue(Step step)
{
    // What PostgreSQL cannot hold (text with NUL), or a line no notice can carry, is refused
    // here, alone: in the pass's transaction it would take every other change down with it.
    // No user's address holds NUL, so a line for such an address has nobody to reach.
    const QString &line = step.value;
    if (step.user.contains(QChar(0)) || line.contains(QChar(0))
        || (step.kind == Step::Kind::Forward
            && (line.toUtf8().size() + step.user.toUtf8().size() + 4 > PayloadLimit))) {
        platform::events::log(platform::events::Priority::Warning,
            u"cluster: a line for %1 not passed on: it cannot cross to another server"_s.arg(
                platform::events::clipped(step.user)));
        return;
    }
    m_steps.push_back(std::move(step));
    // Once the pass is over: what it said goes in one transaction.
    if (m_flushScheduled || m_flushing || !m_started)
        return;
    m_flushScheduled = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

platform::Task<> Link::flush()
{
    m_flushScheduled = false;
    if (m_flushing || m_steps.empty() || !m_started)
        co_return;
    m_flushing = true;
    QPointer<Link> self(this);
    std::vector<Step> steps = std::exchange(m_steps, {});
    Connection &db = m_membership.connection();
    const qint64 me = m_membership.epoch();
    const QString epoch = QString::number(me);
    // The notices, per channel in the order their first line came.
    QList<std::pair<QString, QStringList>> notices;
    auto say = [&notices](const QString &channel, const QString &line) {
        for (auto &[name, lines] : notices) {
            if (name == channel) {
                lines.append(line);
                return;
            }
        }
        notices.append({channel, {line}});
    };
    const QString everyone = QString::fromLatin1(Membership::broadcastChannel());
    // "n<tab>number": too few fields to be read as a change or a line.
    auto numbered = [this] { return u"n\t"_s + QString::number(++m_notices); };
    bool failed = false;
    ++m_flushesBegun;
    try {
        auto hold = co_await db.hold();
        co_await db.exec("BEGIN");
        try {
            co_await db.exec(LockPresence);
            // Where the users of notices not known to be elsewhere are now.
            QStringList unknown;
            for (const Step &step : steps) {
                if (step.kind == Step::Kind::Forward && step.number == 0
                    && !unknown.contains(step.user))
                    unknown.append(step.user);
            }
            QHash<QString, qint64> found;
            if (!unknown.isEmpty()) {
                const store::postgres::Result rows
                        = co_await db.exec(Where, {textArray(unknown), integer(me)});
                for (int row = 0; row < rows.rows(); ++row)
                    found.insert(rows.text(row, 0), rows.integer(row, 1));
            }
            for (const Step &step : steps) {
                const store::postgres::Value user = text(step.user);
                switch (step.kind) {
                case Step::Kind::Claim: {
                    co_await db.exec(Claim, {user, integer(me), integer(++m_logins),
                                             text(step.value), integer(step.number)});
                    // The contacts' states as they stand now: the login's first CHG tells them.
                    const store::postgres::Result contacts = co_await db.exec(
                            Contacts, {textArray(m_here.contactsOf(step.user)), integer(me)});
                    for (int row = 0; row < contacts.rows(); ++row) {
                        const QString contact = contacts.text(row, 0);
                        m_where.insert(contact, contacts.integer(row, 1));
                        m_here.heardState(contact, contacts.text(row, 2));
                        m_here.heardListVersion(contact, contacts.integer(row, 3));
                    }
                    // "C": claimed again by its server, whose return the others tell their
                    // watchers of.
                    if (step.logoff)
                        say(everyone, joinFields({u"C"_s, epoch, step.user, step.value}));
                    else
                        say(everyone, joinFields({u"c"_s, epoch, step.user}));
                    say(everyone, joinFields({u"s"_s, epoch, step.user, step.value}));
                    say(everyone,
                        joinFields({u"v"_s, epoch, step.user, QString::number(step.number)}));
                    break;
                }
                case Step::Kind::State:
                    if ((co_await db.exec(SetState, {user, integer(me), text(step.value)})).rows())
                        say(everyone, joinFields({u"s"_s, epoch, step.user, step.value}));
                    break;
                case Step::Kind::Version:
                    if ((co_await db.exec(SetVersion, {user, integer(me), integer(step.number)}))
                                .rows())
                        say(everyone, joinFields({u"v"_s, epoch, step.user,
                                                  QString::number(step.number)}));
                    break;
                case Step::Kind::Release:
                    if ((co_await db.exec(Release, {user, integer(me)})).rows())
                        say(everyone, joinFields({u"r"_s, epoch, step.user}));
                    break;
                case Step::Kind::Forward: {
                    const qint64 to = step.number ? step.number : found.value(step.user);
                    if (to)
                        say(Membership::channelOf(to),
                            joinFields({step.logoff ? u"1"_s : u"0"_s, step.user, step.value}));
                    break;
                }
                }
            }
            // Counted in bytes as PostgreSQL counts them: a name of Latin-1 letters takes two
            // bytes a letter. Each notice opens with a line of its own number, which readers
            // pass over: PostgreSQL delivers identical notices of one transaction once.
            for (const auto &[channel, lines] : notices) {
                QString payload = numbered();
                qsizetype bytes = payload.size();
                for (const QString &line : lines) {
                    const qsizetype size = line.toUtf8().size();
                    if (bytes + size + 1 > PayloadLimit) {
                        co_await db.exec(Notify, {text(channel), text(payload)});
                        payload = numbered();
                        bytes = payload.size();
                    }
                    payload += u'\n' + line;
                    bytes += size + 1;
                }
                co_await db.exec(Notify, {text(channel), text(payload)});
            }
            co_await db.exec("COMMIT");
            m_failures = 0;
        } catch (const store::Failure &failure) {
            failed = true;
            platform::events::log(platform::events::Priority::Warning,
                                  u"cluster: %1 changes not passed on yet: %2"_s.arg(
                                          QString::number(steps.size()),
                                          QString::fromUtf8(failure.what())));
        }
        if (failed && db.isOpen()) {
            co_await db.exec("ROLLBACK");
            // The database is there: the same changes go again, ahead of what was said since.
            if (self && ++m_failures < Tries) {
                m_steps.insert(m_steps.begin(), std::make_move_iterator(steps.begin()),
                               std::make_move_iterator(steps.end()));
                m_retry = true;
            } else if (self) {
                platform::events::log(platform::events::Priority::Error,
                    u"cluster: %1 changes given up after %2 tries"_s.arg(
                        QString::number(steps.size()), QString::number(Tries)));
                m_failures = 0;
            }
        }
    } catch (const store::Failure &) {
        // The database is away: this server says everything again when it joins again.
    }
    if (!self)
        co_return;
    m_flushing = false;
    ++m_flushesEnded;
    // Those waiting for this flush go on; each may queue more.
    std::vector<std::pair<quint64, std::coroutine_handle<>>> ready;
    std::erase_if(m_settling, [&](const auto &waiting) {
        if (waiting.first > m_flushesEnded)
            return false;
        ready.push_back(waiting);
        return true;
    });
    for (const auto &[target, handle] : ready)
        handle.resume();
    if (self && std::exchange(m_retry, false)) {
        m_flushScheduled = true;
        QTimer::singleShot(RetryMs, this, [this] { flush(); });
    } else if (self && !m_steps.empty()) {
        flush();
    }
}

platform::Task<> Link::rejoin()
{
    // Everyone else read afresh, every user here claimed again.
    QPointer<Link> self(this);
    try {
        co_await start();
    } catch (const store::Failure &) {
        co_return;
    }
    if (!self)
        co_return;
    for (const QString &user : m_here.usersHere()) {
        if (m_where.contains(user)) {
            // Claimed on another server while this one was away: the newer login keeps it.
            m_here.deliverHere(user, u"OUT OTH"_s, true);
            continue;
        }
        // Claimed again: the others tell their watchers the user's state (some were told FLN).
        queue({Step::Kind::Claim, user, m_here.stateOf(user), m_here.listVersionOf(user), true});
    }
}

void Link::onBroadcast(const QString &payload)
{
    const qint64 me = m_membership.epoch();
    for (const QString &line : payload.split(u'\n')) {
        const QStringList fields = line.split(Tab);
        if (fields.size() < 3)
            continue;
        const qint64 from = fields.at(1).toLongLong();
        if (from == me)
            continue;
        const QString &user = fields.at(2);
        const QString &kind = fields.at(0);
        if (kind == "c"_L1 || kind == "C"_L1) {
            // Claimed again: told here when this server had counted the user gone, or the
            // state changed while the servers could not hear each other.
            const bool back = kind == "C"_L1 && fields.size() >= 4
                              && (m_where.value(user) != from
                                  || m_here.stateOf(user) != fields.at(3));
            m_where.insert(user, from);
            // Logged in on another server: the connections here are ordered off (the newer
            // login's server told them already, unless both claimed at once).
            m_here.deliverHere(user, u"OUT OTH"_s, true);
            if (back)
                m_here.heardBack(user, fields.at(3));
        } else if (kind == "s"_L1 && fields.size() >= 4) {
            if (m_where.value(user) == from)
                m_here.heardState(user, fields.at(3));
        } else if (kind == "v"_L1 && fields.size() >= 4) {
            if (m_where.value(user) == from)
                m_here.heardListVersion(user, fields.at(3).toLongLong());
        } else if (kind == "r"_L1) {
            if (m_where.value(user) == from)
                m_where.remove(user);
        }
    }
}

void Link::onReceived(const QString &payload)
{
    for (const QString &line : payload.split(u'\n')) {
        const QStringList fields = line.split(Tab);
        if (fields.size() == 3)
            m_here.deliverHere(fields.at(1), fields.at(2), fields.at(0) == "1"_L1);
    }
}

void Link::onServerGone(qint64 epoch)
{
    QStringList gone;
    for (auto held = m_where.cbegin(); held != m_where.cend(); ++held) {
        if (held.value() == epoch)
            gone.append(held.key());
    }
    for (const QString &user : gone) {
        m_where.remove(user);
        m_here.goneElsewhere(user);
    }
}

} // namespace cluster
