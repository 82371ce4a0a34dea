/*
 * Runs SQL statements over one libpq connection without blocking the event loop. open() steps
 * through the handshake on socket notifiers; exec() queues a request and suspends its caller until
 * collect() has read the statement's results. One statement is in progress at a time, and a single
 * deadline timer covers either the handshake or that statement. A lost connection fails the
 * running and queued requests with the same reason, and open() must be called again; after a
 * missed deadline it starts from the next host of the list. hold() lends the connection to one
 * caller at a time, but exec() does not check who holds it.
 */
#include "store/postgres/connection.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <libpq-fe.h>

#include <algorithm>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace store::postgres {

namespace {

// libpq's message on one line: it breaks its lines with a newline and a tab.
QString errorOf(const pg_conn *conn)
{
    return QString::fromUtf8(PQerrorMessage(conn)).simplified();
}

using Parameters = std::vector<std::pair<QByteArray, QByteArray>>;

// Points into the vector, so the result must be used before anything is added to it.
QByteArray *find(Parameters &parameters, QByteArrayView keyword)
{
    for (auto &[name, value] : parameters) {
        if (name == keyword)
            return &value;
    }
    return nullptr;
}

// The connection string as libpq reads it, its lists of hosts (and of their addresses and
// ports, when there is one for each) turned to start at the host numbered `first`, and
// keepalives as long as the deadline unless the string names its own. The database ends a
// session of ours that sits in a transaction for longer than the deadline: a server cut off
// from the database in the middle of one cannot keep the locks it took from everyone else.
Parameters parameters(const QByteArray &conninfo, int first, int deadlineMs)
{
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.constData(), &error);
    if (!options) {
        // Copied first, since the message is freed before the exception is built.
        const std::string why = error ? error : "the connection string cannot be read";
        PQfreemem(error);
        throw Failure(QString::fromStdString(why).simplified().toStdString());
    }
    Parameters read;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        // libpq lists the options it knows, with a null value for those the string does not set;
        // these are left out here so that libpq applies its own defaults.
        if (option->val)
            read.emplace_back(option->keyword, option->val);
    }
    PQconninfoFree(options);

    const QByteArray *hosts = find(read, "host");
    const qsizetype count = hosts ? hosts->split(',').size() : 1;
    if (count > 1) {
        for (const char *list : { "host", "hostaddr", "port" }) {
            QByteArray *value = find(read, list);
            if (!value)
                continue;
            QList<QByteArray> items = value->split(',');
            // A single port serves all hosts, so a list of another length than the hosts' stays as
            // it is.
            if (items.size() != count)
                continue;
            // The lists turn by the same amount, so each host keeps its own address and port. With
            // hosts a,b,c and first 4, 4 % 3 = 1 gives b,c,a.
            std::rotate(items.begin(), items.begin() + first % count, items.end());
            *value = items.join(',');
        }
    }
    // A deadline of 5000 ms gives probes after 5 idle seconds, then 5 of them a second apart.
    // Below 1000 ms the division gives 0, which would mean the system's default, hence the minimum
    // of 1.
    const QByteArray seconds = QByteArray::number(std::max(1, deadlineMs / 1000));
    const std::pair<const char *, QByteArray> defaults[] = {
        { "keepalives", "1" },
        { "keepalives_idle", seconds },
        { "keepalives_interval", "1" },
        { "keepalives_count", seconds },
        { "tcp_user_timeout", QByteArray::number(deadlineMs) },
    };
    for (const auto &[keyword, value] : defaults) {
        if (!find(read, keyword))
            read.emplace_back(keyword, value);
    }
    const QByteArray idle = "idle_in_transaction_session_timeout";
    // Appended to the operator's own server options rather than replacing them; a timeout already
    // named there wins.
    if (QByteArray *options = find(read, "options")) {
        if (!options->contains(idle))
            *options += " -c " + idle + '=' + QByteArray::number(deadlineMs);
    } else {
        read.emplace_back("options", "-c " + idle + '=' + QByteArray::number(deadlineMs));
    }
    return read;
}

// The host (of the connection string's list) the connection is at, or -1.
int hostIndex(const QByteArray &conninfo, const char *host)
{
    if (!host)
        return -1;
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.constData(), &error);
    PQfreemem(error);
    int index = -1;
    for (const PQconninfoOption *option = options; option && option->keyword; ++option) {
        // The position counts in the list as the operator wrote it, not as parameters() turned it;
        // a host named twice gives its first place.
        if (option->val && QByteArrayView(option->keyword) == "host")
            index = int(QByteArray(option->val).split(',').indexOf(QByteArray(host)));
    }
    PQconninfoFree(options);
    return index;
}

} // namespace

Value text(const QString &value)
{
    // libpq takes each value as a C string.
    if (value.contains(QChar(0)))
        throw Failure("PostgreSQL text cannot hold the character NUL");
    return value.toUtf8();
}

Value integer(qint64 value)
{
    return QByteArray::number(value);
}

Value integer(std::optional<qint64> value)
{
    // An empty Value is sent as SQL NULL by startNext().
    return value ? integer(*value) : Value();
}

// Takes over the pg_result; PQclear releases it.
Result::Result(pg_result *result)
    : m_result(result, PQclear)
{ }

int Result::rows() const
{
    // A result that was never filled counts as no rows, so a loop up to rows() does not reach the
    // cell readers.
    return m_result ? PQntuples(m_result.get()) : 0;
}

bool Result::isNull(int row, int column) const
{
    return PQgetisnull(m_result.get(), row, column) != 0;
}

QString Result::text(int row, int column) const
{
    return QString::fromUtf8(PQgetvalue(m_result.get(), row, column),
                             PQgetlength(m_result.get(), row, column));
}

qint64 Result::integer(int row, int column) const
{
    return QByteArrayView(PQgetvalue(m_result.get(), row, column)).toLongLong();
}

std::optional<qint64> Result::optionalInteger(int row, int column) const
{
    // Tested first because integer() alone reads NULL as 0: libpq gives an empty string for it.
    if (isNull(row, column))
        return std::nullopt;
    return integer(row, column);
}

qint64 Result::affected() const
{
    // libpq gives an empty string for a command without a row count, which becomes 0.
    return m_result ? QByteArrayView(PQcmdTuples(m_result.get())).toLongLong() : 0;
}

// One statement on its way from exec() to its answer. The connection and the waiting coroutine
// share it, so it stays valid for either when the other lets go.
struct Connection::Request
{
    QByteArray statement;
    QList<Value> values;
    std::coroutine_handle<> waiter;
    Result result;
    std::optional<QString> error;
    bool done = false;
};

class Connection::RequestAwaiter
{
public:
    explicit RequestAwaiter(std::shared_ptr<Request> request)
        : m_request(std::move(request))
    { }
    // Already true when sending failed inside exec(), before there was a waiter to resume; the
    // caller then goes on at once and gets the error from await_resume().
    bool await_ready() const noexcept { return m_request->done; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_request->waiter = handle;
    }
    Result await_resume() const
    {
        if (m_request->error)
            throw Failure(m_request->error->toStdString());
        return m_request->result;
    }

private:
    std::shared_ptr<Request> m_request;
};

class Connection::ConnectAwaiter
{
public:
    explicit ConnectAwaiter(Connection &connection)
        : m_connection(connection)
    { }
    bool await_ready() const noexcept { return !m_connection.m_connecting; }
    void await_suspend(std::coroutine_handle<> handle) { m_connection.m_connectWaiter = handle; }
    void await_resume() const
    {
        if (m_connection.m_connectError)
            throw Failure(m_connection.m_connectError->toStdString());
    }

private:
    Connection &m_connection;
};

class Connection::HoldAwaiter
{
public:
    explicit HoldAwaiter(Connection &connection)
        : m_connection(connection)
    { }
    bool await_ready() const noexcept
    {
        // A free connection is taken on the spot, without suspending.
        if (m_connection.m_held)
            return false;
        m_connection.m_held = true;
        return true;
    }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_connection.m_holdWaiters.push_back(handle);
    }
    // Nothing to set here: a waiter resumed by release() finds m_held still true on its behalf.
    void await_resume() const noexcept { }

private:
    Connection &m_connection;
};

Connection::Connection(QByteArray conninfo, QObject *parent)
    : QObject(parent)
    , m_conninfo(std::move(conninfo))
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &Connection::onDeadline);
}

Connection::~Connection()
{
    // Waiters are not resumed: their callers go with the objects that own this connection.
    unwatch();
    if (m_conn)
        PQfinish(m_conn);
}

bool Connection::isOpen() const
{
    // m_conn exists from the start of the handshake, so it alone does not mean that statements can
    // be sent.
    return m_conn && !m_connecting && PQstatus(m_conn) == CONNECTION_OK;
}

int Connection::serverProcess() const
{
    return m_conn ? PQbackendPID(m_conn) : 0;
}

void Connection::close()
{
    m_deadline.stop();
    // The notifiers go before PQfinish(), which closes the socket they watch; finishConnect() and
    // fail() keep the same order.
    unwatch();
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    m_connecting = false;
}

platform::Task<> Connection::open()
{
    close();
    m_connectError.reset();
    // The pointer arrays below refer to these byte arrays, which must stay unchanged until
    // PQconnectStartParams() has returned.
    const Parameters given = parameters(m_conninfo, m_firstHost, m_deadlineMs);
    std::vector<const char *> keywords;
    std::vector<const char *> values;
    for (const auto &[keyword, value] : given) {
        keywords.push_back(keyword.constData());
        values.push_back(value.constData());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    m_conn = PQconnectStartParams(keywords.data(), values.data(), 0);
    if (!m_conn)
        throw Failure("cannot start a connection to the database (out of memory)");
    if (PQstatus(m_conn) == CONNECTION_BAD) {
        // The message belongs to m_conn, so it is copied before close() frees it.
        const QString why = errorOf(m_conn);
        close();
        throw Failure(why.toStdString());
    }
    // The server's notices ("relation already exists, skipping") are not for the operator.
    PQsetNoticeProcessor(m_conn, [](void *, const char *) {}, nullptr);
    m_connecting = true;
    m_deadline.start(m_deadlineMs);
    // As libpq asks: the first step waits until the socket can be written.
    awaitConnect(true);
    co_await ConnectAwaiter(*this);
}

void Connection::pollConnect()
{
    const PostgresPollingStatusType status = PQconnectPoll(m_conn);
    if (status == PGRES_POLLING_OK) {
        // From here a query may be left partly unsent instead of blocking; flushOutput() sends the
        // rest.
        PQsetnonblocking(m_conn, 1);
        // The handshake's notifiers lead back to pollConnect(), so they are replaced by those for
        // statements.
        unwatch();
        watch();
        finishConnect(std::nullopt);
    } else if (status == PGRES_POLLING_FAILED) {
        finishConnect(errorOf(m_conn));
    } else {
        awaitConnect(status == PGRES_POLLING_WRITING);
    }
}

void Connection::awaitConnect(bool writing)
{
    // libpq may move to another socket (the next host of the list) at any step.
    if (PQsocket(m_conn) != m_socket)
        unwatch();
    if (!m_read) {
        m_socket = PQsocket(m_conn);
        m_read = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
        m_write = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
        connect(m_read, &QSocketNotifier::activated, this, &Connection::pollConnect);
        connect(m_write, &QSocketNotifier::activated, this, &Connection::pollConnect);
    }
    // Only the direction libpq asked for is enabled: an idle socket is nearly always writable, and
    // its notifier would fire on every pass.
    m_read->setEnabled(!writing);
    m_write->setEnabled(writing);
}

void Connection::passOverHost()
{
    // Looked up in the unturned list. With hosts a,b,c and a connection stuck at c, this is 2, so
    // m_firstHost becomes 3 and parameters() starts at 3 % 3 = 0, host a again. When the host is
    // not found, the start moves on by one.
    const int at = m_conn ? hostIndex(m_conninfo, PQhost(m_conn)) : -1;
    // The list as this connection was given it starts at m_firstHost.
    m_firstHost = at >= 0 ? at + 1 : m_firstHost + 1;
}

void Connection::onDeadline()
{
    const QString waited = QString::number(m_deadlineMs);
    // Must come before finishConnect() or fail(), which free the connection whose host is asked
    // for.
    passOverHost();
    if (m_connecting)
        finishConnect(u"the database did not answer within %1 ms while connecting"_s.arg(waited));
    else if (m_current)
        fail(u"the database did not answer within %1 ms"_s.arg(waited));
}

void Connection::finishConnect(std::optional<QString> error)
{
    m_deadline.stop();
    m_connecting = false;
    m_connectError = std::move(error);
    if (m_connectError) {
        unwatch();
        PQfinish(m_conn);
        m_conn = nullptr;
    }
    // The handle is cleared before resuming, because the resumed caller may call open() again and
    // leave a new one here.
    if (const auto waiter = std::exchange(m_connectWaiter, {}))
        waiter.resume();
    else if (!m_connectError)
        startNext();
}

void Connection::watch()
{
    m_socket = PQsocket(m_conn);
    m_read = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    m_write = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
    // Off until flushOutput() finds output the socket did not take.
    m_write->setEnabled(false);
    connect(m_read, &QSocketNotifier::activated, this, &Connection::onReadable);
    connect(m_write, &QSocketNotifier::activated, this, &Connection::onWritable);
}

void Connection::unwatch()
{
    delete m_read;
    delete m_write;
    m_read = nullptr;
    m_write = nullptr;
    m_socket = -1;
}

platform::Task<Result> Connection::exec(QByteArray statement, QList<Value> values)
{
    auto request = std::make_shared<Request>();
    request->statement = std::move(statement);
    request->values = std::move(values);
    // Refused before queueing, so nothing is left behind for a later connection to run.
    if (!isOpen())
        throw Failure("the database is not connected");
    // The request is queued before the first suspension, so statements run in the order of the
    // exec() calls.
    m_queue.push_back(request);
    startNext();
    co_return co_await RequestAwaiter(request);
}

platform::Task<Connection::Hold> Connection::hold()
{
    co_await HoldAwaiter(*this);
    co_return Hold(this);
}

void Connection::release()
{
    // m_held falls only when nobody waits. During a handover it stays true, so a newcomer cannot
    // take the connection before the chosen waiter runs.
    if (m_holdWaiters.empty()) {
        m_held = false;
        return;
    }
    // The connection passes straight to the next waiter, resumed from the event loop so that
    // the one releasing finishes first.
    const std::coroutine_handle<> next = m_holdWaiters.front();
    m_holdWaiters.pop_front();
    QMetaObject::invokeMethod(this, [next] { next.resume(); }, Qt::QueuedConnection);
}

void Connection::startNext()
{
    // libpq takes no new statement until the results of the last have been read, so the others
    // wait in m_queue.
    if (m_current || m_queue.empty() || !isOpen())
        return;
    m_current = m_queue.front();
    m_queue.pop_front();
    const Request &request = *m_current;
    QList<const char *> values;
    QList<int> lengths;
    values.reserve(request.values.size());
    lengths.reserve(request.values.size());
    for (const Value &value : request.values) {
        // A null pointer means SQL NULL, while an empty byte array still goes out as an empty
        // string.
        values.append(value ? value->constData() : nullptr);
        lengths.append(value ? int(value->size()) : 0);
    }
    // Parameter types are left for the server to infer. Values travel as text and the final 0 asks
    // for text results, which is what Result's readers parse.
    if (!PQsendQueryParams(m_conn, request.statement.constData(), int(values.size()), nullptr,
                           values.constData(), lengths.constData(), nullptr, 0)) {
        fail(errorOf(m_conn));
        return;
    }
    // Started on sending, so time spent waiting in the queue does not count.
    m_deadline.start(m_deadlineMs);
    flushOutput();
}

void Connection::flushOutput()
{
    // 0 means all sent, 1 that some is left, and -1 that sending failed.
    const int pending = PQflush(m_conn);
    if (pending < 0) {
        fail(errorOf(m_conn));
        return;
    }
    m_write->setEnabled(pending == 1);
}

void Connection::onWritable()
{
    flushOutput();
}

void Connection::onReadable()
{
    if (!PQconsumeInput(m_conn)) {
        fail(errorOf(m_conn));
        return;
    }
    // A slot connected to notified() may delete this object or close the connection, so both are
    // checked before the loop touches libpq again.
    QPointer<Connection> self(this);
    while (PGnotify *notice = PQnotifies(m_conn)) {
        // Copied out because the notice is freed before the signal is emitted.
        const QString channel = QString::fromUtf8(notice->relname);
        const QString payload = QString::fromUtf8(notice->extra);
        const int from = notice->be_pid;
        PQfreemem(notice);
        emit notified(channel, payload, from);
        if (!self || !m_conn)
            return;
    }
    collect();
}

void Connection::collect()
{
    QPointer<Connection> self(this);
    // PQgetResult() would block while libpq is busy; the loop then ends and resumes with the next
    // onReadable().
    while (m_current && m_conn && !PQisBusy(m_conn)) {
        // Every result of the statement, then the null that ends them.
        PGresult *result = PQgetResult(m_conn);
        if (result) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE
                || status == PGRES_NONFATAL_ERROR) {
                // The first error is kept, and reading goes on to the closing null so that the
                // connection can take the next statement.
                if (!m_current->error)
                    m_current->error = QString::fromUtf8(PQresultErrorMessage(result)).simplified();
                PQclear(result);
            } else {
                // Result takes ownership, so there is no PQclear() here.
                m_current->result = Result(result);
            }
            continue;
        }
        const std::shared_ptr<Request> finished = std::exchange(m_current, nullptr);
        finished->done = true;
        m_deadline.stop();
        // The next statement is sent before this caller resumes, so the database works on
        // meanwhile; what the caller then asks for queues behind it.
        startNext();
        if (finished->waiter)
            finished->waiter.resume();
        // The resumed caller may have deleted this connection, and the loop's condition reads its
        // members.
        if (!self)
            return;
    }
    // An error in a statement alone leaves the connection usable; only a broken connection ends
    // it.
    if (m_conn && PQstatus(m_conn) == CONNECTION_BAD)
        fail(errorOf(m_conn));
}

void Connection::fail(const QString &why)
{
    const QString reason = why.isEmpty() ? u"the connection to the database was lost"_s : why;
    m_deadline.stop();
    unwatch();
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    // Moved aside so that requests made by a slot of lost() or a resumed caller are not mixed with
    // the failed ones.
    std::deque<std::shared_ptr<Request>> failed = std::move(m_queue);
    m_queue.clear();
    // The running statement goes first, keeping the order of the calls. It may have taken effect
    // on the server all the same: the error only says that no complete answer came.
    if (m_current)
        failed.push_front(std::exchange(m_current, nullptr));
    // Only locals from here: a resumed caller may delete this connection.
    emit lost(reason);
    for (const auto &request : failed) {
        request->error = reason;
        // Set even without a waiter: an exec() that has not suspended yet sees it in
        // await_ready().
        request->done = true;
        if (request->waiter)
            request->waiter.resume();
    }
}

} // namespace store::postgres
