#include "platform/app/LocalizedStrings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cstdio>

namespace platform {

LocalizedStrings::LocalizedStrings(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "String table %s cannot be read\n", qPrintable(path));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        std::fprintf(stderr, "String table %s is not a JSON object: %s\n", qPrintable(path),
                     qPrintable(error.errorString()));
        return;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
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
