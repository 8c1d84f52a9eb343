#pragma once
// Read-only access to a parsed JSON reply with forgiving accessors: looking up a member of
// something that is not an object, or a missing member, gives a value that does not exist
// rather than an error, so a reader tests exists() or uses the typed accessors' defaults.
//
// Thread: any. A Json holds its own copy of the value.

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

class Json {
public:
    Json() = default;  // does not exist
    explicit Json(QJsonValue value) : value_(std::move(value)), exists_(true) {}

    // An object, an array or a single value (a fragment such as 12 or "text"); nothing when the
    // bytes are empty or not JSON.
    static std::optional<Json> parse(const QByteArray& bytes);

    Json operator[](const QString& key) const;  // member of an object
    Json operator[](qsizetype index) const;     // element of an array

    bool exists() const { return exists_; }
    bool isObject() const { return exists_ && value_.isObject(); }
    bool isArray() const { return exists_ && value_.isArray(); }
    bool isNumber() const { return exists_ && value_.isDouble(); }
    bool isString() const { return exists_ && value_.isString(); }

    // A string as it is, a number in its shortest decimal form, true/false for a Boolean;
    // "" for anything else.
    QString stringValue() const;
    // A Boolean as it is, a number when not 0, a string "true", "yes", "y", "t" or "1" (any
    // case); false for anything else.
    bool boolValue() const;
    // A JSON number (fractions cut toward zero) that fits in 64 bits; nothing for anything else.
    std::optional<qint64> intValue() const;
    // The members of an object in the order the parser keeps them (sorted by name); nothing
    // when this is not an object.
    std::optional<std::vector<std::pair<QString, Json>>> dictionary() const;
    // The elements of an array; nothing when this is not an array.
    std::optional<std::vector<Json>> array() const;

    const QJsonValue& raw() const { return value_; }

private:
    QJsonValue value_;
    bool exists_ = false;
};

}  // namespace platform
