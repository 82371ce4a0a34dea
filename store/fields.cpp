/*
 * Judges whether text may be stored as a field, and folds case within Latin-1.
 */
#include "store/fields.h"

using namespace Qt::StringLiterals;

namespace store {

namespace {

QString fieldName(Field field)
{
    switch (field) {
    case Field::Address:
        return u"an address"_s;
    case Field::Password:
        return u"a password"_s;
    case Field::Friendlyname:
        return u"a friendly name"_s;
    }
    return QString();
}

} // namespace

QString fieldProblem(Field field, const QString &text)
{
    if (field == Field::Friendlyname && text.size() > MaxFriendlyname)
        return u"a friendly name has at most %1 characters"_s.arg(MaxFriendlyname);
    if (field == Field::Address && text.size() > MaxAddress)
        return u"an address has at most %1 characters"_s.arg(MaxAddress);
    // The first offending character decides which reason the operator reads.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u > 0xff)
            return fieldName(field)
                + u" can hold only Latin-1 characters (the protocol carries no others)"_s;
        if (u < 0x20 || u == 0x7f)
            return fieldName(field) + u" cannot hold control characters"_s;
        // A password passes this test and the next, so its spaces are accepted.
        if (u == u' ' && field == Field::Friendlyname)
            return u"a friendly name cannot hold spaces; write %20 for one"_s;
        if (u == u' ' && field == Field::Address)
            return u"an address cannot hold spaces"_s;
    }
    return QString();
}

QString lowerCase(const QString &text)
{
    QString folded = text;
    for (QChar &c : folded) {
        // Characters beyond Latin-1 are left alone because toLower() can bring some into it: the
        // Kelvin sign U+212A would become a plain k and match a different address.
        if (c.unicode() <= 0xff)
            c = c.toLower();
    }
    return folded;
}

} // namespace store
