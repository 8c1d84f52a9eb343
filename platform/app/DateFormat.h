#pragma once
// A date format over ICU: a pattern, a time zone and a locale, read strictly (the whole text must
// match; a month 13, a day 32 or a missing part is refused) and written in the same zone.
// Copies are independent: changing one leaves the other as it was.
//
// Thread: one thread at a time per object.

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

namespace platform {

class DateFormat {
public:
    // timeZoneId: an ICU/Olson identifier ("UTC", "GMT", "America/Sao_Paulo") or nothing for the
    // process's local zone. An identifier ICU does not know leaves the local zone in place.
    // localeId: "en_US_POSIX" and the like, or nothing for the process's default locale.
    explicit DateFormat(const QString& pattern, const std::optional<QString>& timeZoneId = {},
                        const std::optional<QString>& localeId = {});
    DateFormat(const DateFormat& other);
    DateFormat& operator=(const DateFormat& other);
    DateFormat(DateFormat&&) noexcept;
    DateFormat& operator=(DateFormat&&) noexcept;
    ~DateFormat();

    std::optional<QDateTime> parse(const QString& text) const;
    QString format(const QDateTime& instant) const;

    QString pattern() const;
    void setPattern(const QString& pattern);
    QString timeZoneId() const;  // the zone in use, local or not
    void setTimeZoneId(const std::optional<QString>& timeZoneId);
    bool isValid() const { return formatter_ != nullptr; }

private:
    struct Formatter;  // the ICU formatter
    std::unique_ptr<Formatter> formatter_;
};

}  // namespace platform
