/*
 * Shows the paused look: a thick black border on translucent green. It is set by a press while the
 * button is live and cleared at construction, by removePausedAction, or when the session ends
 * while paused.
 */
#include "signals/MRPauseButtonViewController.h"

MRPauseButtonViewController::MRPauseButtonViewController(QWidget* parent)
    : MRSessionButtonViewController("PAUSE_TAG", parent) {
    isSignalGenOn_ = false;
    removePausedAction();
}

void MRPauseButtonViewController::setSignalGenerationValue(bool active) {
    isSignalGenOn_ = active;
    if (!active && isPauseOn_) removePausedAction();
}

void MRPauseButtonViewController::removePausedAction() {
    containerView()->setBorderWidth(2.0);
    isPauseOn_ = false;
    containerView()->setBackgroundColor(Qt::transparent);
    containerView()->setBorderColor(Qt::transparent);
}

void MRPauseButtonViewController::pressed() {
    // Being paused makes the button not live, so leaveEvent would skip it; the cursor is therefore
    // reset here.
    setCursor(Qt::ArrowCursor);
    isPauseOn_ = true;
    containerView()->setBorderWidth(4.0);
    containerView()->setBackgroundColor(QColor(0, 100, 0, 128));
    containerView()->setBorderColor(Qt::black);
    if (delegate) delegate->ovSignalGenerationPaused(this);
}
