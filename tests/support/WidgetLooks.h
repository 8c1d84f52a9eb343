#pragma once
// What a person sees of a laid-out widget, for GUI tests: whether an entry field's placeholder
// fits its text area, and the colour a widget is painted with at a point.
//
// Thread: main thread only (widgets).

#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>

namespace testsupport {

// The width left for text inside the field as its style lays it out, less QLineEdit's two-pixel
// side margins, against the width the placeholder needs.
inline bool placeholderFits(const QLineEdit& field) {
    QStyleOptionFrame option;
    option.initFrom(&field);
    option.rect = field.rect();
    option.lineWidth =
        field.hasFrame() ? field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &field)
                         : 0;
    const QRect contents = field.style()
                               ->subElementRect(QStyle::SE_LineEditContents, &option, &field)
                               .marginsRemoved(field.textMargins());
    const int room = contents.width() - 2 * 2;
    return field.fontMetrics().horizontalAdvance(field.placeholderText()) <= room;
}

// The widget rendered on its own, as it paints itself.
inline QImage rendered(QWidget& widget) {
    return widget.grab().toImage();
}

}  // namespace testsupport
