/*
 * Builds API-layer error values, all in one domain: the code-based ones carry a description,
 * translated for the generic code, while the HTTP one carries only a failure reason.
 */
#include "api/MRAPIError.h"

#include <QCoreApplication>

MRAPIError MRAPIError::mirethApiErrorWithCode(int code) {
    //: API request failed with error code {the error numeric code}
    const QString format =
        QCoreApplication::translate("MRAPIError", "API request failed with error code %1");
    // The code fills %1; in the untranslated text, code 5 gives "API request failed with error
    // code 5".
    return {QString::fromLatin1(kMRAPIErrorDomain), code, format.arg(code), {}};
}

MRAPIError MRAPIError::mirethApiErrorWithHttpStatus(int status) {
    // The description is left empty; status 404 gives the reason "HTTP status 404".
    return {QString::fromLatin1(kMRAPIErrorDomain),
            status,
            {},
            QStringLiteral("HTTP status %1").arg(status)};
}

MRAPIError MRAPIError::mirethInvalidEndpointDataError() {
    return {QString::fromLatin1(kMRAPIErrorDomain),
            kMRInvalidEndpointDataCode,
            QStringLiteral("Could not build a request based on the given endpoint data."),
            {}};
}

MRAPIError MRAPIError::mirethUnableToParseResponseError() {
    return {QString::fromLatin1(kMRAPIErrorDomain),
            kMRUnableToParseResponseCode,
            QStringLiteral("Could not parse the network response"),
            {}};
}
