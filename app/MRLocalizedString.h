#pragma once
// Texts shown to the user, looked up by their localization key in the application's string
// table (a resource). A key missing from the table answers the key itself.
//
// Thread: main thread only.

#include <QString>

QString MRLocalizedString(const char* key);
