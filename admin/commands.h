#pragma once

#include <QCommandLineOption>
#include <QList>

class QCommandLineParser;

namespace platform {
struct Settings;
}

namespace admin {

// The operator commands, for servers that run without windows: the same operations as the
// user-database window, on database.mdb in the working directory (or, with Cluster set, on the
// cluster's database), whether a server is running on it or not (a running server sees a
// change at its next lookup).
//
//   --list-users                      every address, in stored order
//   --add-user ADDRESS                name: Newbie; password as for --set-password, or made up
//                                     and printed once when none is given; refused when
//                                     the address is a user already, in any letter case
//   --remove-user ADDRESS             the first user in stored order; list entries stay
//   --set-password ADDRESS            the password from standard input, or a prompt without
//                                     echo on a terminal; never from the command line
//   --set-friendlyname ADDRESS NAME   NAME as given, the one positional argument
//   --export-to-cluster               database.mdb into the empty database Cluster names
//
// An address is matched like a login's: letter case aside, the first user in stored order.

// The commands' options, for the program's parser.
QList<QCommandLineOption> commandOptions();
// Whether the parsed command line asks for one of them.
bool commandRequested(const QCommandLineParser &parser);
// Runs the command asked for and returns the exit status: 0 when done, 1 with a message on
// standard error otherwise (no database, no such user, empty password, text the protocol cannot
// carry (store/fields.h), misuse).
int runCommand(const QCommandLineParser &parser, const platform::Settings &settings);

} // namespace admin
