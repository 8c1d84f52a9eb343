/*
 * Reads a flat JSON object from a file or resource into a hash and answers lookups from it,
 * falling back to the key itself; a read or parse failure leaves the hash empty, so every key then
 * reads as itself.
 */
#include "platform/app/LocalizedStrings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "platform/app/AppLog.h"

namespace platform {

LocalizedStrings::LocalizedStrings(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        appLog("String table {} cannot be read", qPrintable(path));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        appLog("String table {} is not a JSON object: {}", qPrintable(path),
               qPrintable(error.errorString()));
        return;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Non-string values such as numbers or nested objects are skipped, so those keys also read
        // back as themselves.
        if (it.value().isString()) texts_.insert(it.key(), it.value().toString());
    }
}

const LocalizedStrings& LocalizedStrings::main() {
    static const LocalizedStrings strings(QStringLiteral(":/strings/en.json"));
    return strings;
}

QString LocalizedStrings::text(const QString& key) const {
    return texts_.value(key, key);
}

}  // namespace platform
