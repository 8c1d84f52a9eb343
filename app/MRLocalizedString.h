#pragma once
// Texts shown to the user, looked up by their localization key in the application's string
// table (a resource). A key missing from the table answers the key itself, so a gap shows up
// on screen instead of an empty label.
//
// Thread: main thread only.

#include <QString>

QString MRLocalizedString(const char* key);
