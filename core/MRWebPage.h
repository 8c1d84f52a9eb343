#pragma once
// Opens the maker's web pages (on the service's host) and other http/https pages in the user's
// default browser; other kinds of address are refused with a log line. When the desktop cannot
// open a page (no browser), an alert says so and shows the address to copy.
// Thread: main thread.

#include <QString>
#include <memory>

#include "platform/app/UrlOpener.h"

class MRAlertPresenter;
class MRWebPage {
public:
    static void openMirethWebsite();      // the service base URL + "/"
    static void openResetPasswordPage();  // the service base URL + "/changepassword"
    static void openWebPage(const QString& address);
    // True when the address was handed to the desktop.
    static bool openURLString(const QString& address);

    // Replaces the opener the operations use (tests pass one over a recording launcher).
    static void setUrlOpener(std::shared_ptr<platform::UrlOpener> opener);
    // Where a page that could not be opened is told (not owned; null: a log line only).
    static void setAlertPresenter(MRAlertPresenter* alerts);
};
