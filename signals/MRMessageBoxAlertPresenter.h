#pragma once
// MRAlertPresenter on QMessageBox, window-modal over the given parent (or application-modal
// without one), in the look the application's dialogs share. Main thread only; the parent must
// outlive the presenter.

#include <QPointer>
#include <QWidget>

#include "signals/MRAlertPresenter.h"

class MRMessageBoxAlertPresenter final : public MRAlertPresenter {
public:
    explicit MRMessageBoxAlertPresenter(QWidget* parent = nullptr) : parent_(parent) {}
    int runModal(const MRAlert& alert) override;

private:
    QPointer<QWidget> parent_;
};
