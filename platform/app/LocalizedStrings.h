#pragma once
// The application's texts, keyed by localization keys ("OK_TITLE"), read from the English
// string table resource (":/strings/en.json", a flat JSON object of strings). A missing key
// reads as the key itself, so a gap shows up on screen instead of an empty label.
//
// Thread: main() is created once on first use; lookups from any thread.
#include <QHash>
#include <QString>

namespace platform {

class LocalizedStrings {
public:
    // Loads the table at path (a file or a ":/" resource); a missing or malformed table logs one
    // line and leaves the table empty.
    explicit LocalizedStrings(const QString& path);

    static const LocalizedStrings& main();

    QString text(const QString& key) const;
    bool contains(const QString& key) const { return texts_.contains(key); }

private:
    QHash<QString, QString> texts_;
};

inline QString localizedString(const QString& key) {
    return LocalizedStrings::main().text(key);
}

}  // namespace platform
