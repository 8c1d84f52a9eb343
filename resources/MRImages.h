#pragma once
// The application's named images (drawn at build time, compiled in). Main thread only.

#include <QPixmap>
#include <QString>

// The image of that name; a null pixmap for the empty name or an unknown one.
QPixmap MRImageNamed(const QString& name);
