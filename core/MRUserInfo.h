#pragma once
// The signed-in user: one process-wide record, filled from every sign-in or sign-up reply and
// never reset (sign-out keeps it; the next reply overwrites what it carries).
// Thread: main thread only. The shared record lives until the process ends.

#include <QString>
#include <vector>

#include "core/MRDbrDataViewModel.h"
#include "core/MRSignInType.h"

class MRUserInfo {
public:
    MRUserInfo();

    static MRUserInfo& sharedInstance();

    // "first last", or "Anonymous" when either name is empty.
    QString getName() const;

    MRSignInType signInType = MRSignInType::Mireth;
    QString firstName;
    QString lastName;
    QString email;
    QString password;  // as typed on the registration screen
    QString usageURLLink;
    QString gender;
    QString locationCode = QStringLiteral("BR");
    std::vector<MRDbrDataViewModel> dbrData;  // ascending date order once filled
    bool isOutDatedVersion = false;
};
