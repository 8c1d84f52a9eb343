#include "signals/MRElidedLabel.h"

#include <QGuiApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTextBoundaryFinder>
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
    shown_ = boundedText(text, kMostShownCodeUnits);
    setText(text);
}

bool MRElidedLabel::isElided() const {
    return shown_.cut || fontMetrics().horizontalAdvance(shown_.text) > contentsRect().width();
}

MRElidedLabel::Bounded MRElidedLabel::boundedText(const QString& text, qsizetype mostCodeUnits) {
    Bounded bounded;
    // Only the start is ever looked at: finding the clusters of the whole text would cost as
    // much as the text is long.
    QString start = text;
    if (start.size() > mostCodeUnits) {
        start.truncate(mostCodeUnits);
        if (start.back().isHighSurrogate()) start.chop(1);
        bounded.cut = true;
    }
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, start);
    bounded.text.reserve(start.size());
    qsizetype from = 0;
    while (from < start.size()) {
        qsizetype to = clusters.toNextBoundary();
        if (to < 0) to = start.size();
        if (to - from <= kMostClusterCodeUnits) {
            bounded.text += QStringView(start).sliced(from, to - from);
        } else {
            // Line breaking never ends a line inside a cluster, and laying out one of
            // thousands of marks takes seconds: it is cut, with an ellipsis where it was.
            qsizetype end = from + kMostClusterCodeUnits - 1;
            if (start.at(end - 1).isHighSurrogate()) --end;
            bounded.text += QStringView(start).sliced(from, end - from);
            bounded.text += QChar(0x2026);
        }
        from = to;
    }
    return bounded;
}

// Qt shows a tooltip as markup whenever its text looks like markup, and never breaks a word: a
// name is given to it already broken into lines that fit, as markup that shows each character
// as it is.
QString MRElidedLabel::toolTipText(const QString& whole, const QFont& font, QSize room) {
    const Bounded bounded = boundedText(whole, kMostToolTipCodeUnits);
    const QString& text = bounded.text;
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
    // More than the screen holds, or than is laid out: the last line kept ends in an ellipsis.
    if (cut || bounded.cut) {
        if (lines.isEmpty()) lines << QString();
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
    const QString shown = fontMetrics().elidedText(
        shown_.cut ? shown_.text + QChar(0x2026) : shown_.text, Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                          shown, foregroundRole());
}
