/*
 * Assembles the dictionaries the API client serialises into request bodies, one method per
 * endpoint. The sign-in, pre-registration and registration bodies start from the e-mail, merge in
 * the device fields, then add the credential through addCredential, which picks the key and
 * whether to encrypt from the sign-in type. The other bodies are built straight from their
 * arguments, and the date-range ones take the body MRTimePeriod makes.
 */
#include "api/MRAPIRequestParametersBuilder.h"

#include <QTimeZone>

#include "api/MRPasswordEncryptor.h"
#include "core/MRServiceConstants.h"
#include "core/MRUtils.h"
#include "platform/app/DateFormat.h"

namespace {

// A key already present is overwritten by the incoming value; the device keys clash with none of
// the keys set before them.
void merge(QVariantMap& into, const QVariantMap& from) {
    for (auto it = from.constBegin(); it != from.constEnd(); ++it)
        into.insert(it.key(), it.value());
}

}  // namespace

QVariantMap MRAPIRequestParametersBuilder::deviceInfoParameters() const {
    // The time zone is the system's zone id, converted from bytes.
    return {{ovVersionKey, MRUtils::getAppVersion()},
            {osTypeKey, MRUtils::getOSType()},
            {osVersionKey, MRUtils::getOSVersion()},
            {timeZoneKey, QString::fromUtf8(QTimeZone::systemTimeZoneId())}};
}

void MRAPIRequestParametersBuilder::addCredential(QVariantMap& parameters, const QString& password,
                                                  MRSignInType loginType, bool encryptPassword) {
    // Only the two low bits name the account kind; 3 counts as an e-mail account.
    switch (static_cast<int>(loginType) & 3) {
        case 1:
            parameters.insert(facebookToken,
                              MRPasswordEncryptor::encryptPasswordWithForsocial(password));
            break;
        case 2:
            parameters.insert(googleToken,
                              MRPasswordEncryptor::encryptPasswordWithForsocial(password));
            break;
        // Only this branch looks at encryptPassword; the social branches always encrypt.
        default:
            parameters.insert(vantrelToken,
                              encryptPassword
                                  ? MRPasswordEncryptor::encryptPasswordWithForvantrel(password)
                                  : password);
            break;
    }
}

QVariantMap MRAPIRequestParametersBuilder::login(const QString& email, const QString& password,
                                                 MRSignInType loginType) const {
    QVariantMap parameters{{emailKey, email}};
    merge(parameters, deviceInfoParameters());
    // Sign-in passes false, so an e-mail password goes out as it was given.
    addCredential(parameters, password, loginType, false);
    return parameters;
}

QVariantMap MRAPIRequestParametersBuilder::preRegister(const QString& email,
                                                       const QString& password,
                                                       MRSignInType loginType) const {
    QVariantMap parameters{{emailKey, email}};
    merge(parameters, deviceInfoParameters());
    addCredential(parameters, password, loginType, true);
    return parameters;
}

QVariantMap MRAPIRequestParametersBuilder::registerAccount(
    MRSignInType loginType, const QString& firstName, const QString& lastName, const QString& email,
    const QString& password, int age, const QString& gender, const QString& profession,
    const QString& purpose, bool usingHearingAid, const QString& distributorCode) const {
    QVariantMap parameters{{emailKey, email},
                           {firstNameKey, firstName},
                           {lastNameKey, lastName},
                           {genderKey, gender},
                           {professionKey, profession},
                           {purposeKey, purpose},
                           {distributorCodeKey, distributorCode}};
    merge(parameters, deviceInfoParameters());
    // Inserted as int and bool, so the JSON carries a number and a boolean rather than strings.
    parameters.insert(ageKey, age);
    parameters.insert(usingHearingAidKey, usingHearingAid);
    addCredential(parameters, password, loginType, true);
    return parameters;
}

QVariantMap MRAPIRequestParametersBuilder::changePassword(const QString& oldpassword,
                                                          const QString& newpassword) const {
    return {{oldPasswordKey, oldpassword}, {newPasswordKey, newpassword}};
}

QVariantMap MRAPIRequestParametersBuilder::updateDBRIndexes(const MRDbrLevels& levels) const {
    QVariantMap parameters;
    // Bands 1 to 9 inclusive give 18 keys, "left1" to "left9" and "right1" to "right9".
    for (int band = 1; band <= 9; ++band) {
        parameters.insert(QStringLiteral("left%1").arg(band), levels.left.level(band));
        parameters.insert(QStringLiteral("right%1").arg(band), levels.right.level(band));
    }
    return parameters;
}

QVariantMap MRAPIRequestParametersBuilder::downloadBannerData(
    const QString& distributorCode) const {
    return {{distributorCodeKey, distributorCode}};
}

QVariantMap MRAPIRequestParametersBuilder::techSupport(const QString& name, const QString& email,
                                                       const QString& message) const {
    return {{nameKey, name},
            {emailKey, email},
            {messageKey, message},
            {messageTypeKey, QString::fromLatin1(messageTypeValue)}};
}

QVariantMap MRAPIRequestParametersBuilder::saveTime(double timeInterval) const {
    // A fixed POSIX locale keeps the formatted date independent of the user's regional settings.
    const platform::DateFormat format(QString::fromLatin1(kMRServiceDateFormat), std::nullopt,
                                      QStringLiteral("en_US_POSIX"));
    // The date is the local time at which the body is built.
    return {{durationKey, timeInterval}, {dateKey, format.format(QDateTime::currentDateTime())}};
}

QVariantMap MRAPIRequestParametersBuilder::fetchDBRIndexesWithStartDate(
    const QDateTime& startDate, const QDateTime& endDate) const {
    // Wrapping the dates in a temporary period gives both date-range builders the same body.
    return MRTimePeriod(startDate, endDate).getJSONForRequest();
}

QVariantMap MRAPIRequestParametersBuilder::fetchDBRIndexesWithTimePeriod(
    const MRTimePeriod& timePeriod) const {
    return timePeriod.getJSONForRequest();
}
