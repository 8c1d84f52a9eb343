#pragma once
// A widget's tooltip as a person meets it, for GUI tests: the widget is asked for it as a hover
// asks, and the tooltip window Qt then shows is read back: the text a person reads on it (markup
// rendered as Qt renders it, the lines it is broken into joined again), where it stands and
// whether its text stands out from its ground.
//
// Thread: main thread only (widgets).

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QRect>
#include <QString>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>
#include <optional>

namespace testsupport {

struct ShownToolTip {
    QString text;  // as read, without the line breaks it is shown in
    QRect frame;   // in global coordinates
    int contrast;  // between its lightest and darkest pixels (0-255): the text on its ground
};

// The tooltip shown after a hover at `at` (widget coordinates); nothing when none shows.
inline std::optional<ShownToolTip> hoverForToolTip(QWidget* widget, QPoint at) {
    QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &help);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* tip = qobject_cast<QLabel*>(top);
        if (tip == nullptr || top->objectName() != QLatin1String("qtooltip_label") ||
            !tip->isVisible())
            continue;
        const bool markup = tip->textFormat() == Qt::RichText ||
                            (tip->textFormat() == Qt::AutoText && Qt::mightBeRichText(tip->text()));
        QString read = tip->text();
        if (markup) {
            QTextDocument document;
            document.setHtml(tip->text());
            read = document.toPlainText();
        }
        read.remove(QLatin1Char('\n'));
        const QImage look = tip->grab().toImage();
        int lightest = 0;
        int darkest = 255;
        for (int y = 0; y < look.height(); ++y) {
            for (int x = 0; x < look.width(); ++x) {
                const int lightness = look.pixelColor(x, y).lightness();
                lightest = std::max(lightest, lightness);
                darkest = std::min(darkest, lightness);
            }
        }
        return ShownToolTip{read, tip->frameGeometry(), lightest - darkest};
    }
    return std::nullopt;
}

}  // namespace testsupport
