#include "app/MRSheet.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWindow>
#include <algorithm>

#include "core/MRDialogStyle.h"

MRSheet::MRSheet(QWidget* parent, MRSheetWindow window)
    : QDialog(window == MRSheetWindow::Own ? nullptr : parent), window_(window) {
    setModal(false);
    setSizeGripEnabled(false);
    if (window_ == MRSheetWindow::Own && parent != nullptr) {
        // Without a parent widget nothing else ends it: it goes with the widget it was made for.
        connect(parent, &QObject::destroyed, this, [this] { delete this; });
    }
}

void MRSheet::setSheetStyle(const QString& ownRules) {
    // A sheet's ground is the main screen's tiles' grey, and a window of its own has no frame
    // where the window system draws none: an edge of its own shows where the sheet ends, so its
    // web view and buttons never look as if they lay on the main screen.
    setStyleSheet(MRDialogStyle::styleSheet() +
                  QStringLiteral(" MRSheet { border: 1px solid rgb(120, 120, 120); } ") + ownRules);
}

void MRSheet::fitToPlaceholder(QLineEdit* field) {
    const QString text = field->placeholderText();
    if (text.isEmpty()) return;
    // As QLineEdit measures itself: the text, its two-pixel side margins, the text and contents
    // margins, then the frame and padding its style adds round them; one pixel for the cursor.
    constexpr int kSideMargin = 2;
    const QMargins textMargins = field->textMargins();
    const QMargins contents = field->contentsMargins();
    const int inner = field->fontMetrics().horizontalAdvance(text) + 2 * kSideMargin + 1 +
                      textMargins.left() + textMargins.right() + contents.left() + contents.right();
    QStyleOptionFrame option;
    option.initFrom(field);
    option.rect = field->rect();
    option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth,
                                                                       &option, field)
                                         : 0;
    const QSize needed = field->style()->sizeFromContents(
        QStyle::CT_LineEdit, &option, QSize(inner, field->fontMetrics().height()), field);
    field->setMinimumWidth(std::max(field->minimumWidth(), needed.width()));
}

QWidget* MRSheet::view() {
    if (!viewLoaded_) {
        viewLoaded_ = true;
        viewDidLoad();
        // Set once, with the children in place: a sheet set before them, or replaced after a
        // first one, left some children without their palette.
        if (styleSheet().isEmpty()) setSheetStyle();
    }
    return this;
}

void MRSheet::presentAsSheet(QWidget* presenter) {
    view();
    QWidget* window = presenter != nullptr ? presenter->window() : nullptr;
    if (window_ == MRSheetWindow::Child && window != nullptr && parentWidget() != window) {
        setParent(window, windowFlags() | Qt::Sheet | Qt::Dialog);
    }
    setWindowModality(Qt::WindowModal);
    if (preferredContentSize.isValid() && !preferredContentSize.isEmpty()) {
        resize(preferredContentSize);
    }
    if (window_ == MRSheetWindow::Own && window != nullptr) {
        // Tied to the presenter's window by the window system alone: kept above it, blocking
        // it while shown, and centred over it as a child sheet would be.
        winId();
        if (QWindow* own = windowHandle()) own->setTransientParent(window->windowHandle());
        // Centred at the size it shows at: one never resized takes its layout's size as it
        // shows, not the size an unshown window reports now.
        if (!testAttribute(Qt::WA_Resized)) adjustSize();
        move(window->geometry().center() - QPoint(width() / 2, height() / 2));
    }
    ++presentationCount_;
    presented_ = true;
    viewWillAppear();
    for (QLineEdit* field : findChildren<QLineEdit*>()) fitToPlaceholder(field);
    show();
    raise();
    activateWindow();
}

void MRSheet::dismiss() {
    presented_ = false;
    dismissing_ = true;
    hide();
    dismissing_ = false;
}

void MRSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MRSheet::closeEvent(QCloseEvent* event) {
    if (dismissing_) {
        event->accept();
        return;
    }
    event->ignore();
}

void MRSheet::reject() {
    // Only the presenter ends a sheet.
}
