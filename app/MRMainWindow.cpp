#include "app/MRMainWindow.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MROVViewController.h"

MRMainWindow::MRMainWindow(MROVViewController* controller, std::function<void()> signOut,
                           QWidget* parent)
    : QMainWindow(parent), controller_(controller) {
    setWindowTitle(QStringLiteral("Orvane"));
    setObjectName("MainWindow");
    auto* outer = new QVBoxLayout(controller_);
    auto* bar = new QHBoxLayout();
    bar->addStretch(1);
    signOutButton_ = new QPushButton(tr("Sign out"), controller_);
    signOutButton_->setObjectName("signOutButton");
    bar->addWidget(signOutButton_);
    outer->addLayout(bar);
    auto* grid = new QGridLayout();
    grid->setObjectName("mainScreen");
    outer->addLayout(grid, 1);
    connect(signOutButton_, &QPushButton::clicked, this, [this, signOut] {
        if (QMessageBox::question(this, tr("Sign out"), tr("Do you want to sign out?"),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::Yes) == QMessageBox::Yes) {
            signOut();
        }
    });
    controller_->setStyleSheet("#MROVViewController { background-color: rgb(28, 28, 28); }");
    controller_->setAttribute(Qt::WA_StyledBackground, true);
    setCentralWidget(controller_);
    resize(1180, 760);
}

void MRMainWindow::addPanel(QWidget* panel, int row, int column, int rowSpan, int columnSpan) {
    auto* grid = controller_->findChild<QGridLayout*>("mainScreen");
    panel->setParent(controller_);
    grid->addWidget(panel, row, column, rowSpan, columnSpan);
}
