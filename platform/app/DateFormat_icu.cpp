/*
 * Implements DateFormat over an icu::SimpleDateFormat held in a Formatter, which clones the ICU
 * object when copied so DateFormat copies stay independent. The constructor builds the formatter
 * from pattern and locale, makes parsing strict, then sets the zone. A bad pattern leaves
 * formatter_ null, and from then on every method returns an empty result or does nothing. parse
 * accepts only text that ICU consumes in full and that formats back to the same length, and
 * answers in UTC.
 */
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <QtGlobal>

#include "platform/app/AppLog.h"
#include "platform/app/DateFormat.h"
#include "platform/app/IcuText.h"

namespace platform {

struct DateFormat::Formatter {
    explicit Formatter(std::unique_ptr<icu::SimpleDateFormat> f) : icu(std::move(f)) {}
    // clone() gives a separate ICU formatter, so a copy's later pattern or zone change leaves the
    // source alone.
    Formatter(const Formatter& other) : icu(other.icu->clone()) {}
    std::unique_ptr<icu::SimpleDateFormat> icu;
};

namespace {

// The zone of the identifier, or nothing when ICU does not know it.
std::unique_ptr<icu::TimeZone> zoneOf(const QString& id) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(toIcu(id)));
    // createTimeZone hands back ICU's Unknown zone rather than null for an identifier it does not
    // know; this comparison turns that into nullptr so setTimeZoneId can fall back to the local
    // zone.
    if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
    return zone;
}

void makeStrict(icu::SimpleDateFormat& formatter) {
    UErrorCode status = U_ZERO_ERROR;
    // Lenient off refuses out-of-range fields such as a month 13; the attributes below turn off
    // ICU's tolerance for extra whitespace, numbers in place of text fields, partly matched
    // literals and alternative patterns.
    formatter.setLenient(false);
    formatter.setBooleanAttribute(UDAT_PARSE_ALLOW_WHITESPACE, false, status);
    formatter.setBooleanAttribute(UDAT_PARSE_ALLOW_NUMERIC, false, status);
    formatter.setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
    formatter.setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
}

}  // namespace

DateFormat::DateFormat(const QString& pattern, const std::optional<QString>& timeZoneId,
                       const std::optional<QString>& localeId) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale =
        localeId ? icu::Locale(localeId->toUtf8().constData()) : icu::Locale::getDefault();
    auto formatter = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), locale, status);
    if (U_FAILURE(status)) {
        appLog("Invalid date pattern \"{}\": {}", qPrintable(pattern), u_errorName(status));
        return;
    }
    makeStrict(*formatter);
    formatter_ = std::make_unique<Formatter>(std::move(formatter));
    // Must come after formatter_ is set, since setTimeZoneId returns at once while formatter_ is
    // null.
    setTimeZoneId(timeZoneId);
}

DateFormat::DateFormat(const DateFormat& other)
    : formatter_(other.formatter_ ? std::make_unique<Formatter>(*other.formatter_) : nullptr) {}

DateFormat& DateFormat::operator=(const DateFormat& other) {
    if (this != &other)
        formatter_ = other.formatter_ ? std::make_unique<Formatter>(*other.formatter_) : nullptr;
    return *this;
}

DateFormat::DateFormat(DateFormat&&) noexcept = default;
DateFormat& DateFormat::operator=(DateFormat&&) noexcept = default;
DateFormat::~DateFormat() = default;

std::optional<QDateTime> DateFormat::parse(const QString& text) const {
    // ICU skips leading blanks whatever its attributes say; a strict reading does not.
    if (!formatter_ || text.isEmpty() || text.front().isSpace()) return std::nullopt;
    const icu::UnicodeString input = toIcu(text);
    icu::ParsePosition position(0);
    const UDate date = formatter_->icu->parse(input, position);
    // Both checks are needed: ICU can succeed after reading only a prefix, so text left after the
    // parsed part is refused too.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    // ICU lets a trailing literal go missing and takes short numbers; written back, a strictly
    // matching text has the same length (a time shifted over a daylight-saving gap still does).
    icu::UnicodeString written;
    formatter_->icu->format(date, written);
    // With pattern "HH:mm", input "9:05" parses but writes back as "09:05", 5 units against 4, so
    // it is refused.
    if (written.length() != input.length()) return std::nullopt;
    // UDate is milliseconds since the epoch as a double, so the cast keeps whole milliseconds.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date), Qt::UTC);
}

QString DateFormat::format(const QDateTime& instant) const {
    if (!formatter_ || !instant.isValid()) return {};
    icu::UnicodeString output;
    // The formatter's zone, not the QDateTime's, decides the wall-clock text written.
    formatter_->icu->format(static_cast<UDate>(instant.toMSecsSinceEpoch()), output);
    return fromIcu(output);
}

QString DateFormat::pattern() const {
    if (!formatter_) return {};
    icu::UnicodeString pattern;
    formatter_->icu->toPattern(pattern);
    return fromIcu(pattern);
}

void DateFormat::setPattern(const QString& pattern) {
    if (formatter_) formatter_->icu->applyPattern(toIcu(pattern));
}

QString DateFormat::timeZoneId() const {
    if (!formatter_) return {};
    icu::UnicodeString id;
    formatter_->icu->getTimeZone().getID(id);
    return fromIcu(id);
}

void DateFormat::setTimeZoneId(const std::optional<QString>& timeZoneId) {
    if (!formatter_) return;
    std::unique_ptr<icu::TimeZone> zone;
    if (timeZoneId) {
        zone = zoneOf(*timeZoneId);
        if (!zone)
            appLog("Unknown time zone \"{}\"; using the local zone", qPrintable(*timeZoneId));
    }
    // An absent identifier and an unknown one both end here, in the process's default zone.
    if (!zone) zone.reset(icu::TimeZone::createDefault());
    // adoptTimeZone takes ownership, hence release() rather than get().
    formatter_->icu->adoptTimeZone(zone.release());
}

}  // namespace platform
