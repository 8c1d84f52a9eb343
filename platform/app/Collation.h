#pragma once
// Orders texts shown in lists the same way whatever the user's locale: two plain ASCII texts
// compare by their bytes (a prefix first), anything else by the root order of the Unicode
// Collation Algorithm (ICU's root collator).
//
// Thread: any.

#include <QString>
#include <QStringList>

namespace platform {

// True when first comes before second.
bool rootCollationLess(const QString& first, const QString& second);

// A sorted copy; equal texts keep their order.
QStringList sortedByRootCollation(QStringList texts);

}  // namespace platform
