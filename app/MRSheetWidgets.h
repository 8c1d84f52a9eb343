#pragma once
// Small pieces the account sheets lay out alike.
//
// Thread: main thread only.

#include <QLabel>
#include <QWidget>

#include "app/MRColorPalette.h"

// A wrapping text label the sheet finds by its object name.
inline QLabel* MRMakeSheetLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

// Gives a label the one colour of errors on every sheet (its own rule, which wins over the
// white the sheets' shared look gives labels).
inline void MRShowErrorsIn(QLabel* label) {
    label->setStyleSheet(
        QStringLiteral("color: %1;").arg(MRColorPalette::errorTextColor().name(QColor::HexRgb)));
}

// A sheet's status text, where its errors show: wrapping, in the error colour.
inline QLabel* MRMakeSheetStatusLabel(const char* name, QWidget* parent) {
    QLabel* label = MRMakeSheetLabel(name, parent);
    MRShowErrorsIn(label);
    return label;
}
