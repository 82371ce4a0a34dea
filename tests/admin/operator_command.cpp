// The operator commands behind a command line of their own, parsed as msnpd parses its own,
// so that tests run them as an operator does: a process, its arguments, standard input and
// exit status.

#include "admin/commands.h"
#include "platform/settings.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    parser.addOptions(admin::commandOptions());
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "%s\n", parser.errorText().toLocal8Bit().constData());
        return 2;
    }
    return admin::runCommand(parser, platform::Settings::load());
}
