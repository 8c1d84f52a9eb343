#pragma once
// Process-wide constants of the service: the distributor code, the date format of the service's
// dates, and the service base URL setting. Thread: any.

#include <QString>

// The distributor code sent at sign-up and with the banner request. Never changes.
inline constexpr char kDistributorCode[] = "4f1c9a07e2b65d38c0a7f19e4b2d6c53";

// The service's date format. T and Z are literal characters: a date is read and written in the
// time zone of the formatter that uses it, not in UTC.
inline constexpr char kMRServiceDateFormat[] = "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'";

// ORVANE_SERVICE_BASE_URL, default "https://www.orvane.example": the service and the maker's web
// site, without a trailing slash (one is removed if given).
QString MRServiceBaseUrl();
