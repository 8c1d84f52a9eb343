#include "core/MRDbrDataViewModel.h"

#include <array>
#include <optional>

#include "core/MRServiceConstants.h"
#include "platform/app/DateFormat.h"

namespace {

// The history dates are read in the local zone. A fixed machine format is read with the POSIX
// locale, so a user's calendar or digits cannot change how it parses.
const platform::DateFormat& historyDateFormat() {
    thread_local const platform::DateFormat format(QString::fromLatin1(kMRServiceDateFormat),
                                                   std::nullopt, QStringLiteral("en_US_POSIX"));
    return format;
}

}  // namespace

MRDbrDataViewModel::MRDbrDataViewModel() : date(QDateTime::currentDateTime()) {}

MRDbrDataViewModel* MRDbrDataViewModel::updateFromJSON(const QString& dateString,
                                                       const platform::Json& json) {
    const auto parsed = historyDateFormat().parse(dateString);
    if (!parsed) return nullptr;
    date = *parsed;

    std::array<qint64, 18> levels{};
    for (int i = 0; i < 18; ++i) {
        const QString key =
            (i < 9 ? QStringLiteral("Left%1") : QStringLiteral("Right%1")).arg(i % 9 + 1);
        const auto level = json[key].intValue();
        if (!level) return nullptr;
        levels[static_cast<size_t>(i)] = *level;
    }
    for (int band = 1; band <= 9; ++band) {
        left.setLevel(band, levels[static_cast<size_t>(band - 1)]);
        right.setLevel(band, levels[static_cast<size_t>(band + 8)]);
    }
    return this;
}
