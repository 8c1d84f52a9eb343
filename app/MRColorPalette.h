#pragma once
// The colours the screens share, opaque, as 0-255 components: the dark grey of dialog panels, a
// darker grey, the pale green of borders and highlights, the Facebook and Google panels, and the
// red of every error a sheet shows.
//
// The look dialogs, sheets and alerts share (core/MRDialogStyle.h) uses the same colours.
//
// Thread: constants, any.

#include <QColor>

namespace MRColorPalette {

inline QColor dialogBg() {
    return QColor(42, 42, 42);
}
inline QColor grapNavBg() {
    return QColor(63, 63, 63);
}
inline QColor borderColor() {
    return QColor(152, 251, 152);
}
inline QColor fbColor() {
    return QColor(46, 68, 134);
}
inline QColor googleColor() {
    return QColor(56, 130, 242);
}
// The system red: the status texts of every sheet, where their errors show.
inline QColor errorTextColor() {
    return QColor(255, 59, 48);
}

}  // namespace MRColorPalette
