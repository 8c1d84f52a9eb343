#pragma once
// HTTP header fields in order, looked up by name ignoring case (HTTP field names are
// case-insensitive; a server may answer "content-type" to a request's "Content-Type").
//
// Thread: a plain value; not shared between threads without a copy.

#include <optional>
#include <string>
#include <utility>
#include <vector>

class CRKHTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    // The value of the first field of that name, with the values of later fields of the same
    // name joined by ", " (the way a response's repeated fields read as one).
    std::optional<std::string> value(const std::string& name) const;
    // Replaces the field (keeping its position) or adds it at the end.
    void set(const std::string& name, const std::string& value);
    // Appends to an existing field's value with ", ", or adds the field.
    void add(const std::string& name, const std::string& value);
    void remove(const std::string& name);
    bool contains(const std::string& name) const { return value(name).has_value(); }

    const std::vector<Field>& fields() const { return fields_; }
    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

    static bool sameName(const std::string& a, const std::string& b);

private:
    std::vector<Field> fields_;
};
