#include "platform/settings.h"

#include <QDir>
#include <QSettings>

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
    return s;
}

} // namespace platform
