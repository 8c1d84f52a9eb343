/*
 * Keeps header fields as an ordered list of name/value pairs, matches names with sameName, and
 * scans the whole list on each operation. After set, a name occurs once. add merges into the first
 * field of a name, and value merges every field of a name when read.
 */
#include "kits/host/network/CRKHTTPHeaders.h"

#include <algorithm>
#include <cctype>

bool CRKHTTPHeaders::sameName(const std::string& a, const std::string& b) {
    // Lengths are compared first, so std::equal never reads past the end of b. Letters are folded
    // byte by byte, so "Content-Type" matches "content-type".
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::optional<std::string> CRKHTTPHeaders::value(const std::string& name) const {
    std::optional<std::string> out;
    for (const auto& [n, v] : fields_) {
        if (!sameName(n, name)) continue;
        // Fields ("Accept","a") and ("accept","b") read as "a, b".
        if (out) {
            *out += ", " + v;
        } else {
            out = v;
        }
    }
    return out;
}

void CRKHTTPHeaders::set(const std::string& name, const std::string& value) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const Field& f) { return sameName(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(name, value);
        return;
    }
    it->second = value;
    // Later fields of the same name are erased, so the name survives once, at the first one's
    // position.
    auto next = std::next(it);
    fields_.erase(std::remove_if(next, fields_.end(),
                                 [&](const Field& f) { return sameName(f.first, name); }),
                  fields_.end());
}

void CRKHTTPHeaders::add(const std::string& name, const std::string& value) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const Field& f) { return sameName(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(name, value);
    } else {
        // Only the first matching field grows: "a" followed by add "b" gives one field "a, b".
        it->second += ", " + value;
    }
}

void CRKHTTPHeaders::remove(const std::string& name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return sameName(f.first, name); }),
                  fields_.end());
}
