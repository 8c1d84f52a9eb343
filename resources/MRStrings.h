#pragma once
// Texts shown to the user, looked up by their key ("OK_TITLE", "PAUSE_TAG", ...) in the
// application's English table. An unknown key answers the key itself. Thread: any.

#include <QString>

QString MRLocalizedString(const char* key);
