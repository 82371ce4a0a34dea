#include "platform/settings.h"

#include "platform/socket.h"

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
    compare("Cluster", cluster, other.cluster);
    compare("NodeName", nodeName, other.nodeName);
    compare("ClusterLease", clusterLease, other.clusterLease);
    compare("ClusterSweep", clusterSweep, other.clusterSweep);
    compare("ClusterTimeout", clusterTimeout, other.clusterTimeout);
    return keys;
}

QString Settings::unreadable(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return u"no such file: "_s + path;
    if (info.isDir())
        return path + u" is a folder, not a settings file"_s;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return u"cannot read "_s + path + u": "_s + file.errorString();
    return {};
}

Settings Settings::load(const QString &path)
{
    Settings s;
    QSettings ini(path, QSettings::IniFormat);
    // A value with an unquoted comma is read as a list ("host=db1,db2 dbname=msnpd"): it is
    // taken whole, commas and all, not as nothing.
    auto text = [&ini](const char *key, QString &value) {
        const QVariant read = ini.value(QLatin1StringView(key), value);
        value = read.typeId() == QMetaType::QStringList ? read.toStringList().join(u',')
                                                        : read.toString();
    };
    text("DisplayName", s.displayName);
    text("DownloadUrl", s.downloadUrl);
    text("InfoUrl", s.infoUrl);
    text("DefaultPassword", s.defaultpassword);
    text("PublicAddress", s.publicAddress);
    text("ListenAddress", s.listenAddress);
    // Clients are told to connect to it as "address:port": it must be an IPv4 address.
    if (!s.publicAddress.isEmpty()) {
        const QHostAddress parsed(s.publicAddress);
        if (parsed.protocol() != QAbstractSocket::IPv4Protocol) {
            qWarning("%s: PublicAddress must be an IPv4 address such as 203.0.113.7, not \"%s\"; "
                     "chat sessions announce the address each client reached",
                qPrintable(path), qPrintable(s.publicAddress));
            s.publicAddress.clear();
        } else {
            s.publicAddress = parsed.toString(); // as clients read it: no leading zeros
        }
    }
    text("TranscriptDirectory", s.transcriptDirectory);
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
    text("Cluster", s.cluster);
    text("NodeName", s.nodeName);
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
