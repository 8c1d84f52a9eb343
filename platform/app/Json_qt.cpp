/*
 * Implements Json over QJsonValue. parse reads objects and arrays directly and reads a lone value
 * by wrapping it in brackets. The indexers return a non-existent Json on any mismatch of kind, key
 * or index. The conversions build on intValue for exact integers.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <cmath>

#include "platform/app/Json.h"

namespace platform {

std::optional<Json> Json::parse(const QByteArray& bytes) {
    // Blank input is refused here; wrapped in brackets it would parse as an empty array.
    if (bytes.trimmed().isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject()) return Json(QJsonValue(document.object()));
        if (document.isArray()) return Json(QJsonValue(document.array()));
    }
    // A document holds only objects and arrays; read a lone value as the one element of an array.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + bytes + "]", &error);
    if (error.error != QJsonParseError::NoError || !wrapped.isArray()) return std::nullopt;
    const QJsonArray elements = wrapped.array();
    if (elements.size() != 1) return std::nullopt;
    return Json(elements.first());
}

Json Json::operator[](const QString& key) const {
    if (!isObject()) return {};
    const QJsonObject object = value_.toObject();
    const auto it = object.constFind(key);
    if (it == object.constEnd()) return {};
    return Json(it.value());
}

Json Json::operator[](qsizetype index) const {
    if (!isArray()) return {};
    const QJsonArray elements = value_.toArray();
    if (index < 0 || index >= elements.size()) return {};
    return Json(elements.at(index));
}

QString Json::stringValue() const {
    if (!exists_) return {};
    if (value_.isString()) return value_.toString();
    if (value_.isBool()) return value_.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value_.isDouble()) {
        // A number with an exact 64-bit integer value is written as an integer, so 1e6 gives
        // "1000000" rather than the shortest form "1e+06".
        if (const auto whole = intValue();
            whole && static_cast<double>(*whole) == value_.toDouble())
            return QString::number(*whole);
        return QString::number(value_.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    return {};
}

bool Json::boolValue() const {
    if (!exists_) return false;
    if (value_.isBool()) return value_.toBool();
    if (value_.isDouble()) return value_.toDouble() != 0.0;
    if (value_.isString()) {
        const QString text = value_.toString().toLower();
        return text == "true" || text == "yes" || text == "y" || text == "t" || text == "1";
    }
    return false;
}

std::optional<qint64> Json::intValue() const {
    if (!isNumber()) return std::nullopt;
    // An integer that Qt kept exactly comes back the same whatever the fallback.
    const qint64 exact = value_.toInteger(0);
    // toInteger returns its fallback unless the value is an integer that fits, so two different
    // fallbacks agree only when the value itself came back. For 3.7 they give 0 and 1, and the
    // code goes on to truncate it to 3.
    if (exact == value_.toInteger(1)) return exact;
    const double number = value_.toDouble();
    // 2^63 is exact as a double: values from -2^63 up to but not including 2^63 fit a qint64, and
    // anything else, infinities and NaN included, gives nothing.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(number) || number >= kLimit || number < -kLimit) return std::nullopt;
    return static_cast<qint64>(std::trunc(number));
}

std::optional<std::vector<std::pair<QString, Json>>> Json::dictionary() const {
    if (!isObject()) return std::nullopt;
    const QJsonObject object = value_.toObject();
    std::vector<std::pair<QString, Json>> members;
    members.reserve(static_cast<size_t>(object.size()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        members.emplace_back(it.key(), Json(it.value()));
    return members;
}

std::optional<std::vector<Json>> Json::array() const {
    if (!isArray()) return std::nullopt;
    std::vector<Json> elements;
    for (const QJsonValue& element : value_.toArray()) elements.emplace_back(element);
    return elements;
}

}  // namespace platform
