// The operator commands under arbitrary arguments and standard input, run in-process on a
// database of their own, as `msnpd --add-user ...` runs them.
//
// Input: the command (first byte), then up to three arguments, each ended by a NUL byte;
// what follows the third NUL is standard input.

#include "harness.h"

#include "admin/commands.h"
#include "platform/settings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

using namespace Qt::StringLiterals;

namespace {

constexpr auto DatabaseFile = "database.mdb"_L1;

// Every input starts from the same database, so that what one input added or removed neither
// changes what the next does nor slows it down.
void prepare()
{
    static const QByteArray pristine = [] {
        fuzz::application();
        static QTemporaryDir dir;
        makeDatabase(dir.path(), { { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
                                   { u"Bob@X.org"_s, u"b"_s, u"Bob"_s } });
        QDir::setCurrent(dir.path());
        // Never a terminal: the password is read from standard input, never prompted for.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::close(null);
        QFile file(DatabaseFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QFile::remove(DatabaseFile + "-journal"_L1);
    QFile file(DatabaseFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(pristine) != pristine.size())
        qFatal("fuzz_commands: cannot restore the database");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    prepare();
    static const char *const commands[]
            = { "--list-users", "--add-user", "--remove-user", "--set-password",
                "--set-friendlyname" };
    fuzz::Input input(data, size);
    QStringList arguments { u"msnpd"_s,
                            QString::fromLatin1(commands[input.byte() % std::size(commands)]) };
    QByteArray rest = input.bytes(size);
    for (int k = 0; k < 3; ++k) {
        const qsizetype end = rest.indexOf('\0');
        if (end < 0)
            break;
        arguments.append(QString::fromLocal8Bit(rest.left(end)));
        rest.remove(0, end + 1);
    }

    QCommandLineParser parser;
    parser.addOptions(admin::commandOptions());
    parser.addPositionalArgument(u"NAME"_s, u"The new friendly name"_s);
    if (!parser.parse(arguments) || !admin::commandRequested(parser))
        return 0;
    std::istringstream standardInput(rest.toStdString());
    std::streambuf *const kept = std::cin.rdbuf(standardInput.rdbuf());
    // The default settings: database.mdb in the folder.
    admin::runCommand(parser, platform::Settings());
    std::cin.rdbuf(kept);
    std::cin.clear();
    return 0;
}
