#pragma once
// Builds the JSON body of every endpoint: all the key names the service knows sit here. Which key
// carries a credential, and whether it is encrypted, depends on the sign-in type and endpoint:
// sign-in sends an e-mail password in clear, pre-registration and registration send it
// encrypted; social tokens are always encrypted with the pepper.
//
// Thread: main thread. Keeps no state between calls; every builder returns a new dictionary.

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include "api/MRDbrLevels.h"
#include "core/MRSignInType.h"
#include "core/MRTimePeriod.h"

class MRAPIRequestParametersBuilder {
public:
    static constexpr char emailKey[] = "email";
    static constexpr char vantrelToken[] = "password";
    static constexpr char facebookToken[] = "fbtoken";
    static constexpr char googleToken[] = "googletoken";
    static constexpr char ovVersionKey[] = "ovversion";
    static constexpr char osTypeKey[] = "ostype";
    static constexpr char osVersionKey[] = "osversion";
    static constexpr char timeZoneKey[] = "timezone";
    static constexpr char durationKey[] = "duration";
    static constexpr char dateKey[] = "date";
    static constexpr char nameKey[] = "name";
    static constexpr char messageKey[] = "message";
    static constexpr char messageTypeKey[] = "type";
    static constexpr char oldPasswordKey[] = "oldpassword";
    static constexpr char newPasswordKey[] = "newpassword";
    static constexpr char ageKey[] = "age";
    static constexpr char usingHearingAidKey[] = "usingHearingAid";
    static constexpr char firstNameKey[] = "firstName";
    static constexpr char lastNameKey[] = "lastName";
    static constexpr char genderKey[] = "gender";
    static constexpr char professionKey[] = "profession";
    static constexpr char purposeKey[] = "purpose";
    static constexpr char distributorCodeKey[] = "distributorCode";
    static constexpr char messageTypeValue[] = "VIZoriraver";

    // "ovversion", "ostype", "osversion", "timezone" (all strings).
    QVariantMap deviceInfoParameters() const;

    QVariantMap login(const QString& email, const QString& password, MRSignInType loginType) const;
    QVariantMap preRegister(const QString& email, const QString& password,
                            MRSignInType loginType) const;
    // The Register body ("register" itself is a reserved word in C++).
    QVariantMap registerAccount(MRSignInType loginType, const QString& firstName,
                                const QString& lastName, const QString& email,
                                const QString& password, int age, const QString& gender,
                                const QString& profession, const QString& purpose,
                                bool usingHearingAid, const QString& distributorCode) const;
    QVariantMap changePassword(const QString& oldpassword, const QString& newpassword) const;
    // "left1".."left9", "right1".."right9" as integers.
    QVariantMap updateDBRIndexes(const MRDbrLevels& levels) const;
    QVariantMap downloadBannerData(const QString& distributorCode) const;
    QVariantMap techSupport(const QString& name, const QString& email,
                            const QString& message) const;
    QVariantMap saveTime(double timeInterval) const;
    QVariantMap fetchDBRIndexesWithStartDate(const QDateTime& startDate,
                                             const QDateTime& endDate) const;
    QVariantMap fetchDBRIndexesWithTimePeriod(const MRTimePeriod& timePeriod) const;

private:
    // Adds the credential under the key the sign-in type asks for; an e-mail password is
    // encrypted only when encryptPassword is set.
    static void addCredential(QVariantMap& parameters, const QString& password,
                              MRSignInType loginType, bool encryptPassword);
};
