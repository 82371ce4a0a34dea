#pragma once

#include "store/store.h"

#include <QStringList>

// Everything a store answers about each address, one line each, after every address it holds:
// for comparing two stores, or a store with its file read afresh.
template<typename Reads>
QStringList storeAnswers(Reads &s, const QStringList &addresses)
{
    QStringList lines = s.userAddresses();
    for (const QString &address : addresses) {
        QString line = address + (s.hasUser(address) ? QStringLiteral(" user ")
                                                     : QStringLiteral(" none "))
                       + s.storedAddress(address) + QLatin1Char(' ') + s.getpassword(address);
        try {
            line += QLatin1Char(' ') + s.getfriendlyname(address);
        } catch (const store::Failure &) {
            line += QStringLiteral(" no name");
        }
        for (const char *code : {"fl", "al", "bl", "rl"}) {
            line += QLatin1Char(' ') + QLatin1StringView(code) + QLatin1Char('=');
            for (const auto &[entry, name] : s.getlist(QLatin1StringView(code), address))
                line += entry + QLatin1Char(':') + name + QLatin1Char(',');
        }
        lines.append(line);
    }
    return lines;
}
