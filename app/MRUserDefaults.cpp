#include "app/MRUserDefaults.h"

MRUserDefaults& MRUserDefaults::standardUserDefaults() {
    static MRUserDefaults defaults;
    return defaults;
}

void MRUserDefaults::registerDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        registered_.insert(it.key(), it.value());
}
