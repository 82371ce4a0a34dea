#pragma once

#include <QString>
#include <QStringList>

#include <algorithm>

namespace platform {

class Socket;

// The operator's settings, read at start-up (and again on SIGHUP) from msnpd.ini in the working
// directory or from the file named with --config. A missing key means the default.
struct Settings
{
    // Caption of the main window and title of the operator's prompts.
    QString displayName = QStringLiteral("Messenger Server");
    // The two URLs of the client-version reply.
    QString downloadUrl = QStringLiteral(
            "http://download.example.com/download/msnmessenger/install/4.5/win98me/en-us/"
            "mmssetup.exe");
    QString infoUrl = QStringLiteral("http://messenger.example.com/");
    // Password given to a user the operator adds.
    QString defaultpassword = QStringLiteral("tamarind");
    // Address announced for chat sessions; empty means the address the client reached.
    QString publicAddress;
    // The address port 1863 and the sessions' ports listen on; empty means every address (IPv6
    // too where the host has it).
    QString listenAddress;
    // The address to announce to the client on `reached` for a chat session: the one that
    // client reached (a listener bound to every interface would say 0.0.0.0), or behind NAT
    // the public one the operator names; an IPv6 address in brackets ("[2001:db8::1]").
    QString announcedAddress(const Socket &reached) const;
    // Folder for the chat transcripts; empty means the working directory, beside database.mdb.
    QString transcriptDirectory;
    // Newest lines a connection's log pane keeps; 0 keeps none (headless).
    int logPaneLines = 500;
    // Headless: whether the panes' lines (the protocol trace) go to standard output besides the
    // event log.
    bool protocolTrace = true;
    // The ports chat sessions listen on, drawn from this range (both ends included); a firewall
    // opens just these. load() keeps the defaults, with a warning, for a range that is not one.
    int sessionPortFirst = 32768;
    int sessionPortLast = 65535;

    // Bytes a connection may have queued for sending (it does not read them); past that it is
    // closed as a dropped connection.
    qint64 sendQueueLimit = 4 << 20;
    // Seconds a connection may stay without logging in before it is closed; 0: forever.
    int loginTimeout = 60;
    // Connections one remote address may hold at once on the notification server; 0: any.
    int connectionsPerAddress = 16;
    // Whether that limit applies to loopback too (local tools, tests and benchmarks).
    bool limitLoopback = false;
    // Seconds output may wait for a connection that takes none of it; then the connection is
    // dropped. 0: no limit.
    int stallTimeout = 30;
    int stallLimitMs() const { return std::min(stallTimeout, 86400) * 1000; }
    // Longest command line, and longest message, a chat participant may send, in bytes; a
    // connection that sends more is closed.
    int chatMessageLimit = 65536;
    // Chat sessions one user may have asked for (XFR) and not yet ended; 0: any.
    int sessionsPerUser = 32;
    // Bytes all connections together may have queued for sending; past that the connections
    // holding the most are dropped until the rest is under it. 0: no limit.
    qint64 outputLimit = qint64(256) << 20;
    // Bytes one session's transcript may grow to; 0: no limit.
    qint64 transcriptLimit = qint64(16) << 20;
    // Bytes of free space a transcript leaves on its disk; 0: no limit.
    qint64 transcriptDiskReserve = qint64(256) << 20;
    // Milliseconds between two rounds of presence notices about one user (a change of state,
    // or the state or name told again after a list edit or rename): rounds that come faster
    // reach their contacts as the latest state, once the pace allows. 0: every round at once.
    int presencePace = 1000;
    // Milliseconds between two rings of one invitee by one caller once RingBurst came in a row;
    // a CAL that comes sooner is refused. 0: no pace.
    int ringPace = 1000;

    // Cluster mode: a libpq connection string ("host=db1,db2 dbname=msnpd
    // target_session_attrs=read-write"); empty, the default, means one server on database.mdb.
    QString cluster;
    // This server's name among the cluster's; empty means the host's name.
    QString nodeName;
    QString node() const;
    // Milliseconds a server of the cluster stays counted as alive without renewing its lease,
    // and between two looks for servers whose lease ran out.
    int clusterLease = 3000;
    int clusterSweep = 500;
    // Milliseconds connecting to the cluster's database, or one statement, may take.
    int clusterTimeout = 5000;

    // The keys (as msnpd.ini names them) whose values differ in `other`.
    QStringList changedKeys(const Settings &other) const;
    // Of changedKeys(), those a running server takes up only at its next start.
    static QStringList keysNeedingRestart()
    {
        return { QStringLiteral("DisplayName"), QStringLiteral("ListenAddress"),
                 QStringLiteral("Cluster"), QStringLiteral("NodeName"),
                 QStringLiteral("ClusterTimeout") };
    }

    // The file read when no other is named; a missing one means every default.
    static QString fileName() { return QStringLiteral("msnpd.ini"); }
    static Settings load(const QString &path);
    // Why a file cannot be read as settings (it does not exist, is a folder, or may not be
    // opened), as the end of one line; empty when it can. A file the operator did not name
    // (msnpd.ini in the folder) `mayBeMissing`: none means every default, but a folder in its
    // place, or one the server may not read, is a mistake all the same.
    static QString unreadable(const QString &path, bool mayBeMissing = false);
};

} // namespace platform
