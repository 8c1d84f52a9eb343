/*
 * Keeps every registered default in the application's map and passes those of kit-readable types
 * to the kit host as one dictionary per registration; lookups read only the map.
 */
#include "app/MRUserDefaults.h"

#include "kits/host/KitHost.h"
#include "platform/app/AppLog.h"

namespace {

// Maps a variant to the kits' value type: the three integer types all widen to a 64-bit integer,
// and any other type, such as a list or a date, gives no value.
std::optional<platform::PlistValue> kitValue(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            return platform::PlistValue(value.toBool());
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            return platform::PlistValue(static_cast<std::int64_t>(value.toLongLong()));
        case QMetaType::Double:
            return platform::PlistValue(value.toDouble());
        case QMetaType::QString:
            return platform::PlistValue(value.toString().toStdString());
        default:
            return std::nullopt;
    }
}

}  // namespace

MRUserDefaults& MRUserDefaults::standardUserDefaults() {
    static MRUserDefaults defaults;
    return defaults;
}

void MRUserDefaults::registerDefaults(const QVariantMap& defaults) {
    KitHost::Dictionary forKits;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        registered_.insert(it.key(), it.value());
        if (auto value = kitValue(it.value())) {
            forKits[it.key().toStdString()] = *value;
        } else {
            platform::appLog("Orvane: the default {} is not a value the kits can read",
                             it.key().toStdString());
        }
    }
    KitHost::registerApplicationDefaults(forKits);
}
