#pragma once
// Texts shown to the user, looked up by their localization key in the application's string
// table (a resource). A key missing from the table answers the key itself.
//
// Thread: main thread only.

#include <QString>

#include "core/MRFieldRules.h"

QString MRLocalizedString(const char* key);

// What a screen tells the person about an address that fails the e-mail check: the plain reason
// where there is one, with the longest length for one too long.
QString MREmailFaultMessage(MREmailFault fault);
