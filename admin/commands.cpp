#include "admin/commands.h"

#include "admin/reason.h"
#include "store/fields.h"
#include "platform/settings.h"
#include "store/open.h"
#include "store/sqlite/database.h"

#include <QCommandLineParser>
#include <QDir>
#include <QRandomGenerator>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <termios.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace admin {

namespace {

constexpr auto ListUsers = "list-users"_L1;
constexpr auto AddUser = "add-user"_L1;
constexpr auto RemoveUser = "remove-user"_L1;
constexpr auto SetPassword = "set-password"_L1;
constexpr auto SetFriendlyname = "set-friendlyname"_L1;
constexpr auto ExportToCluster = "export-to-cluster"_L1;
constexpr QLatin1StringView Commands[]
    = {ListUsers, AddUser, RemoveUser, SetPassword, SetFriendlyname, ExportToCluster};

constexpr auto NewFriendlyname = "Newbie"_L1;

void write(std::FILE *to, const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

void say(const QString &line)
{
    write(stdout, line);
}

int fail(const QString &message)
{
    write(stderr, "msnpd: "_L1 + message);
    return 1;
}

void note(const QString &message)
{
    write(stderr, "msnpd: note: "_L1 + message);
}

// The terminal's settings while echo is off, so that an interrupt can put them back.
struct termios savedTerminal;

extern "C" void restoreTerminalAndDie(int signal)
{
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One line typed at the terminal without echo; none at end of input.
std::optional<QString> readHidden(const QString &prompt)
{
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    const bool hidden = ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    const int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    if (hidden) {
        for (const int s : interrupts)
            std::signal(s, restoreTerminalAndDie);
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = bool(std::getline(std::cin, line));
    if (hidden) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        for (const int s : interrupts)
            std::signal(s, SIG_DFL);
    }
    std::fputs("\n", stderr);
    if (!got)
        return std::nullopt;
    return QString::fromLocal8Bit(line);
}

// The new password: asked twice at a terminal, else the first line of standard input (its
// line end dropped). An error text instead when there is none or it is empty, unless the
// caller lets one be generated then.
struct Password
{
    enum Empty { Refused, MayGenerate };
    QString text;
    QString error;
    bool generated = false;
};

// Letters and digits that no font confuses (no 0/O, 1/l/I).
QString generatedPassword()
{
    static constexpr char Alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    constexpr int Length = 14;
    QString text;
    for (int i = 0; i < Length; ++i)
        text += QLatin1Char(
            Alphabet[QRandomGenerator::system()->bounded(int(sizeof Alphabet - 1))]);
    return text;
}

Password readPassword(const QString &address, Password::Empty empty = Password::Refused)
{
    const auto none = [empty](const QString &why) {
        if (empty == Password::MayGenerate)
            return Password {generatedPassword(), {}, true};
        return Password {{}, why + u"; an empty password cannot be set"_s};
    };
    if (::isatty(STDIN_FILENO)) {
        const QString prompt = empty == Password::MayGenerate
            ? u"Password for %1 (Enter: make one up): "_s.arg(address)
            : u"New password for %1: "_s.arg(address);
        const std::optional<QString> first = readHidden(prompt);
        if (!first || first->isEmpty())
            return none(u"no password given"_s);
        const std::optional<QString> second = readHidden(u"The same again: "_s);
        if (second != first)
            return {{}, u"the two passwords differ; nothing changed"_s};
        return {*first, {}};
    }
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return none(u"no password on standard input"_s);
    return {QString::fromLocal8Bit(line), {}};
}

QString noSuchUser(const QString &address)
{
    return u"no user has the address %1"_s.arg(address);
}

// Whether a user has the address, as the store has it now (a cluster's others may have
// changed it).
bool exists(store::Store &store, const QString &address)
{
    platform::waitHere(store::current(store));
    return !store.storedAddress(address).isEmpty();
}

int listUsers(store::Store &store)
{
    for (const QString &address : store.userAddresses())
        say(address);
    return 0;
}

int addUser(store::Store &store, const QString &address)
{
    // The same rule as the window's prompt: a blank answer adds nobody.
    if (address.trimmed().isEmpty())
        return fail(u"--add-user needs an address"_s);
    if (const QString problem = store::fieldProblem(store::Field::Address, address);
        !problem.isEmpty())
        return fail(problem + u"; nobody added"_s);
    // Addresses are one account whatever their letter case: a second row would take none of
    // the logins, and removing "it" would remove the first.
    platform::waitHere(store::current(store));
    if (const QString stored = store.storedAddress(address); !stored.isEmpty())
        return fail(u"%1 is already a user%2; nobody added"_s.arg(
            address, stored == address ? QString() : u" (as %1)"_s.arg(stored)));
    // Never the published default: the account is live as soon as it is added.
    const Password password = readPassword(address, Password::MayGenerate);
    if (!password.error.isEmpty())
        return fail(password.error);
    if (const QString problem = store::fieldProblem(store::Field::Password, password.text);
        !problem.isEmpty())
        return fail(problem + u"; nobody added"_s);
    // Looked at again under the write lock: another command may be adding it at this moment.
    platform::waitHere(store.addNewUser(address, password.text, NewFriendlyname));
    if (password.generated)
        say(u"Added %1 with the friendly name %2 and the password %3 (shown this once)."_s.arg(
            address, NewFriendlyname, password.text));
    else
        say(u"Added %1 with the friendly name %2 and the password given."_s.arg(
            address, NewFriendlyname));
    return 0;
}

int removeUser(store::Store &store, const QString &address)
{
    if (!exists(store, address))
        return fail(noSuchUser(address));
    platform::waitHere(store.removeUser(address));
    say(u"Removed %1. Contact-list entries naming the user stay."_s.arg(address));
    if (store.hasUser(address))
        note(u"another user with this address remains"_s);
    return 0;
}

int setPassword(store::Store &store, const QString &address)
{
    // Before asking, so that a mistyped address does not cost a password.
    if (!exists(store, address) || !store.hasUser(address))
        return fail(noSuchUser(address));
    const Password password = readPassword(address);
    if (!password.error.isEmpty())
        return fail(password.error);
    // Not stored as question marks: a password a client cannot send would lock the user out,
    // and "?" in its place would open the account to anyone.
    if (const QString problem = store::fieldProblem(store::Field::Password, password.text);
        !problem.isEmpty())
        return fail(problem + u"; nothing changed"_s);
    // Again, just before the write: the user may have gone while the operator typed.
    if (!exists(store, address))
        return fail(noSuchUser(address));
    platform::waitHere(store.setpassword(address, password.text));
    say(u"Password of %1 changed."_s.arg(address));
    return 0;
}

int setFriendlyname(store::Store &store, const QString &address, const QString &name)
{
    if (name.isEmpty())
        return fail(u"an empty friendly name cannot be set"_s);
    if (const QString problem = store::fieldProblem(store::Field::Friendlyname, name);
        !problem.isEmpty())
        return fail(problem + u"; nothing changed"_s);
    if (!exists(store, address))
        return fail(noSuchUser(address));
    platform::waitHere(store.setfriendlyname(address, name));
    say(u"Friendly name of %1 changed."_s.arg(address));
    return 0;
}

// database.mdb, users and lists with their IDs and order, into the cluster's empty database.
int exportToCluster(const platform::Settings &settings)
{
    if (settings.cluster.isEmpty())
        return fail(u"--export-to-cluster copies into the cluster that the Cluster setting "
                    "names, and it is not set"_s);
    try {
        const store::Exported copied = store::exportToCluster(settings, QDir::currentPath());
        say(u"Copied %1 users and %2 list entries from %3 into the cluster database."_s.arg(
            QString::number(copied.users), QString::number(copied.entries),
            QDir::current().absoluteFilePath(u"database.mdb"_s)));
        return 0;
    } catch (const store::StartupError &e) {
        return fail(QString::fromLocal8Bit(e.what()));
    } catch (const store::Failure &failure) {
        return fail(u"nothing copied: "_s + reason(failure));
    }
}

} // namespace

QList<QCommandLineOption> commandOptions()
{
    const QString address = u"ADDRESS"_s;
    return {
        {QString(ListUsers), u"List the users' addresses in stored order and exit."_s},
        {QString(AddUser),
            u"Add a user with the friendly name Newbie and a password read from standard input "
            "or typed at a prompt without echo (none given: one is made up and printed once), "
            "and exit. An address that is a user already, in any letter case, is refused."_s,
            address},
        {QString(RemoveUser),
            u"Remove the user with this address (its contact-list entries stay) and exit."_s,
            address},
        {QString(SetPassword),
            u"Set a user's password, read from standard input or, on a terminal, typed at a "
            "prompt without echo; then exit."_s,
            address},
        {QString(SetFriendlyname),
            u"Set a user's friendly name to NAME, given after the address, and exit."_s, address},
        {QString(ExportToCluster),
            u"Copy database.mdb (users, lists, IDs) into the empty PostgreSQL database that the "
            "Cluster setting names, and exit."_s},
    };
}

bool commandRequested(const QCommandLineParser &parser)
{
    for (const QLatin1StringView name : Commands) {
        if (parser.isSet(QString(name)))
            return true;
    }
    return false;
}

int runCommand(const QCommandLineParser &parser, const platform::Settings &settings)
{
    QStringList given;
    for (const QLatin1StringView name : Commands) {
        if (parser.isSet(QString(name)))
            given.append("--"_L1 + name);
    }
    if (given.size() != 1)
        return fail(u"give one operator command at a time (here: %1)"_s.arg(
            given.isEmpty() ? u"none"_s : given.join(u' ')));

    const QStringList extra = parser.positionalArguments();
    const bool naming = parser.isSet(QString(SetFriendlyname));
    if (naming && extra.size() != 1)
        return fail(u"--set-friendlyname needs the address and then the name, as one argument "
                    "(a name has no spaces: write %20 for one)"_s);
    // Not repeated back: it may be a password, which belongs on standard input.
    if (parser.isSet(QString(SetPassword)) && !extra.isEmpty())
        return fail(u"a password is never taken from the command line; give it on standard "
                    "input, or type it at the prompt"_s);
    if (!naming && !extra.isEmpty())
        return fail(u"unexpected argument: "_s + extra.first());
    if (parser.isSet(QString(ExportToCluster)))
        return exportToCluster(settings);
    if (parser.values(QString(given.first().mid(2))).size() > 1)
        return fail(given.first() + u" takes one address"_s);

    // The cluster's database when Cluster is set, database.mdb in the folder otherwise.
    std::unique_ptr<store::Store> store;
    try {
        store = store::openForCommand(settings, QDir::currentPath());
    } catch (const store::StartupError &e) {
        return fail(QString::fromLocal8Bit(e.what()));
    }

    try {
        if (parser.isSet(QString(ListUsers)))
            return listUsers(*store);
        if (parser.isSet(QString(AddUser)))
            return addUser(*store, parser.value(QString(AddUser)));
        if (parser.isSet(QString(RemoveUser)))
            return removeUser(*store, parser.value(QString(RemoveUser)));
        if (parser.isSet(QString(SetPassword)))
            return setPassword(*store, parser.value(QString(SetPassword)));
        return setFriendlyname(*store, parser.value(QString(SetFriendlyname)), extra.first());
    } catch (const store::Failure &failure) {
        return fail(u"the database refused the change, nothing changed: "_s + reason(failure));
    }
}

} // namespace admin
