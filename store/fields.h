#pragma once

#include <QString>

// What an address, a password or a friendly name may hold so that the protocol can carry it:
// one Latin-1 byte per character (the wire has no other encoding, and a client digests its
// password's bytes), no control character (CR or LF would end a line early, the others are
// taken apart by clients). Addresses and friendly names travel as words of a line, so they
// hold no space either; friendly names are URL-encoded, a space is %20. A password never
// travels, only its digest, so it may hold spaces.
namespace store {

enum class Field { Address, Password, Friendlyname };

// The longest friendly name, in characters (bytes on the wire): what clients of the period let
// a user type, URL-encoded. Every list line and presence notice carries the name, so a longer
// one only costs every contact of its owner.
inline constexpr qsizetype MaxFriendlyname = 387;

// The longest address, in characters: the longest an Internet mail address can be. Nothing
// longer names a user, so no command keeps or passes one on.
inline constexpr qsizetype MaxAddress = 254;

// Why the text cannot be stored as the field, for the operator; empty when it can.
// Emptiness is not judged here: callers decide what an empty text means.
QString fieldProblem(Field field, const QString &text);

// The text in lower case, as addresses (and list codes) are compared: A-Z and the Latin-1
// capitals À-Þ but × become small letters, nothing else changes.
QString lowerCase(const QString &text);

} // namespace store
