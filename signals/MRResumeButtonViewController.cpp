/*
 * A press leaves the paused state and tells the delegate.
 */
#include "signals/MRResumeButtonViewController.h"

MRResumeButtonViewController::MRResumeButtonViewController(QWidget* parent)
    : MRSessionButtonViewController("RESUME_TAG", parent) {}

void MRResumeButtonViewController::pressed() {
    // No longer live after this, so leaveEvent would skip it; the border and cursor are reset
    // here.
    isPauseON = false;
    containerView()->setBorderColor(Qt::transparent);
    if (delegate) delegate->ovSignalGenerationResumed(this);
    setCursor(Qt::ArrowCursor);
}
