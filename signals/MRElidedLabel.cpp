#include "signals/MRElidedLabel.h"

#include <QGuiApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

MRElidedLabel::MRElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The layout gives the label the room the columns leave; its text never asks for more.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MRElidedLabel::setFullText(const QString& text) {
    setText(text);
}

bool MRElidedLabel::isElided() const {
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

// Qt shows a tooltip as markup whenever its text looks like markup, and never breaks a word: a
// name is given to it already broken into lines that fit, as markup that shows each character
// as it is.
QString MRElidedLabel::toolTipText(const QString& text, const QFont& font, QSize room) {
    const QFontMetrics metrics(font);
    const qsizetype mostLines = std::max(1, room.height() / std::max(1, metrics.lineSpacing()));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QStringList lines;
    bool cut = false;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(room.width());
            if (lines.size() == mostLines) {
                cut = true;
                break;
            }
            lines << paragraph.mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        if (cut) break;
    }
    // More than the screen holds: the last line kept ends in an ellipsis.
    if (cut) {
        lines.last() =
            metrics.elidedText(lines.last() + QChar(0x2026), Qt::ElideRight, room.width());
    }
    // Pre-formatted: Qt neither joins the lines again nor folds the blanks the name holds.
    return Qt::convertFromPlainText(lines.join(QLatin1Char('\n')), Qt::WhiteSpacePre);
}

bool MRElidedLabel::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QLabel::event(event);
    const auto* help = static_cast<QHelpEvent*>(event);
    if (text().isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    const QScreen* shownOn = QGuiApplication::screenAt(help->globalPos());
    if (shownOn == nullptr) shownOn = screen();
    // Half the screen each way: room to spare for the tooltip's frame and for a tooltip font a
    // little wider than the one measured.
    const QSize room = shownOn->availableGeometry().size() / 2;
    QToolTip::showText(help->globalPos(), toolTipText(text(), QToolTip::font(), room), this,
                       rect());
    return true;
}

// One line of the font, as wide as an ellipsis: what the label needs whatever its text.
QSize MRElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QChar(0x2026)) + margins.left() + margins.right(),
            fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize MRElidedLabel::sizeHint() const {
    return minimumSizeHint();
}

void MRElidedLabel::paintEvent(QPaintEvent* event) {
    if (!isElided()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                          shown, foregroundRole());
}
