#include "platform/settings.h"

#include <QDir>
#include <QSettings>

using namespace Qt::StringLiterals;

namespace platform {

Settings Settings::load()
{
    return load(QDir::current().filePath(fileName()));
}

Settings Settings::load(const QString &path)
{
    Settings s;
    QSettings ini(path, QSettings::IniFormat);
    auto text = [&ini](const char *key, QString &value) {
        value = ini.value(QLatin1StringView(key), value).toString();
    };
    text("DisplayName", s.displayName);
    text("DownloadUrl", s.downloadUrl);
    text("InfoUrl", s.infoUrl);
    text("DefaultPassword", s.defaultpassword);
    text("PublicAddress", s.publicAddress);
    text("TranscriptDirectory", s.transcriptDirectory);
    bool ok = false;
    const int lines = ini.value(QLatin1StringView("LogPaneLines"), s.logPaneLines).toInt(&ok);
    if (ok && lines > 0)
        s.logPaneLines = lines;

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
