#pragma once
// Addresses with the verdict that every field taking an e-mail address gives them, the
// application's screens and the service's stand-in alike: one table, run through each field's
// check, so that no field accepts an address another refuses.

#include <QString>
#include <vector>

namespace testsupport {

struct EmailAddressCase {
    const char* name;
    QString address;
    bool valid;
};

inline std::vector<EmailAddressCase> emailAddressCases() {
    const QString domain = QStringLiteral("@orvane.example");
    return {
        {"plain", QStringLiteral("demo@orvane.example"), true},
        {"plus, dash and subdomains", QStringLiteral("A.B+c-d@mail.example.co.uk"), true},
        {"254 characters", QString(254 - domain.size(), QLatin1Char('a')) + domain, true},
        {"255 characters", QString(255 - domain.size(), QLatin1Char('a')) + domain, false},
        {"blank in the local part", QStringLiteral("demo @orvane.example"), false},
        {"blank in the domain", QStringLiteral("demo@orvane .example"), false},
        {"line feed in the local part", QStringLiteral("demo\n@orvane.example"), false},
        {"no top-level domain", QStringLiteral("demo@orvane"), false},
        {"two at signs", QStringLiteral("demo@@orvane.example"), false},
        {"dots in a row", QStringLiteral("demo..x@orvane.example"), false},
        {"letter outside A-Z", QStringLiteral("jos\u00e9@orvane.example"), false},
    };
}

}  // namespace testsupport
