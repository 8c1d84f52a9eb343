/*
 * Counts typed text in code points and checks e-mail syntax. MREmailFaultOf runs quick checks in a
 * fixed order and only then the regular expression. isValidEmail reduces that fault to a yes or
 * no, and MREmailFaultMessageKey turns the fault into a message key.
 */
#include "core/MRFieldRules.h"

#include <QRegularExpression>
#include <algorithm>

// A surrogate pair counts as one: the loop steps over the low half and adds 1. So "a" followed by
// a letter from outside the basic plane gives 2, not 3; a lone surrogate counts as 1.
int MRFieldLength(const QString& text) {
    int length = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++length;
    }
    return length;
}

bool isValidEmail(const QString& text) {
    return MREmailFaultOf(text) == MREmailFault::None;
}

MREmailFault MREmailFaultOf(const QString& text) {
    // Dots only between characters, so "a..b@x.com" and "a@x..com" are refused; top-level
    // domains run to any length (".example", ".museum", ".digital").
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([A-Z0-9a-z_%+-]+(\.[A-Z0-9a-z_%+-]+)*@([A-Za-z0-9-]+\.)+[A-Za-z]{2,})")));
    const QString address = text.trimmed();
    if (address.isEmpty()) return MREmailFault::Empty;
    // The limit is measured in UTF-16 units of the trimmed address, not with MRFieldLength.
    if (address.size() > kMRMaxEmailLength) return MREmailFault::TooLong;
    // QChar::isSpace also matches tabs and line breaks, so a pasted line break gives Blank.
    if (std::any_of(address.begin(), address.end(), [](QChar c) { return c.isSpace(); }))
        return MREmailFault::Blank;
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    if (at < 0) return MREmailFault::NoAtSign;
    if (address.indexOf(QLatin1Char('@'), at + 1) >= 0) return MREmailFault::SeveralAtSigns;
    // Only the text after the first "@" is searched, so "a@x" gives NoDomain. "a@.com" passes this
    // step, and the expression then refuses it as Unclear.
    if (!address.mid(at + 1).contains(QLatin1Char('.'))) return MREmailFault::NoDomain;
    return expression.match(address).hasMatch() ? MREmailFault::None : MREmailFault::Unclear;
}

const char* MREmailFaultMessageKey(MREmailFault fault) {
    switch (fault) {
        case MREmailFault::None:
            return nullptr;
        case MREmailFault::TooLong:
            return "EMAIL_TOO_LONG";
        case MREmailFault::Blank:
            return "EMAIL_HAS_BLANK";
        case MREmailFault::NoAtSign:
            return "EMAIL_HAS_NO_AT_SIGN";
        case MREmailFault::SeveralAtSigns:
            return "EMAIL_HAS_SEVERAL_AT_SIGNS";
        case MREmailFault::NoDomain:
            return "EMAIL_HAS_NO_DOMAIN";
        // Both fall through to the general key below.
        case MREmailFault::Empty:
        case MREmailFault::Unclear:
            break;
    }
    return "EMAIL_NOT_VALID";
}
