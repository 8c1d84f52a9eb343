/*
 * Compiles the pattern once with ICU and keeps it behind Pattern; each match call makes a fresh
 * ICU matcher over the converted text, bounds it by the time limit and turns any ICU failure, a
 * time-out included, into a false answer.
 */
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <QtGlobal>

#include "platform/app/AppLog.h"
#include "platform/app/IcuText.h"
#include "platform/app/RegexMatcher.h"

namespace platform {

// Defined here so the header needs no ICU include; the move members and destructor are defaulted
// below, where this type is complete, as unique_ptr's deleter requires.
struct RegexMatcher::Pattern {
    std::unique_ptr<icu::RegexPattern> icu;
};

namespace {

// In ICU's units of match work (about a few million steps each); ample for any honest input.
constexpr int32_t kTimeLimit = 50;

}  // namespace

RegexMatcher::RegexMatcher(const QString& pattern, bool caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        toIcu(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        appLog("Invalid regular expression at offset {}: {}", parseError.offset,
               u_errorName(status));
        // pattern_ stays null, so isValid() is false and both match calls return false.
        return;
    }
    pattern_ = std::make_unique<Pattern>(Pattern{std::move(compiled)});
}

RegexMatcher::RegexMatcher(RegexMatcher&&) noexcept = default;
RegexMatcher& RegexMatcher::operator=(RegexMatcher&&) noexcept = default;
RegexMatcher::~RegexMatcher() = default;

bool RegexMatcher::matches(const QString& text) const {
    if (!pattern_) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toIcu(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->icu->matcher(input, status));
    if (U_FAILURE(status)) return false;
    // A failure here stays in status, which makes the following ICU call do nothing and the result
    // false.
    matcher->setTimeLimit(kTimeLimit, status);
    const bool matched = matcher->matches(status);
    if (status == U_REGEX_TIME_OUT) appLog("Regular expression gave up on a long input");
    return U_SUCCESS(status) && matched;
}

bool RegexMatcher::contains(const QString& text) const {
    if (!pattern_) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toIcu(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->icu->matcher(input, status));
    if (U_FAILURE(status)) return false;
    matcher->setTimeLimit(kTimeLimit, status);
    // Searches from index 0 for a match anywhere, where matches() requires the whole input to
    // match.
    const bool found = matcher->find(0, status);
    if (status == U_REGEX_TIME_OUT) appLog("Regular expression gave up on a long input");
    return U_SUCCESS(status) && found;
}

}  // namespace platform
