/*
 * Orders texts by ICU's root collation. A pair of pure-ASCII texts is compared byte by byte. Any
 * other pair goes through one collator shared by the process. A missing collator or a failed
 * comparison falls back to QString's code-unit order. sortedByRootCollation stable-sorts a list
 * with that comparison, so texts that compare equal keep their input order.
 */
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "platform/app/AppLog.h"
#include "platform/app/Collation.h"
#include "platform/app/IcuText.h"

namespace platform {

namespace {

bool isAscii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// One collator for the process; ICU's collators may be used from several threads for compare().
const icu::Collator* rootCollator() {
    // Built once, on the first call; a failed creation leaves a null pointer, which every later
    // call reads as the code-unit fallback.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(
            icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) {
            appLog("Collation: no root collator ({}); texts are ordered by code unit",
                   u_errorName(status));
            made.reset();
        }
        return made;
    }();
    return collator.get();
}

}  // namespace

bool rootCollationLess(const QString& first, const QString& second) {
    if (isAscii(first) && isAscii(second)) {
        // Plain code order: "B" (0x42) sorts before "a" (0x61).
        return first.toLatin1() < second.toLatin1();
    }
    const icu::Collator* collator = rootCollator();
    if (collator == nullptr) return first < second;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compare(toIcu(first), toIcu(second), status);
    if (U_FAILURE(status)) return first < second;
    return result == UCOL_LESS;
}

QStringList sortedByRootCollation(QStringList texts) {
    std::stable_sort(texts.begin(), texts.end(), rootCollationLess);
    return texts;
}

}  // namespace platform
