/*
 * Answers the text of a key by a linear search of one compiled-in English table, falling back to
 * the key itself.
 */
#include "resources/MRStrings.h"

#include <cstring>

namespace {

struct Entry {
    const char* key;
    const char* text;
};

// Keys map to UTF-8 texts; with a duplicate key, the earlier entry wins.
constexpr Entry kEnglish[] = {
    {"OK_TITLE", "OK"},
    {"CANCEL_TITLE", "Cancel"},
    {"NOTIFICATION_TITLE", "Notification"},
    {"HEADPHONE_OFF_MSG", "Switch the headphones off? Every selected band goes back to 40 dBr."},
    {"NAME_TAG", "Name"},
    {"SIGNAL_TYPE_TAG", "Signal type"},
    {"INDEX_NUMBER_TAG", "Index number"},
    {"CENTRAL_FREQUENCY_TAG", "Central frequency"},
    {"SIGNAL_GENERATION_TAG", "Signal generation"},
    {"PAUSE_TAG", "Pause"},
    {"RESUME_TAG", "Resume"},
};

}  // namespace

QString MRLocalizedString(const char* key) {
    // Keys are compared with strcmp, so key must not be null.
    for (const auto& e : kEnglish)
        if (std::strcmp(e.key, key) == 0) return QString::fromUtf8(e.text);
    return QString::fromUtf8(key);
}
