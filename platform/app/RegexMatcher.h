#pragma once
// A regular expression over ICU (the syntax of the platform's predicates and validators), used
// for whole-text matches such as checking an e-mail address. Matching is bounded in time, so a
// hostile text cannot hang the caller: a match that runs out of time counts as no match.
//
// Thread: one thread at a time per object.

#include <QString>
#include <memory>

namespace platform {

class RegexMatcher {
public:
    // An invalid pattern gives a matcher that matches nothing (with a log line).
    explicit RegexMatcher(const QString& pattern, bool caseInsensitive = false);
    RegexMatcher(RegexMatcher&&) noexcept;
    RegexMatcher& operator=(RegexMatcher&&) noexcept;
    ~RegexMatcher();

    bool isValid() const { return pattern_ != nullptr; }
    // True when the whole text matches.
    bool matches(const QString& text) const;
    // True when some part of the text matches.
    bool contains(const QString& text) const;

private:
    struct Pattern;  // the compiled ICU pattern
    std::unique_ptr<Pattern> pattern_;
};

}  // namespace platform
