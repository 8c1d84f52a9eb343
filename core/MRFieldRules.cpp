#include "core/MRFieldRules.h"

#include <QRegularExpression>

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
    // Dots only between characters, so "a..b@x.com" and "a@x..com" are refused; top-level
    // domains run to any length (".example", ".museum", ".digital").
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([A-Z0-9a-z_%+-]+(\.[A-Z0-9a-z_%+-]+)*@([A-Za-z0-9-]+\.)+[A-Za-z]{2,})")));
    const QString address = text.trimmed();
    return address.size() <= kMRMaxEmailLength && expression.match(address).hasMatch();
}
