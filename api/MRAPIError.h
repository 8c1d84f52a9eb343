#pragma once
// Errors of the web-API layer in the domain "com.mireth.orvane.APIError". The client hands its
// callers only the codes: 1 (no endpoint record) and 2 (reply not readable, or no reply).
// Thread: any.

#include <QString>

inline constexpr char kMRAPIErrorDomain[] = "com.mireth.orvane.APIError";

struct MRAPIError {
    QString domain;
    int code = 0;
    QString localizedDescription;
    QString failureReason;

    static MRAPIError mirethApiErrorWithCode(int code);
    static MRAPIError mirethApiErrorWithHttpStatus(int status);
    static MRAPIError mirethInvalidEndpointDataError();    // code 1
    static MRAPIError mirethUnableToParseResponseError();  // code 2
};

inline constexpr int kMRInvalidEndpointDataCode = 1;
inline constexpr int kMRUnableToParseResponseCode = 2;
