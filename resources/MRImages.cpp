/*
 * Loads a named PNG from the compiled-in resources under :/images.
 */
#include "resources/MRImages.h"

QPixmap MRImageNamed(const QString& name) {
    if (name.isEmpty()) return {};
    return QPixmap(QStringLiteral(":/images/") + name + QStringLiteral(".png"));
}
