#pragma once
// The look every sheet, dialog and alert of the application shares, as one style sheet: the
// dialog panel's dark grey with white text, an alert's edge as a sheet has one, entry fields a
// shade darker with a visible edge, raised buttons a shade lighter, tick boxes, choice lists and
// progress bars that read on the dark grey, and the palette's pale green for focus, the default
// button, a ticked box and progress. Flat buttons (links and the provider blocks) keep the look
// their sheet gives them.
//
// A dialog sets it on itself (its children inherit it), followed by its own rules, which win
// where they name the same things.
//
// Thread: any (the text only; style sheets are applied on the main thread).

#include <QString>

namespace MRDialogStyle {

QString styleSheet();

}  // namespace MRDialogStyle
