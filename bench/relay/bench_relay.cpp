// bench_relay: messages relayed per second by chat sessions, and their latency, against the
// least one thread can do to relay the same traffic.
//
// C conversations of three participants each. Every participant keeps one message in
// flight: it sends a MSG, and sends the next only when its ACK has come. A run ends when
// every participant has had its last ACK and every copy has arrived. Counted: copies
// delivered to the other two members per second, from the first send to the last copy, and
// each copy's latency from its send to its arrival, and the CPU time of the serving thread
// alone over the same span (from just before the first send to the end of the run, read by the
// load on the server's thread CPU clock), per copy delivered. Neither the admission of the
// participants nor the end of the sessions afterwards is counted.
//
// Two servers take turns under the same load (ABBA, so drift on the machine cancels out):
//  - msnpd's chat sessions, in this process on the main thread as in msnpd (Qt's UNIX event
//    dispatcher), over a real database and writing transcripts, each conversation a session
//    made as XFR makes it, each participant admitted with USR and a cookie;
//  - RawRelay, a single-threaded epoll relay of lines (rawrelay.h), on a thread of its own.
// The participants are plain non-blocking sockets driven by one epoll thread.

#include "rawrelay.h"

#ifdef MSNPD_CLUSTER
#include "cluster/node.h"
#endif
#include "notification/connections.h"
#include "notification/referral.h"
#include "platform/clock.h"
#include "platform/fdsocket.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "store/sqlite/database.h"
#include "store/sqlite/sqlitestore.h"
#include "switchboard/cookies.h"
#include "switchboard/sb.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto RunLimit = std::chrono::seconds(60);
constexpr auto SetupLimit = std::chrono::seconds(10);

// What a client sends with a chat message, less the text.
const std::string Headers = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                            "X-MMS-IM-Format: FN=Arial; EF=; CO=0; CS=0; PF=22\r\n\r\n";

struct Options
{
    int conversations = 50;
    int messages = 300;
    int rounds = 5;
    // For profiling one side alone: "raw" or "chat"; empty runs both.
    std::string only;
    // The server as a member of the cluster on this PostgreSQL database (a libpq connection
    // string); chat sessions never touch it, which this shows.
    std::string cluster;
};

[[noreturn]] void usage(int code)
{
    std::fprintf(code ? stderr : stdout,
        "usage: bench_relay [--conversations C] [--messages M] [--rounds R]\n"
        "  --conversations C  conversations of three participants (50)\n"
        "  --messages M       messages each participant sends per run (300)\n"
        "  --rounds R         raw/chat pairs of runs (5)\n"
        "  --only raw|chat    run one side only (for profiling)\n"
        "  --cluster CONNINFO the server joins the cluster on that PostgreSQL database\n"
        "Server CPU is the CPU time of the serving thread alone (the relay's thread, msnpd's\n"
        "main thread) from the first send to the last copy, per copy delivered.\n");
    std::exit(code);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        auto value = [&]() -> int {
            if (i + 1 >= argc)
                usage(2);
            char *end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end || v <= 0 || v > 100000)
                usage(2);
            return int(v);
        };
        if (!std::strcmp(argv[i], "--conversations"))
            o.conversations = value();
        else if (!std::strcmp(argv[i], "--messages"))
            o.messages = value();
        else if (!std::strcmp(argv[i], "--rounds"))
            o.rounds = value();
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc
            && (!std::strcmp(argv[i + 1], "raw") || !std::strcmp(argv[i + 1], "chat")))
            o.only = argv[++i];
        else if (!std::strcmp(argv[i], "--cluster") && i + 1 < argc)
            o.cluster = argv[++i];
        else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h"))
            usage(0);
        else
            usage(2);
    }
    return o;
}

enum class Kind { Raw, Chat };

struct Participant
{
    std::uint16_t port;
    // The first line: JOIN for the relay, USR with a cookie for a chat session.
    std::string hello;
};

struct Result
{
    bool complete = false;
    double seconds = 0;
    long copies = 0;
    long expected = 0;
    // CPU time of the serving thread over the run.
    std::int64_t cpuNs = 0;
    // Microseconds from send to arrival, one per copy.
    std::vector<std::uint32_t> latencies;

    double rate() const { return seconds > 0 ? copies / seconds : 0; }
    double cpuPerCopyUs() const { return copies > 0 ? double(cpuNs) / 1000.0 / double(copies) : 0; }
    double percentile(double p) const
    {
        if (latencies.empty())
            return 0;
        std::vector<std::uint32_t> sorted = latencies;
        const std::size_t k = std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())));
        std::nth_element(sorted.begin(), sorted.begin() + long(k), sorted.end());
        return sorted[k] / 1000.0;
    }
};

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::int64_t cpuNs(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Drives every participant from one thread; run() returns when the run is over.
class Load
{
public:
    // `server`: the CPU clock of the thread that serves the participants.
    Load(Kind kind, std::vector<Participant> participants, int messages, clockid_t server)
        : m_kind(kind)
        , m_participants(std::move(participants))
        , m_messages(messages)
        , m_server(server)
    { }

    Result run();

private:
    struct Peer
    {
        int fd = -1;
        std::string in;
        bool greeted = false;
        int sent = 0;
        int acked = 0;
    };

    void sendMessage(Peer &p);
    // Takes what can be taken from p's input; false on a broken stream.
    bool consume(Peer &p, Result &result);

    const Kind m_kind;
    const std::vector<Participant> m_participants;
    const int m_messages;
    const clockid_t m_server;
    std::vector<Peer> m_peers;
    int m_greeted = 0;
    int m_finished = 0;
    Clock::time_point m_last;
};

void Load::sendMessage(Peer &p)
{
    ++p.sent;
    const std::string trid = std::to_string(p.sent + 1);
    const std::string text = "stamp=" + std::to_string(nowNs()) + " hello, how are you today?";
    std::string bytes;
    if (m_kind == Kind::Chat) {
        const std::string payload = Headers + text;
        bytes = "MSG " + trid + " N " + std::to_string(payload.size()) + "\r\n" + payload;
    } else {
        // One line of about the same size.
        bytes = "MSG " + trid + " N " + text + ' ' + std::string(Headers.size() - 10, 'x') + "\r\n";
    }
    // One write, as a client writes a message.
    [[maybe_unused]] const ssize_t put = ::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool Load::consume(Peer &p, Result &result)
{
    for (;;) {
        const std::size_t end = p.in.find("\r\n");
        if (end == std::string::npos)
            return true;
        // Servers before the stream framing ended a relayed payload with one line end more.
        if (end == 0 && p.greeted) {
            p.in.erase(0, 2);
            continue;
        }
        if (!p.greeted) {
            p.greeted = true;
            ++m_greeted;
            p.in.erase(0, end + 2);
            continue;
        }
        if (p.in.compare(0, 4, "ACK ") == 0 || p.in.compare(0, 5, "ACK\r\n") == 0) {
            p.in.erase(0, end + 2);
            m_last = Clock::now();
            if (++p.acked < m_messages)
                sendMessage(p);
            else
                ++m_finished;
            continue;
        }
        if (p.in.compare(0, 4, "MSG ") != 0)
            return false;
        std::size_t consumed = end + 2;
        std::size_t stamp = p.in.find("stamp=");
        if (m_kind == Kind::Chat) {
            // "MSG sender name length" CR LF, then the payload of that length.
            const std::size_t lengthAt = p.in.rfind(' ', end);
            const std::size_t length = std::strtoul(p.in.c_str() + lengthAt + 1, nullptr, 10);
            if (p.in.size() < end + 2 + length)
                return true; // the rest is still on its way
            consumed = end + 2 + length;
            stamp = p.in.find("stamp=", end);
        }
        if (stamp == std::string::npos || stamp >= consumed)
            return false;
        const std::int64_t sentAt = std::strtoll(p.in.c_str() + stamp + 6, nullptr, 10);
        result.latencies.push_back(std::uint32_t((nowNs() - sentAt) / 1000));
        ++result.copies;
        m_last = Clock::now();
        p.in.erase(0, consumed);
    }
}

Result Load::run()
{
    Result result;
    result.expected = long(m_participants.size()) * m_messages * 2;
    result.latencies.reserve(std::size_t(result.expected));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    m_peers.resize(m_participants.size());
    for (std::size_t i = 0; i < m_participants.size(); ++i) {
        Peer &p = m_peers[i];
        p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_participants[i].port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            std::perror("bench_relay: connect");
            return result;
        }
        const int one = 1;
        setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
        [[maybe_unused]] const ssize_t put = ::send(
            p.fd, m_participants[i].hello.data(), m_participants[i].hello.size(), MSG_NOSIGNAL);
    }

    std::vector<char> buffer(1 << 16);
    epoll_event events[256];
    auto pump = [&](Clock::time_point deadline, const std::function<bool()> &done) {
        while (!done() && Clock::now() < deadline) {
            const int n = epoll_wait(ep, events, 256, 20);
            for (int e = 0; e < n; ++e) {
                Peer &p = m_peers[events[e].data.u64];
                for (;;) {
                    const ssize_t got = ::read(p.fd, buffer.data(), buffer.size());
                    if (got <= 0)
                        break;
                    p.in.append(buffer.data(), std::size_t(got));
                }
                if (!consume(p, result)) {
                    std::fprintf(stderr, "bench_relay: unexpected input: %.60s\n", p.in.c_str());
                    p.in.clear();
                }
            }
        }
        return done();
    };

    const int everyone = int(m_peers.size());
    if (pump(Clock::now() + SetupLimit, [&] { return m_greeted == everyone; })) {
        const std::int64_t cpu0 = cpuNs(m_server);
        const auto start = Clock::now();
        m_last = start;
        for (Peer &p : m_peers)
            sendMessage(p);
        result.complete = pump(start + RunLimit,
            [&] { return m_finished == everyone && result.copies == result.expected; });
        result.cpuNs = cpuNs(m_server) - cpu0;
        result.seconds = std::chrono::duration<double>(m_last - start).count();
    } else {
        std::fprintf(stderr, "bench_relay: %d of %d participants admitted\n", m_greeted, everyone);
    }
    for (Peer &p : m_peers)
        close(p.fd);
    close(ep);
    return result;
}

// Runs the event loop until done() holds or the limit passes; for set-up, not for measuring.
bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

class Bench
{
public:
    Bench(notification::NotificationServer &server, const Options &options)
        : m_server(server)
        , m_options(options)
    { }

    Result raw(const RawRelay &relay);
    Result chat();

private:
    notification::NotificationServer &m_server;
    const Options m_options;
};

Result Bench::raw(const RawRelay &relay)
{
    std::vector<Participant> participants;
    for (int c = 0; c < m_options.conversations; ++c) {
        for (int k = 0; k < 3; ++k)
            participants.push_back({relay.port(), "JOIN " + std::to_string(c) + "\r\n"});
    }
    return Load(Kind::Raw, std::move(participants), m_options.messages, relay.cpuClock()).run();
}

Result Bench::chat()
{
    // The sessions as XFR makes them, and a cookie for each participant.
    std::vector<Participant> participants;
    for (int c = 0; c < m_options.conversations; ++c) {
        auto *session = new switchboard::sb(m_server.sessionServices());
        const int port = session->setup();
        m_server.addSession(session);
        for (int k = 0; k < 3; ++k) {
            const QString user = u"user%1@bench.example"_s.arg(3 * c + k);
            const QString cookie = m_server.services().cookies.newcookie(user, session);
            participants.push_back({std::uint16_t(port),
                ("USR 1 "_L1 + user + u' ' + cookie + "\r\n"_L1).toLatin1().toStdString()});
        }
    }

    // The participants run on their own thread while this one serves them; the load reads
    // this thread's CPU clock around its measured span.
    clockid_t serving = CLOCK_THREAD_CPUTIME_ID;
    pthread_getcpuclockid(pthread_self(), &serving);
    Result result;
    std::atomic<bool> over = false;
    QObject news;
    QEventLoop loop;
    std::thread load([&] {
        result = Load(Kind::Chat, std::move(participants), m_options.messages, serving).run();
        over = true;
        QMetaObject::invokeMethod(
            &news, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    if (!over)
        loop.exec();
    load.join();

    // The participants have gone: their sessions end at their next sweep.
    if (!runUntil([this] { return m_server.switchboards.isEmpty(); }, std::chrono::seconds(10)))
        std::fprintf(
            stderr, "bench_relay: %d sessions did not end\n", int(m_server.switchboards.size()));
    return result;
}

void report(const char *name, const Result &r)
{
    std::printf("  %-5s %9.0f copies/s  p50 %6.2f ms  p99 %6.2f ms  lost %ld  "
                "server CPU %6.2f µs/copy%s\n",
        name, r.rate(), r.percentile(0.50), r.percentile(0.99), r.expected - r.copies,
        r.cpuPerCopyUs(), r.complete ? "" : "  (incomplete)");
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    std::unique_ptr<store::SqliteStore> store;
    try {
        store::sqlite::Database::initDatabase(dir.path());
        store = store::SqliteStore::open(dir.path());
        for (int u = 0; u < 3 * options.conversations; ++u)
            store->addUser(u"user%1@bench.example"_s.arg(u), u"pw"_s, u"User%20%1"_s.arg(u));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_relay: %s\n", e.what());
        return 1;
    }

    platform::Settings settings;
    settings.transcriptDirectory = dir.path();
    platform::SystemClock clock;
    platform::ProcessRandom random;
    platform::Poller poller;
    auto listener = std::make_unique<platform::FdListener>(poller);
    if (!listener->listen(0)) {
        std::fprintf(
            stderr, "bench_relay: cannot listen: %s\n", qPrintable(listener->errorString()));
        return 1;
    }
#ifdef MSNPD_CLUSTER
    std::unique_ptr<cluster::Node> node;
    if (!options.cluster.empty()) {
        settings.cluster = QString::fromStdString(options.cluster);
        settings.nodeName = u"bench"_s;
        try {
            node = cluster::Node::join(settings);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_relay: %s\n", e.what());
            return 1;
        }
    }
#else
    if (!options.cluster.empty()) {
        std::fprintf(stderr, "bench_relay: built without cluster mode (libpq)\n");
        return 1;
    }
#endif
    switchboard::CKI cookies(clock, random);
    notification::NotificationServer server(
        {clock, random, settings, *store, cookies, poller}, std::move(listener));
#ifdef MSNPD_CLUSTER
    if (node) {
        node->link(server.presence());
        server.presence().joinCluster(node->directory(), node->router());
    }
#endif
    RawRelay relay;
    if (!relay.port()) {
        std::fprintf(stderr, "bench_relay: the raw relay cannot listen\n");
        return 1;
    }

    std::printf("bench_relay: %d conversations of 3, %d messages per participant per run, "
                "one in flight each;\nrates are copies delivered per second; chat = msnpd's "
                "sessions, raw = single-threaded epoll line relay.\n",
        options.conversations, options.messages);
    Bench bench(server, options);
    std::vector<double> rawRates, chatRates, ratios, p50s, p99s;
    std::vector<double> rawCpus, chatCpus, cpuRatios;
    long lost = 0;
    for (int r = 0; r < options.rounds; ++r) {
        std::printf("round %d\n", r + 1);
        Result raw, chat;
        const bool runRaw = options.only != "chat", runChat = options.only != "raw";
        if (r % 2 == 0) {
            if (runRaw)
                raw = bench.raw(relay);
            if (runChat)
                chat = bench.chat();
        } else {
            if (runChat)
                chat = bench.chat();
            if (runRaw)
                raw = bench.raw(relay);
        }
        report("raw", raw);
        report("chat", chat);
        rawRates.push_back(raw.rate());
        chatRates.push_back(chat.rate());
        ratios.push_back(raw.rate() > 0 ? chat.rate() / raw.rate() : 0);
        p50s.push_back(chat.percentile(0.50));
        p99s.push_back(chat.percentile(0.99));
        lost += chat.expected - chat.copies;
        rawCpus.push_back(raw.cpuPerCopyUs());
        chatCpus.push_back(chat.cpuPerCopyUs());
        cpuRatios.push_back(rawCpus.back() > 0 ? chatCpus.back() / rawCpus.back() : 0);
        std::printf("  chat/raw %.2f; server CPU per copy chat/raw %.2f\n", ratios.back(),
            cpuRatios.back());
        std::fflush(stdout);
    }
    std::printf("median: raw %.0f copies/s, chat %.0f copies/s, chat/raw %.2f, "
                "chat p50 %.2f ms, p99 %.2f ms; chat copies lost in all runs: %ld; "
                "server CPU per copy: raw %.2f µs, chat %.2f µs, chat/raw %.2f\n",
        median(rawRates), median(chatRates), median(ratios), median(p50s), median(p99s), lost,
        median(rawCpus), median(chatCpus), median(cpuRatios));
    return 0;
}
