#include "platform/settings.h"

#include "platform/socket.h"
#include "platform/terminal.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>
#include <QSysInfo>

#include <limits>
#include <type_traits>

using namespace Qt::StringLiterals;

namespace platform {

QString Settings::announcedAddress(const Socket &reached) const
{
    const QString address = publicAddress.isEmpty() ? reached.localAddress() : publicAddress;
    // An IPv6 literal is bracketed, so that "address:port" can be told apart.
    if (address.contains(u':') && !address.startsWith(u'['))
        return u'[' + address + u']';
    return address;
}

QString Settings::node() const
{
    return nodeName.isEmpty() ? QSysInfo::machineHostName() : nodeName;
}

QStringList Settings::changedKeys(const Settings &other) const
{
    QStringList keys;
    auto compare = [&keys](const char *key, const auto &mine, const auto &theirs) {
        if (mine != theirs)
            keys.append(QLatin1StringView(key));
    };
    compare("DisplayName", displayName, other.displayName);
    compare("DownloadUrl", downloadUrl, other.downloadUrl);
    compare("InfoUrl", infoUrl, other.infoUrl);
    compare("DefaultPassword", defaultpassword, other.defaultpassword);
    compare("PublicAddress", publicAddress, other.publicAddress);
    compare("ListenAddress", listenAddress, other.listenAddress);
    compare("TranscriptDirectory", transcriptDirectory, other.transcriptDirectory);
    compare("LogPaneLines", logPaneLines, other.logPaneLines);
    compare("ProtocolTrace", protocolTrace, other.protocolTrace);
    compare("SessionPortFirst", sessionPortFirst, other.sessionPortFirst);
    compare("SessionPortLast", sessionPortLast, other.sessionPortLast);
    compare("SendQueueLimit", sendQueueLimit, other.sendQueueLimit);
    compare("LoginTimeout", loginTimeout, other.loginTimeout);
    compare("ConnectionsPerAddress", connectionsPerAddress, other.connectionsPerAddress);
    compare("LimitLoopback", limitLoopback, other.limitLoopback);
    compare("StallTimeout", stallTimeout, other.stallTimeout);
    compare("ChatMessageLimit", chatMessageLimit, other.chatMessageLimit);
    compare("SessionsPerUser", sessionsPerUser, other.sessionsPerUser);
    compare("OutputLimit", outputLimit, other.outputLimit);
    compare("TranscriptLimit", transcriptLimit, other.transcriptLimit);
    compare("TranscriptDiskReserve", transcriptDiskReserve, other.transcriptDiskReserve);
    compare("PresencePace", presencePace, other.presencePace);
    compare("RingPace", ringPace, other.ringPace);
    compare("Cluster", cluster, other.cluster);
    compare("NodeName", nodeName, other.nodeName);
    compare("ClusterLease", clusterLease, other.clusterLease);
    compare("ClusterSweep", clusterSweep, other.clusterSweep);
    compare("ClusterTimeout", clusterTimeout, other.clusterTimeout);
    return keys;
}

QString Settings::unreadable(const QString &path, bool mayBeMissing)
{
    const QFileInfo info(path);
    if (!info.exists())
        return mayBeMissing ? QString() : u"no such file: "_s + path;
    if (info.isDir())
        return path + u" is a folder, not a settings file"_s;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return u"cannot read "_s + path + u": "_s + file.errorString();
    return {};
}

namespace {

// What a text setting may hold. Every one but the password and the connection string reaches
// a reply or a log line, where a control character would start a line of its own (a DownloadUrl
// holding CR LF adds a command after every CVR reply); the URLs and the addresses are words
// of a reply, which a space would split in two.
enum class Text { Any, OneLine, OneWord };

// Why `value` cannot be taken as `kind`; empty when it can.
QString textProblem(const QString &value, Text kind)
{
    if (kind == Text::Any)
        return {};
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f))
            return u"cannot hold control characters"_s;
        if (u == u' ' && kind == Text::OneWord)
            return u"cannot hold spaces"_s;
    }
    return {};
}

// A value as a warning shows it: control characters and the backslash as \xNN.
QString escaped(const QString &value)
{
    return QString::fromLatin1(terminalSafe(value));
}

} // namespace

Settings Settings::load(const QString &path)
{
    Settings s;
    QSettings ini(path, QSettings::IniFormat);
    // A value with an unquoted comma is read as a list ("host=db1,db2 dbname=msnpd"): it is
    // taken whole, commas and all, not as nothing. One it cannot be leaves the default, with a
    // warning that shows it escaped.
    auto text = [&ini, &path](const char *key, QString &value, Text kind) {
        const QVariant read = ini.value(QLatin1StringView(key), value);
        const QString taken = read.typeId() == QMetaType::QStringList
            ? read.toStringList().join(u',')
            : read.toString();
        if (const QString why = textProblem(taken, kind); !why.isEmpty()) {
            qWarning("%s: %s %s; \"%s\" is ignored and the default kept", qPrintable(path), key,
                qPrintable(why), qPrintable(escaped(taken)));
            return;
        }
        value = taken;
    };
    text("DisplayName", s.displayName, Text::OneLine);
    text("DownloadUrl", s.downloadUrl, Text::OneWord);
    text("InfoUrl", s.infoUrl, Text::OneWord);
    // Stored as a user's password: the store judges it when a user is added.
    text("DefaultPassword", s.defaultpassword, Text::Any);
    text("PublicAddress", s.publicAddress, Text::OneWord);
    text("ListenAddress", s.listenAddress, Text::OneWord);
    // Clients are told to connect to it as "address:port": it must be an IPv4 address.
    if (!s.publicAddress.isEmpty()) {
        const QHostAddress parsed(s.publicAddress);
        if (parsed.protocol() != QAbstractSocket::IPv4Protocol) {
            qWarning("%s: PublicAddress must be an IPv4 address such as 203.0.113.7, not \"%s\"; "
                     "chat sessions announce the address each client reached",
                qPrintable(path), qPrintable(escaped(s.publicAddress)));
            s.publicAddress.clear();
        } else {
            s.publicAddress = parsed.toString(); // as clients read it: no leading zeros
        }
    }
    text("TranscriptDirectory", s.transcriptDirectory, Text::OneLine);
    bool ok = false;
    const int lines = ini.value(QLatin1StringView("LogPaneLines"), s.logPaneLines).toInt(&ok);
    if (ok && lines > 0)
        s.logPaneLines = lines;

    // A whole number of at least `least`, or the default with a warning.
    auto number = [&ini, &path](const char *key, auto &value, qint64 least) {
        const QLatin1StringView name(key);
        if (!ini.contains(name))
            return;
        bool good = false;
        const qint64 read = ini.value(name).toLongLong(&good);
        if (good && read >= least && read <= std::numeric_limits<std::remove_reference_t<decltype(value)>>::max())
            value = read;
        else
            qWarning("%s: %s must be a whole number of at least %lld; using %lld", qPrintable(path),
                     key, least, qint64(value));
    };
    number("SendQueueLimit", s.sendQueueLimit, 65536);
    number("LoginTimeout", s.loginTimeout, 0);
    number("ConnectionsPerAddress", s.connectionsPerAddress, 0);
    number("ChatMessageLimit", s.chatMessageLimit, 1024);
    number("StallTimeout", s.stallTimeout, 0);
    number("SessionsPerUser", s.sessionsPerUser, 0);
    number("OutputLimit", s.outputLimit, 0);
    number("TranscriptLimit", s.transcriptLimit, 0);
    number("TranscriptDiskReserve", s.transcriptDiskReserve, 0);
    number("PresencePace", s.presencePace, 0);
    number("RingPace", s.ringPace, 0);
    // libpq reads any white space, line ends too, as the space between two of its settings.
    text("Cluster", s.cluster, Text::Any);
    text("NodeName", s.nodeName, Text::OneLine);
    number("ClusterLease", s.clusterLease, 500);
    number("ClusterSweep", s.clusterSweep, 100);
    number("ClusterTimeout", s.clusterTimeout, 100);
    // A password written into the connection string is as readable as this file.
    if (s.cluster.contains("password"_L1, Qt::CaseInsensitive)
        && (QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup)))
        qWarning("%s: Cluster holds a password and others may read this file; keep the password "
                 "in the server user's ~/.pgpass (mode 0600) instead",
                 qPrintable(path));
    s.limitLoopback = ini.value("LimitLoopback"_L1, s.limitLoopback).toBool();
    s.protocolTrace = ini.value("ProtocolTrace"_L1, s.protocolTrace).toBool();

    const auto first = "SessionPortFirst"_L1;
    const auto last = "SessionPortLast"_L1;
    if (ini.contains(first) || ini.contains(last)) {
        bool firstOk = false;
        bool lastOk = false;
        const int from = ini.value(first, s.sessionPortFirst).toInt(&firstOk);
        const int to = ini.value(last, s.sessionPortLast).toInt(&lastOk);
        if (firstOk && lastOk && 1 <= from && from <= to && to <= 65535) {
            s.sessionPortFirst = from;
            s.sessionPortLast = to;
        } else {
            qWarning("%s: SessionPortFirst and SessionPortLast must be ports from 1 to 65535, the "
                     "first no higher than the last; chat sessions use %d to %d",
                qPrintable(path), s.sessionPortFirst, s.sessionPortLast);
        }
    }
    return s;
}

} // namespace platform
