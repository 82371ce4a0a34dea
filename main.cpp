// msnpd: wires the platform, the store and the servers together, and nothing more.

#include "admin/admin.h"
#include "admin/commands.h"
#ifdef MSNPD_CLUSTER
#include "cluster/node.h"
#endif
#include "notification/connections.h"
#include "notification/form1.h"
#include "notification/status.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/fdsocket.h"
#include "platform/passwatch.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "platform/terminal.h"
#include "platform/termination.h"
#include "store/sqlite/database.h"
#include "store/open.h"
#include "switchboard/cookies.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

void say(const QString &line, std::FILE *to = stderr)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

[[noreturn]] void fail(const QString &message)
{
    say("msnpd: "_L1 + message);
    std::_Exit(1);
}

// A start-up failure of the desktop program: on standard error and in a message box, since
// whoever started it from a menu sees no terminal. Headless, on standard error alone.
[[noreturn]] void failStart(const QString &message, bool headless, const QString &title)
{
    say("msnpd: "_L1 + message);
    if (!headless && qobject_cast<QApplication *>(QCoreApplication::instance()))
        QMessageBox::critical(nullptr, title, u"The server could not start:\n\n"_s + message);
    std::_Exit(1);
}

struct Options
{
    bool headless = false;
    bool initDatabase = false;
    bool operatorCommand = false;
    bool status = false;
    quint16 port = 1863;
    // The folder given with --directory, made absolute; empty means the working directory.
    QString directory;
    // The settings file given with --config, made absolute from the folder the command was run
    // in; empty means msnpd.ini in the working directory.
    QString config;
};

Options parseOptions(QCommandLineParser &parser, const QStringList &arguments)
{
    parser.setApplicationDescription(
            u"Chat server for MSN Messenger clients (protocol MSNP4): the notification server "
            "and its switchboard chat sessions."_s);
    const QCommandLineOption help({ u"h"_s, u"help"_s }, u"Show this help and exit."_s);
    const QCommandLineOption version({ u"v"_s, u"version"_s }, u"Show the version and exit."_s);
    const QCommandLineOption headless(
            u"headless"_s,
            u"Run without windows; print the event log and (unless ProtocolTrace=false) every "
            "log-pane line to standard output."_s);
    const QCommandLineOption port(u"port"_s, u"Listen on port N instead of 1863."_s, u"N"_s);
    const QCommandLineOption init(
            u"init-database"_s,
            u"Create a new, empty database.mdb in the working directory and exit."_s);
    const QCommandLineOption directory(u"directory"_s,
        u"Work in DIR (database.mdb, msnpd.ini, transcripts) instead of the current folder."_s,
        u"DIR"_s);
    const QCommandLineOption config(u"config"_s,
        u"Read the settings from FILE instead of msnpd.ini in the working directory; SIGHUP "
        "reads FILE again. A relative FILE is taken from the current folder, not from "
        "--directory. A FILE that cannot be read ends the program."_s,
        u"FILE"_s);
    const QCommandLineOption status(u"status"_s,
        u"Print the counts of the server running in the folder and who is online, and exit."_s);
    parser.addOptions({help, version, headless, port, init, directory, config, status});
    parser.addOptions(admin::commandOptions());
    parser.addPositionalArgument(u"NAME"_s, u"The new friendly name, with --set-friendlyname."_s,
                                 u"[NAME]"_s);

    if (!parser.parse(arguments))
        fail(parser.errorText());
    if (parser.isSet(help)) {
        // The parser runs before the application object, so it cannot know our name.
        say(parser.helpText().replace(u"<executable_name>"_s, u"msnpd"_s).trimmed(), stdout);
        std::exit(0);
    }
    if (parser.isSet(version)) {
        say(u"msnpd "_s + QLatin1StringView(MSNPD_VERSION), stdout);
        std::exit(0);
    }
    Options options;
    options.operatorCommand = admin::commandRequested(parser);
    if (!options.operatorCommand && !parser.positionalArguments().isEmpty())
        fail(u"unexpected argument: "_s + parser.positionalArguments().first());

    options.headless = parser.isSet(headless);
    options.initDatabase = parser.isSet(init);
    options.status = parser.isSet(status);
    if (options.status && (options.headless || options.initDatabase || options.operatorCommand))
        fail(u"--status runs on its own (--directory aside)"_s);
    if (parser.isSet(port)) {
        bool ok = false;
        const uint value = parser.value(port).toUInt(&ok);
        if (!ok || value == 0 || value > 65535)
            fail(u"--port needs a number from 1 to 65535"_s);
        options.port = quint16(value);
    }
    if (parser.isSet(directory)) {
        const QFileInfo folder(parser.value(directory));
        if (!folder.isDir())
            fail(u"--directory: no such folder: "_s + parser.value(directory));
        options.directory = folder.absoluteFilePath();
    }
    // Named, the file must be there: a server that silently ran on every default because of a
    // misspelt path would be a worse surprise than one that does not start.
    if (parser.isSet(config)) {
        if (parser.value(config).isEmpty())
            fail(u"--config needs the name of a settings file"_s);
        options.config = QFileInfo(parser.value(config)).absoluteFilePath();
        if (const QString why = platform::Settings::unreadable(options.config); !why.isEmpty())
            fail(u"--config: "_s + why);
    }
    return options;
}

// Every connection and every chat session's listener is a descriptor: the soft limit (often
// 1,024) goes up to the hard one, which only the administrator sets.
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The settings file: the one named with --config, or msnpd.ini in the working directory.
QString settingsPath(const Options &options)
{
    return options.config.isEmpty()
        ? QDir::current().absoluteFilePath(platform::Settings::fileName())
        : options.config;
}

bool displayAvailable()
{
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY")
            || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char **argv)
{
    // Every file made from here on (database, its copies and journals, transcripts) is the
    // owner's alone: they hold passwords and conversations.
    ::umask(077);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    Options options = parseOptions(parser, arguments);
    // A reader of standard output that goes away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes the write that passes it fail (and be reported) instead of
    // ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    raiseDescriptorLimit();
    // Every file is found relative to the working directory from here on.
    if (!options.directory.isEmpty() && !QDir::setCurrent(options.directory))
        fail(u"--directory: cannot work in "_s + options.directory);

    if (options.initDatabase) {
        try {
            store::sqlite::Database::initDatabase(QDir::currentPath());
        } catch (const store::StartupError &e) {
            fail(QString::fromLocal8Bit(e.what()));
        }
        say(u"Created a new, empty database.mdb in "_s + QDir::currentPath(), stdout);
        return 0;
    }

    if (options.status) {
        QCoreApplication app(argc, argv);
        const notification::StatusPort::Answer answer
            = notification::StatusPort::ask(QDir::currentPath());
        if (!answer.ok)
            fail(answer.text);
        std::fputs(answer.text.toLocal8Bit().constData(), stdout);
        return 0;
    }

    if (options.operatorCommand) {
        if (parser.isSet(u"headless"_s) || parser.isSet(u"port"_s))
            fail(u"an operator command runs on its own, without --headless or --port"_s);
        // A folder in place of msnpd.ini would mean every default: database.mdb, say, where
        // the settings name a cluster's database.
        if (const QString why = platform::Settings::unreadable(settingsPath(options), true);
            !why.isEmpty())
            fail(why);
        QCoreApplication app(argc, argv);
        // The settings say whether the users are in database.mdb or in a cluster's database.
        return admin::runCommand(parser, platform::Settings::load(settingsPath(options)));
    }

    if (!options.headless && !displayAvailable()) {
        say(u"msnpd: no display available; running headless."_s);
        options.headless = true;
    }

    // Qt's UNIX event dispatcher: it delivers a posted send completion before it polls again,
    // where the glib one makes every completion wait for a full pass.
    qputenv("QT_NO_GLIB", "1");
    std::unique_ptr<QCoreApplication> app;
    if (options.headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    // The settings file as this server uses it; read again on SIGHUP.
    const QFileInfo folderFile(QDir::current().absoluteFilePath(platform::Settings::fileName()));
    const QString settingsFile = settingsPath(options);
    // An msnpd.ini left in the folder (where an earlier setup kept it, say) is not read: said
    // once, so that nobody expects its edits to work.
    if (!options.config.isEmpty() && folderFile.exists()
        && folderFile.canonicalFilePath() != QFileInfo(settingsFile).canonicalFilePath())
        platform::events::log(platform::events::Priority::Warning,
            u"%1 is ignored: the settings come from %2 (--config)"_s.arg(
                folderFile.absoluteFilePath(), settingsFile));
    // A missing msnpd.ini means every default; a folder in its place, or one the server may not
    // read, is a mistake to correct, as a --config file that is not there.
    if (const QString why = platform::Settings::unreadable(settingsFile, true); !why.isEmpty())
        failStart(why, options.headless, platform::Settings().displayName);
    auto loadSettings = [headless = options.headless, &settingsFile] {
        platform::Settings loaded = platform::Settings::load(settingsFile);
        // Headless, log lines go to standard output and nobody looks at a pane: none are kept.
        if (headless)
            loaded.logPaneLines = 0;
        // Transcripts go beside database.mdb (the working directory) unless the operator says
        // otherwise; a relative TranscriptDirectory is taken from there too.
        loaded.transcriptDirectory
            = QDir::current().absoluteFilePath(loaded.transcriptDirectory);
        return loaded;
    };
    platform::Settings settings = loadSettings();
    platform::SystemClock clock;
    platform::ProcessRandom random;

    // Start-up: arm the listener, then open the store.
    // SIGINT and SIGTERM are caught from here on, so that one that comes during the start-up
    // compaction waits for the server to be up and then shuts it down as usual, instead of
    // leaving database2.mdb behind for the operator to remove.
    platform::Termination termination;

    // One server per folder: a second one would compact the database under the first. Taken
    // before the port, so that a second start names the server already running.
    std::unique_ptr<QLockFile> hold;
    try {
        hold = store::sqlite::Database::holdFolder(QDir::currentPath());
    } catch (const store::StartupError &e) {
        failStart(QString::fromLocal8Bit(e.what()), options.headless, settings.displayName);
    }

    platform::Poller poller;
    // A pass of the event loop that holds every connection up for long is reported, with what
    // ran in it.
    platform::PassWatch passWatch([](const QString &line) { qWarning("%s", qPrintable(line)); });
    auto listener = std::make_unique<platform::FdListener>(poller);
    listener->bindTo(settings.listenAddress);
    if (!listener->listen(options.port)) {
        hold.reset();
        const QString where = settings.listenAddress.isEmpty()
            ? QString()
            : u" of %1 (ListenAddress)"_s.arg(settings.listenAddress);
        failStart(u"cannot listen on port %1%2: %3"_s.arg(QString::number(options.port), where,
                      listener->errorString()),
                  options.headless, settings.displayName);
    }

    // In a cluster the folder stays held (transcripts, the status socket) while the server runs.
    std::unique_ptr<store::Store> database;
    try {
        database = store::openForServer(settings, QDir::currentPath(), hold);
    } catch (const store::StartupError &e) {
        failStart(QString::fromLocal8Bit(e.what()), options.headless, settings.displayName);
    }

#ifdef MSNPD_CLUSTER
    // With Cluster set: this server among the others, on the database they share. Joined before
    // the notification server exists: no client is served until it is linked.
    std::unique_ptr<cluster::Node> node;
    if (!settings.cluster.isEmpty()) {
        try {
            node = cluster::Node::join(settings);
        } catch (const store::StartupError &e) {
            failStart(QString::fromLocal8Bit(e.what()), options.headless, settings.displayName);
        }
    }
#endif

    switchboard::CKI cookies(clock, random);
    notification::NotificationServer server({ clock, random, settings, *database, cookies, poller },
                                            std::move(listener));
    QObject::connect(&server, &notification::NotificationServer::shutdownComplete, app.get(),
                     [] { QCoreApplication::exit(0); });
#ifdef MSNPD_CLUSTER
    if (node) {
        node->link(server.presence());
        server.presence().joinCluster(node->directory(), node->router());
    }
#endif

    // Headless, the counts the window's status line shows go to standard output on request
    // and as shutdown begins.
    auto printStatus = [&server, headless = options.headless] {
        if (headless)
            say(u"msnpd: "_s + notification::Status::of(server).text(), stdout);
    };
    QObject::connect(&termination, &platform::Termination::statusRequested, &server, printStatus);
    // SIGHUP: the settings file again. Every part of the server reads its settings where it uses
    // them, so a new value holds from its next use (a limit per connection or per session for
    // the ones that come next); the line says which keys changed and which wait for a restart.
    // The file as last read, restart-only keys and all: what a reload compares with.
    platform::Settings lastRead = settings;
    QObject::connect(&termination, &platform::Termination::reloadRequested, &server, [&] {
        // A file named with --config that has gone, or any settings file replaced by a folder
        // or no longer readable, is a mistake to correct, not a wish for every default: the
        // server keeps what it has. (msnpd.ini in the folder may go: that means the defaults.)
        if (const QString why
            = platform::Settings::unreadable(settingsFile, options.config.isEmpty());
            !why.isEmpty()) {
            platform::events::log(platform::events::Priority::Warning,
                u"settings not reloaded: "_s + why + u"; the running ones stay"_s);
            return;
        }
        const platform::Settings loaded = loadSettings();
        const QStringList changed = lastRead.changedKeys(loaded);
        lastRead = loaded;
        const platform::Settings kept = settings;
        settings = loaded;
        QStringList later;
        for (const QString &key : platform::Settings::keysNeedingRestart()) {
            if (changed.contains(key))
                later.append(key);
        }
        // What only a restart changes stays as the server started with it.
        settings.displayName = kept.displayName;
        settings.listenAddress = kept.listenAddress;
        poller.output().setLimit(settings.outputLimit);
#ifdef MSNPD_CLUSTER
        if (node)
            node->follow(settings);
#endif
        QString line = u"settings reloaded from "_s + settingsFile + u": "_s
                       + (changed.isEmpty() ? u"nothing changed"_s
                                            : changed.join(u", "_s) + u" changed"_s);
        if (!later.isEmpty())
            line += u"; "_s + later.join(u", "_s) + u" takes effect at the next start"_s;
        platform::events::log(platform::events::Priority::Info, line);
    });
    QObject::connect(&termination, &platform::Termination::requested, &server, [&] {
        printStatus();
        server.shutdown();
    });

    // msnpd --status, by the server's user.
    notification::StatusPort statusPort(server, QDir::currentPath());
    if (!statusPort.isListening())
        platform::events::log(platform::events::Priority::Warning,
            u"msnpd --status will find no server: cannot listen on %1: %2"_s.arg(
                notification::StatusPort::path(QDir::currentPath()), statusPort.errorString()));

    std::unique_ptr<notification::Form1> window;
    std::unique_ptr<admin::admin> userDatabase;
    std::unique_ptr<platform::LogOutput> log;
    if (options.headless) {
        log = std::make_unique<platform::LogOutput>(poller);
        // Event lines leave with the rest of the pass's output, in the order they were made.
        platform::events::setSink(
            [&log](platform::events::Priority priority, const QString &text) {
                log->raw(platform::events::line(priority, text));
            });
        QObject::connect(&server, &notification::NotificationServer::logAppended,
                         [&log, &settings](int slot, const QString &line) {
                             if (settings.protocolTrace)
                                 log->line(slot, line);
                         });
        say(u"msnpd: listening on port %1"_s.arg(server.listener().port()), stdout);
    } else {
        window = std::make_unique<notification::Form1>(server, settings.displayName);
        userDatabase = std::make_unique<admin::admin>(*database, settings);
        QObject::connect(window.get(), &notification::Form1::adminRequested, userDatabase.get(),
                         &admin::admin::showWindow);
        window->show();
    }

    const int code = app->exec();
    statusPort.close();
#ifdef MSNPD_CLUSTER
    // The others tell this server's users' watchers at once.
    if (node)
        node->leave();
#endif
    // Shutdown ends the process at once: sessions, windows and connections go with it. What the
    // last pass gathered (transcript lines, replies) is written first.
    poller.flushPending();
    // Writes still under way are made before the file is closed.
    database.reset();
    std::fflush(stdout);
    std::_Exit(code);
}
