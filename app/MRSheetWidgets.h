#pragma once
// Small pieces the account sheets lay out alike.
//
// Thread: main thread only.

#include <QLabel>
#include <QWidget>

// A wrapping text label the sheet finds by its object name.
inline QLabel* MRMakeSheetLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}
