#pragma once
// Addresses with the verdict that every field taking an e-mail address gives them, the
// application's screens and the service's stand-in alike: one table, run through each field's
// check, so that no field accepts an address another refuses. A refused address carries the
// message the application's screens show for it: the plain reason where there is one.

#include <QString>
#include <vector>

namespace testsupport {

struct EmailAddressCase {
    const char* name;
    QString address;
    bool valid;
    QString message;  // what the screens say when it is refused
};

inline std::vector<EmailAddressCase> emailAddressCases() {
    const QString domain = QStringLiteral("@orvane.example");
    const QString notValid = QStringLiteral("The e-mail address is not valid.");
    const QString blank =
        QStringLiteral("The e-mail address cannot contain spaces or line breaks.");
    const QString noDomain =
        QStringLiteral("The e-mail address needs a domain after the \"@\", such as example.com.");
    return {
        {"plain", QStringLiteral("demo@orvane.example"), true, {}},
        {"plus, dash and subdomains", QStringLiteral("A.B+c-d@mail.example.co.uk"), true, {}},
        {"254 characters", QString(254 - domain.size(), QLatin1Char('a')) + domain, true, {}},
        {"255 characters", QString(255 - domain.size(), QLatin1Char('a')) + domain, false,
         QStringLiteral("The e-mail address may have at most 254 characters.")},
        {"255 characters with a blank",
         QString(250 - domain.size(), QLatin1Char('a')) + QStringLiteral(" bbbb") + domain, false,
         QStringLiteral("The e-mail address may have at most 254 characters.")},
        {"blank in the local part", QStringLiteral("demo @orvane.example"), false, blank},
        {"blank in the domain", QStringLiteral("demo@orvane .example"), false, blank},
        {"line feed in the local part", QStringLiteral("demo\n@orvane.example"), false, blank},
        {"no at sign", QStringLiteral("demo.orvane.example"), false,
         QStringLiteral("The e-mail address needs an \"@\" between the name and the domain, as "
                        "in name@example.com.")},
        {"two at signs", QStringLiteral("demo@@orvane.example"), false,
         QStringLiteral("The e-mail address can contain only one \"@\".")},
        {"nothing after the at sign", QStringLiteral("demo@"), false, noDomain},
        {"no top-level domain", QStringLiteral("demo@orvane"), false, noDomain},
        {"nothing before the at sign", QStringLiteral("@orvane.example"), false, notValid},
        {"dots in a row", QStringLiteral("demo..x@orvane.example"), false, notValid},
        {"letter outside A-Z", QStringLiteral("jos\u00e9@orvane.example"), false, notValid},
    };
}

}  // namespace testsupport
