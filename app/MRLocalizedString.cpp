#include "app/MRLocalizedString.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <cstdio>

// The table is compiled into this static library; register it before the first lookup.
static void initStringResources() {
    Q_INIT_RESOURCE(strings);
}

namespace {

QHash<QString, QString> loadTable() {
    QHash<QString, QString> table;
    initStringResources();
    const QString language = QLocale().name().section('_', 0, 0);
    QFile file(QStringLiteral(":/strings/%1.json").arg(language));
    if (!file.exists()) file.setFileName(QStringLiteral(":/strings/en.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "Orvane: string table %s missing\n", qPrintable(file.fileName()));
        return table;
    }
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        table.insert(it.key(), it.value().toString());
    }
    return table;
}

}  // namespace

QString MRLocalizedString(const char* key) {
    static const QHash<QString, QString> table = loadTable();
    const QString name = QString::fromUtf8(key);
    return table.value(name, name);
}
