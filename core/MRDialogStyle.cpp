#include "core/MRDialogStyle.h"

namespace MRDialogStyle {

// Panel 42, fields 28, buttons 63 (grey levels of 255); edges 120; pale green 152, 251, 152.
QString styleSheet() {
    return QStringLiteral(
        "QDialog, QMessageBox { background-color: rgb(42, 42, 42); }"
        // A notice has the edge a sheet has: over the main screen's tiles of the same grey, and
        // with no frame where the window system draws none, its texts would seem to run on.
        " QMessageBox { border: 1px solid rgb(120, 120, 120); }"
        " QLabel, QCheckBox, QRadioButton { color: white; }"
        " QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox {"
        "  background-color: rgb(28, 28, 28); color: white; border: 1px solid rgb(120, 120, 120);"
        "  border-radius: 3px; padding: 3px; selection-background-color: rgb(90, 90, 90); }"
        " QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QComboBox:focus,"
        " QSpinBox:focus { border-color: rgb(152, 251, 152); }"
        " QComboBox QAbstractItemView { background-color: rgb(28, 28, 28); color: white;"
        "  selection-background-color: rgb(63, 63, 63); }"
        " QCheckBox::indicator, QRadioButton::indicator { width: 14px; height: 14px;"
        "  border: 2px solid rgb(200, 200, 200); background-color: rgb(28, 28, 28); }"
        " QCheckBox::indicator { border-radius: 3px; }"
        " QRadioButton::indicator { border-radius: 9px; }"
        " QCheckBox::indicator:checked, QRadioButton::indicator:checked {"
        "  border-color: rgb(152, 251, 152); background-color: rgb(152, 251, 152); }"
        " QProgressBar { background-color: rgb(28, 28, 28); border: 1px solid rgb(120, 120, 120);"
        "  border-radius: 3px; }"
        " QProgressBar::chunk { background-color: rgb(152, 251, 152); }"
        " QPushButton:!flat { background-color: rgb(63, 63, 63); color: white;"
        "  border: 1px solid rgb(120, 120, 120); border-radius: 4px; padding: 4px 14px; }"
        " QPushButton:!flat:hover { background-color: rgb(78, 78, 78); }"
        " QPushButton:!flat:pressed { background-color: rgb(35, 35, 35); }"
        " QPushButton:!flat:default { border-color: rgb(152, 251, 152); }"
        " QPushButton:!flat:disabled { color: rgb(130, 130, 130); }");
}

}  // namespace MRDialogStyle
