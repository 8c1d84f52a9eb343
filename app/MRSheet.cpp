#include "app/MRSheet.h"

#include <QCloseEvent>
#include <QKeyEvent>

MRSheet::MRSheet(QWidget* parent) : QDialog(parent) {
    setModal(false);
    setSizeGripEnabled(false);
}

QWidget* MRSheet::view() {
    if (!viewLoaded_) {
        viewLoaded_ = true;
        viewDidLoad();
    }
    return this;
}

void MRSheet::presentAsSheet(QWidget* presenter) {
    view();
    QWidget* window = presenter != nullptr ? presenter->window() : nullptr;
    if (window != nullptr && parentWidget() != window) {
        setParent(window, windowFlags() | Qt::Sheet | Qt::Dialog);
    }
    setWindowModality(Qt::WindowModal);
    if (preferredContentSize.isValid() && !preferredContentSize.isEmpty()) {
        resize(preferredContentSize);
    }
    ++presentationCount_;
    presented_ = true;
    viewWillAppear();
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
