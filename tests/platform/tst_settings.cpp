// msnpd.ini as the operator writes it: values taken, and values that cannot be used.

#include "platform/settings.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The warnings given while this lives.
class Warnings
{
public:
    // The pointer is set before the handler goes in, so a warning given right after the switch
    // already finds its list. One instance at a time: a second would take over the shared pointer,
    // and its end would clear it for both.
    Warnings()
    {
        s_lines = &lines;
        m_previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &, const QString &text) {
                // Messages of other types are dropped rather than passed on to the previous
                // handler.
                if (type == QtWarningMsg && s_lines)
                    s_lines->append(text);
            });
    }
    ~Warnings()
    {
        // The old handler returns first, so the pointer is cleared only once no new message is
        // sent to this one.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    // A copy's destructor would put the handler back and clear the pointer while the first object
    // still collects.
    Warnings(const Warnings &) = delete;
    Warnings &operator=(const Warnings &) = delete;

    QStringList lines;

private:
    // Static because a lambda must capture nothing to convert to the plain function pointer
    // qInstallMessageHandler takes, so the handler cannot reach the object itself.
    static inline QStringList *s_lines = nullptr;
    QtMessageHandler m_previous;
};

// The settings read from an msnpd.ini holding `ini`.
platform::Settings loaded(const QByteArray &ini)
{
    // The folder and its file are deleted on return, so load has to finish reading before it gives
    // back the settings.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("msnpd.ini")));
    // A short write counts as a failure too. qFatal ends the whole program, as QVERIFY's bare
    // return does not fit a function that returns a value.
    if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    // Closing flushes QFile's buffer; without it load could find the file still empty.
    file.close();
    return platform::Settings::load(file.fileName());
}

} // namespace

// Qt Test runs a slot once for each row its _data partner adds, and the fetched column names and
// types must match those declared there.
class tst_Settings : public QObject
{
    Q_OBJECT
private slots:
    void sessionPorts_data();
    void sessionPorts();
    void publicAddress_data();
    void publicAddress();
    void textWithCommas_data();
    void textWithCommas();
    void textThatWouldBreakALineIsRefused_data();
    void textThatWouldBreakALineIsRefused();
    void packagedFileShowsTheDefaults();
};

void tst_Settings::sessionPorts_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");

    // Taken from a default-constructed Settings, so the expected values follow a changed default.
    // Two rows still lean on its size: 50000 must not exceed the default last port, and 20000 must
    // lie below the default first.
    const int defaultFirst = platform::Settings().sessionPortFirst;
    const int defaultLast = platform::Settings().sessionPortLast;
    QTest::newRow("not set") << QByteArray() << defaultFirst << defaultLast;
    QTest::newRow("both set") << "SessionPortFirst=40000\nSessionPortLast=40099\n"_ba << 40000
                              << 40099;
    QTest::newRow("one port") << "SessionPortFirst=40000\nSessionPortLast=40000\n"_ba << 40000
                              << 40000;
    // The range is judged after the missing key has its default: 50000 up to the default last port
    // is in order, so the one key given is taken.
    QTest::newRow("only the first, below the default last")
        << "SessionPortFirst=50000\n"_ba << 50000 << defaultLast;
    QTest::newRow("whole range of ports")
        << "SessionPortFirst=1\nSessionPortLast=65535\n"_ba << 1 << 65535;
    QTest::newRow("first above last keeps the defaults")
        << "SessionPortFirst=40099\nSessionPortLast=40000\n"_ba << defaultFirst << defaultLast;
    // 20000 is a valid port, but paired with the default first port the range would run backwards,
    // so it is not taken.
    QTest::newRow("only the last, below the default first")
        << "SessionPortLast=20000\n"_ba << defaultFirst << defaultLast;
    // The two ports stand or fall together: 100 would do as a last port, yet it goes with the
    // refused 0.
    QTest::newRow("port 0 keeps the defaults")
        << "SessionPortFirst=0\nSessionPortLast=100\n"_ba << defaultFirst << defaultLast;
    // 65536 is one past the highest port, and it takes the valid 60000 down with it.
    QTest::newRow("past 65535 keeps the defaults")
        << "SessionPortFirst=60000\nSessionPortLast=65536\n"_ba << defaultFirst << defaultLast;
    QTest::newRow("not a number keeps the defaults")
        << "SessionPortFirst=high\nSessionPortLast=40000\n"_ba << defaultFirst << defaultLast;
}

void tst_Settings::sessionPorts()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, first);
    QFETCH(int, last);
    const platform::Settings s = loaded(ini);
    QCOMPARE(s.sessionPortFirst, first);
    QCOMPARE(s.sessionPortLast, last);
}

void tst_Settings::publicAddress_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("announced"); // empty: the address each client reached
    QTest::newRow("not set") << QByteArray() << QString();
    QTest::newRow("an IPv4 address") << "PublicAddress=203.0.113.7\n"_ba << u"203.0.113.7"_s;
    QTest::newRow("not an address") << "PublicAddress=not-an-ip\n"_ba << QString();
    QTest::newRow("a host name") << "PublicAddress=chat.example.com\n"_ba << QString();
    // Only a bare IPv4 address is kept; a well-formed IPv6 one leaves the setting empty just as a
    // host name does.
    QTest::newRow("an IPv6 address") << "PublicAddress=2001:db8::7\n"_ba << QString();
    QTest::newRow("an address and a port") << "PublicAddress=203.0.113.7:1863\n"_ba << QString();
}

void tst_Settings::publicAddress()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, announced);
    QCOMPARE(loaded(ini).publicAddress, announced);
}

void tst_Settings::textWithCommas_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("cluster");
    QTest::addColumn<QString>("downloadUrl");
    // QSettings, Qt's INI reader, makes a list of an unquoted value with commas; here the text
    // must come back whole. The later equals signs belong to the value too: only the first ends
    // the key.
    QTest::newRow("two hosts") << "Cluster=host=db1,db2 dbname=msnpd user=msnpd\n"_ba
                               << u"host=db1,db2 dbname=msnpd user=msnpd"_s << QString();
    QTest::newRow("quoted") << "Cluster=\"host=db1,db2 dbname=msnpd\"\n"_ba
                            << u"host=db1,db2 dbname=msnpd"_s << QString();
    QTest::newRow("a comma in a URL") << "DownloadUrl=http://x.org/a,b\n"_ba << QString()
                                      << u"http://x.org/a,b"_s;
}

// The documented two-host form must not turn cluster mode off.
void tst_Settings::textWithCommas()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, cluster);
    QFETCH(QString, downloadUrl);
    const platform::Settings s = loaded(ini);
    QCOMPARE(s.cluster, cluster);
    // An empty column means the row says nothing about the URL, whereas the cluster is compared in
    // every row.
    if (!downloadUrl.isEmpty())
        QCOMPARE(s.downloadUrl, downloadUrl);
}

// A value that would add a line to a reply (DownloadUrl in CVR) or to the log, or split one word
// of a reply in two, is refused with a warning that shows it escaped; the default stays.
void tst_Settings::textThatWouldBreakALineIsRefused_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");   // as read; empty: the default
    QTest::addColumn<QString>("warning"); // a warning holds this; empty: no warning

    const platform::Settings defaults;
    // The file holds a backslash and a letter, not real control characters. Reading turns \r\n
    // into the bytes 0d 0a, and the warning must spell them \x0d\x0a.
    QTest::newRow("DownloadUrl with an escaped line break")
        << "DownloadUrl=http://x.org/a\\r\\nOUT OTH\n"_ba << u"DownloadUrl"_s << defaults.downloadUrl
        << u"http://x.org/a\\x0d\\x0aOUT OTH"_s;
    // A space is printable, so the warning shows it as it is.
    QTest::newRow("DownloadUrl with a space")
        << "DownloadUrl=\"http://x.org/a b\"\n"_ba << u"DownloadUrl"_s << defaults.downloadUrl
        << u"http://x.org/a b"_s;
    QTest::newRow("InfoUrl with a NUL") << "InfoUrl=http://x.org/\\0\n"_ba << u"InfoUrl"_s
                                        << defaults.infoUrl << u"http://x.org/\\x00"_s;
    QTest::newRow("DisplayName with an escape character")
        << "DisplayName=Chat\\x1b]0 owned\\x07\n"_ba << u"DisplayName"_s << defaults.displayName
        << u"Chat\\x1b]0 owned\\x07"_s;
    // The escape ends at S, which is no hex digit, giving U+0085: above ASCII, but still a control
    // character.
    QTest::newRow("DisplayName with a C1 control")
        << "DisplayName=Chat\\x85Server\n"_ba << u"DisplayName"_s << defaults.displayName
        << u"Chat\\x85Server"_s;
    QTest::newRow("PublicAddress with a line break")
        << "PublicAddress=203.0.113.7\\nOUT\n"_ba << u"PublicAddress"_s << QString()
        << u"203.0.113.7\\x0aOUT"_s;
    QTest::newRow("ListenAddress with a space")
        << "ListenAddress=\"127.0.0.1 ::1\"\n"_ba << u"ListenAddress"_s << QString()
        << u"127.0.0.1 ::1"_s;
    QTest::newRow("NodeName with a line break")
        << "NodeName=chat1\\nchat2\n"_ba << u"NodeName"_s << QString() << u"chat1\\x0achat2"_s;
    QTest::newRow("TranscriptDirectory with a tab")
        << "TranscriptDirectory=/srv/chat\\tlogs\n"_ba << u"TranscriptDirectory"_s << QString()
        << u"/srv/chat\\x09logs"_s;
    // Where no word of a reply carries them, spaces and letters beyond ASCII are taken.
    QTest::newRow("DisplayName with spaces") << "DisplayName=Office Messenger\n"_ba
                                             << u"DisplayName"_s << u"Office Messenger"_s << QString();
    QTest::newRow("TranscriptDirectory with a space")
        << "TranscriptDirectory=/srv/chat logs\n"_ba << u"TranscriptDirectory"_s
        << u"/srv/chat logs"_s << QString();
    // The bytes are UTF-8: d0 a7 is U+0427, d0 b0 is U+0430 and d1 82 is U+0442.
    QTest::newRow("DisplayName beyond Latin-1") << "DisplayName=\xd0\xa7\xd0\xb0\xd1\x82\n"_ba
                                                << u"DisplayName"_s << u"\u0427\u0430\u0442"_s
                                                << QString();
}

void tst_Settings::textThatWouldBreakALineIsRefused()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, warning);
    // Must exist before the settings are loaded, or their warnings would be missed.
    Warnings warnings;
    const platform::Settings s = loaded(ini);
    // A row with a new key needs an entry here: value() gives an empty string for an unknown key,
    // which a row expecting an empty default would accept.
    const QHash<QString, QString> read = {
        {u"DownloadUrl"_s, s.downloadUrl}, {u"InfoUrl"_s, s.infoUrl},
        {u"DisplayName"_s, s.displayName}, {u"PublicAddress"_s, s.publicAddress},
        {u"ListenAddress"_s, s.listenAddress}, {u"NodeName"_s, s.nodeName},
        {u"TranscriptDirectory"_s, s.transcriptDirectory}};
    QCOMPARE(read.value(key), value);
    if (warning.isEmpty()) {
        QCOMPARE(warnings.lines, QStringList());
        return;
    }
    // One refused value, one warning. A failed comparison returns here, so first() is not called
    // on an empty list.
    QCOMPARE(warnings.lines.size(), 1);
    const QString &line = warnings.lines.first();
    QVERIFY2(line.contains(key) && line.contains(warning), qPrintable(line));
    // Nothing of the value reaches the warning unescaped.
    for (const QChar c : line)
        QVERIFY2(c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() > 0x9f),
            qPrintable(line));
}

// The settings file the package installs shows every key commented out with its default: taken
// in, each line changes nothing and draws no warning (a value that could not be used would).
void tst_Settings::packagedFileShowsTheDefaults()
{
    QFile packaged(QStringLiteral(MSNPD_PACKAGED_SETTINGS));
    QVERIFY2(packaged.open(QIODevice::ReadOnly), qPrintable(packaged.errorString()));
    const QByteArray shipped = packaged.readAll();
    // ";Key=value" lines are the keys, "; text" the explanations.
    const QRegularExpression key(u"^;(?=[A-Za-z]+=)"_s, QRegularExpression::MultilineOption);
    // With no match the uncommented text would equal the shipped one, and the test would pass
    // without trying a single key.
    QVERIFY(QString::fromUtf8(shipped).count(key) > 0);
    // The lookahead is not part of the match, so only the semicolon goes: ";Key=value" becomes
    // "Key=value", while "; text" stays a comment.
    const QByteArray uncommented = QString::fromUtf8(shipped).replace(key, QString()).toUtf8();
    // Set before both loads, since it acts only on warnings that come after it; the pattern
    // matches any text.
    QTest::failOnWarning(QRegularExpression(u".*"_s));
    const platform::Settings defaults;
    QCOMPARE(loaded(shipped).changedKeys(defaults), QStringList());
    QCOMPARE(loaded(uncommented).changedKeys(defaults), QStringList());
}

// Q_OBJECT in a .cpp file needs its moc output included at the end, after the class is defined.
QTEST_MAIN(tst_Settings)
#include "tst_settings.moc"
