#include "notification/logmask.h"

#include <QList>
#include <QStringView>

#include <algorithm>
#include <iterator>

using namespace Qt::StringLiterals;

namespace notification {

namespace {

constexpr auto Received = "C: "_L1;
constexpr auto Sent = "S: "_L1;
constexpr auto Mask = "********"_L1;

// Where a secret stands: the word's index in the command (word 0 is the command word).
struct Secret
{
    QLatin1StringView direction;
    QLatin1StringView command;
    qsizetype word;
};

// "USR trid MD5 S challenge" (sent), "USR trid method S response" (received, any word 3 but
// "I"), "XFR trid SB host:port CKI cookie", "RNG sessionid host:port CKI cookie caller name".
constexpr Secret Secrets[] = {
    { Sent, "USR"_L1, 4 },
    { Received, "USR"_L1, 4 },
    { Sent, "XFR"_L1, 5 },
    { Sent, "RNG"_L1, 4 },
};

// Whether word `index` of a USR line is a secret: the sent challenge carries "MD5 S", the
// received answer anything but "I" as word 3 (the first stage names an address there).
bool usrSecret(QLatin1StringView direction, const QList<QStringView> &words)
{
    if (words.size() < 5)
        return false;
    if (direction == Sent)
        return words.at(2).compare(u"MD5"_s, Qt::CaseInsensitive) == 0
               && words.at(3).compare(u"S"_s, Qt::CaseInsensitive) == 0;
    return words.at(3).compare(u"I"_s, Qt::CaseInsensitive) != 0;
}

} // namespace

QString maskedForLog(const QString &line)
{
    const QLatin1StringView direction = line.startsWith(Received) ? Received
                                        : line.startsWith(Sent)   ? Sent
                                                                  : QLatin1StringView();
    if (direction.isEmpty())
        return line;
    const QStringView command = QStringView(line).sliced(direction.size());
    // Most lines carry no secret: only these command words are split up.
    const QStringView word = command.first(std::min<qsizetype>(command.size(), 4));
    if (!std::any_of(std::begin(Secrets), std::end(Secrets), [&](const Secret &secret) {
            return word.size() == 4 && word.back() == u' '
                   && word.chopped(1).compare(secret.command, Qt::CaseInsensitive) == 0;
        }))
        return line;
    // Split at single spaces, as the commands are: word k is what a handler reads as word k.
    const QList<QStringView> words = command.split(u' ');
    for (const Secret &secret : Secrets) {
        if (secret.direction != direction || words.size() <= secret.word
            || words.first().compare(secret.command, Qt::CaseInsensitive) != 0)
            continue;
        if (secret.command == "USR"_L1 && !usrSecret(direction, words))
            continue;
        if (words.at(secret.word).isEmpty())
            continue;
        QString masked = direction;
        for (qsizetype k = 0; k < words.size(); ++k) {
            if (k > 0)
                masked += u' ';
            if (k == secret.word)
                masked += Mask;
            else
                masked += words.at(k);
        }
        return masked;
    }
    return line;
}

} // namespace notification
