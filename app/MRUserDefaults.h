#pragma once
// The application's registered user defaults: values registered at launch that answer when
// nothing else was set. Nothing is written to disk. Registrations also go where the kits read
// the application's settings (the crash kit reads "NSApplicationCrashOnExceptions" there), as
// booleans, numbers and strings; values of other types stay the application's.
//
// Thread: main thread only.

#include <QString>
#include <QVariant>
#include <QVariantMap>

class MRUserDefaults {
public:
    static MRUserDefaults& standardUserDefaults();

    void registerDefaults(const QVariantMap& defaults);
    QVariant objectForKey(const QString& key) const { return registered_.value(key); }
    bool boolForKey(const QString& key) const { return registered_.value(key).toBool(); }

private:
    QVariantMap registered_;
};
