#pragma once
// What the account screens, the tech-support sheet and the service accept in the fields a user
// types: one e-mail syntax check for every field that takes an address, and the longest texts
// each kind of field may hold. Names and addresses are shown on the main screen and stored by
// the service, so a text past these lengths is refused with a message rather than sent.
//
// Thread: any (pure functions and constants).

#include <QString>

// A first or a last name.
inline constexpr int kMRMaxNameLength = 100;
// A full name as the tech-support sheet fills it in: first name, a blank, last name.
inline constexpr int kMRMaxFullNameLength = 2 * kMRMaxNameLength + 1;
// The longest address SMTP can deliver to (a forward path of 256 octets, less its brackets).
inline constexpr int kMRMaxEmailLength = 254;
// A password chosen at registration: long enough for any pass phrase.
inline constexpr int kMRMaxPasswordLength = 128;
// A tech-support message: about two pages of text.
inline constexpr int kMRMaxSupportMessageLength = 5000;

// The length as a person counts it: in Unicode code points, so that a name written in letters
// outside the basic plane is not held to half the length.
int MRFieldLength(const QString& text);

// The e-mail syntax check of every field that takes an address. Blanks around the address are
// not part of it (screens send it trimmed); a blank inside, two dots in a row, a dot at either
// end of a part, letters outside A-Z, or a text past kMRMaxEmailLength fail it.
bool isValidEmail(const QString& text);

// Why an address fails that check, where the reason is one a person sees at once; Unclear for
// the rest (two dots in a row, a letter outside A-Z, ...). Checked in this order: nothing typed,
// too long, a blank or line break inside, no "@", more than one "@", nothing after the "@" that
// names a domain (no dot in it).
enum class MREmailFault {
    None,
    Empty,
    TooLong,
    Blank,
    NoAtSign,
    SeveralAtSigns,
    NoDomain,
    Unclear
};
MREmailFault MREmailFaultOf(const QString& text);

// The string key of the message a screen shows for the fault ("EMAIL_NOT_VALID" where no plainer
// reason applies; "EMAIL_TOO_LONG" takes kMRMaxEmailLength as its argument); nullptr for None.
const char* MREmailFaultMessageKey(MREmailFault fault);
