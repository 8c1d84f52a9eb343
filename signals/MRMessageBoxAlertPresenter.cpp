#include "signals/MRMessageBoxAlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>
#include <utility>
#include <vector>

#include "core/MRDialogStyle.h"
#include "platform/app/LocalizedStrings.h"

int MRMessageBoxAlertPresenter::runModal(const MRAlert& alert) {
    QMessageBox box(parent_);
    box.setStyleSheet(MRDialogStyle::styleSheet());
    box.setIcon(QMessageBox::Warning);
    // Every notice has one title, unless it says otherwise (a question such as "Sign out").
    box.setWindowTitle(alert.windowTitle.isEmpty()
                           ? platform::localizedString(QStringLiteral("NOTIFICATION_TITLE"))
                           : alert.windowTitle);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    // An address an alert shows can be copied from it.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    std::vector<std::pair<QAbstractButton*, int>> ids;
    bool first = true;
    for (const auto& b : alert.buttons) {
        const auto role = b.cancels ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
        QPushButton* button = box.addButton(b.title, role);
        if (first) box.setDefaultButton(button);
        if (b.cancels) box.setEscapeButton(button);
        ids.emplace_back(button, b.id);
        first = false;
    }
    box.exec();
    // The platform may lay the buttons out in another order: ask which one was pressed.
    QAbstractButton* pressed = box.clickedButton();
    for (const auto& [button, id] : ids)
        if (button == pressed) return id;
    return MRAlert::kNoButton;
}
