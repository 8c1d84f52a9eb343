#pragma once
// What the pause and resume buttons of a session share: a bordered face with a centred title,
// a hand cursor and a white border while the pointer is over a live button, and a press on a
// live button handed to the subclass. When a button is live, and what a press does, is the
// subclass's. Owns its face and title. Main thread only.

#include <QLabel>
#include <QWidget>

#include "signals/MRBorderedView.h"

class MRSessionButtonViewController : public QWidget {
public:
    bool isMainScreenON = false;

    virtual bool isLive() const = 0;
    MRBorderedView* containerView() const { return containerView_; }

    QSize sizeHint() const override { return {140, 44}; }

protected:
    // titleKey: the localized string shown as the title, looked up each time the button shows.
    MRSessionButtonViewController(const char* titleKey, QWidget* parent);

    QLabel* titleLabel() const { return titleLabel_; }
    // A press on the button while it is live.
    virtual void pressed() = 0;

    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    const char* titleKey_;
    MRBorderedView* containerView_;
    QLabel* titleLabel_;
};
