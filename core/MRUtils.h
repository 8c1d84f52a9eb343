#pragma once
// Device and application facts sent with sign-in and sign-up requests.
// Thread: main thread (reads the application object and the default locale).

#include <QString>

class MRUtils {
public:
    // "Macintosh": the operating-system type the service knows this application by.
    static QString getOSType();
    static QString getDistributorCode();
    // The application's version, or "1.3.3" when the application sets none.
    static QString getAppVersion();
    // The system's version as "major.minor.patch", missing numbers as 0.
    static QString getOSVersion();
    // Whether the current locale's territory is Portugal (prints the locale's codes first).
    static bool isLocalePortugal();
    // True for an empty text or one of blanks only.
    static bool isStringEmpty(const QString& text);
};
