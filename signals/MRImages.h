#pragma once
// The application's named images (drawn at build time by tools/imagegen, compiled in as
// ":/images/NAME.png"). Main thread only.

#include <QPixmap>
#include <QString>

// The image of that name; a null pixmap for the empty name or an unknown one.
inline QPixmap MRImageNamed(const QString& name) {
    if (name.isEmpty()) return {};
    return QPixmap(QStringLiteral(":/images/") + name + QStringLiteral(".png"));
}
