#pragma once
// Builds endpoint URLs as text: a base with scheme and host, literal path pieces, escaped path
// pieces and query parameters, then checks that the text is a URL.
//
// Escaping percent-encodes (UTF-8, upper-case hex) every character that may not appear in a URL:
// controls and the blank, non-ASCII, and " % < > \ ^ ` { | } as well as # [ ] (which would cut a
// path or a query short). Characters with a meaning in URLs (/ ? & = + : ; , @ $) and the marks
// - _ . ! ~ * ' ( ) are left as they are, so a query value holding "&" or "=" passes unescaped.
//
// Thread: one builder per caller.

#include <optional>
#include <string>

class HSTURLBuilder {
public:
    HSTURLBuilder() = default;
    static HSTURLBuilder URLWithBase(const std::string& base);

    void appendComponent(const std::string& component);
    void escapeAndAppendComponent(const std::string& component);
    // A missing value adds nothing and leaves the parameter count alone.
    void appendValue(const std::optional<std::string>& value, const std::string& queryParam);
    void appendValue(long long value, const std::string& queryParam);

    static std::string escapeString(const std::string& text);

    const std::string& URLString() const { return urlString_; }
    void setURLString(std::string text) { urlString_ = std::move(text); }
    unsigned queryParams() const { return queryParams_; }
    void setQueryParams(unsigned count) { queryParams_ = count; }

    // The text when it is a valid absolute URL, else nothing.
    std::optional<std::string> URL() const;
    static bool isValidURL(const std::string& text);

private:
    std::string urlString_;
    unsigned queryParams_ = 0;
};
