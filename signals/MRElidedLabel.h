#pragma once
// A one-line label for text the user or the service supplies (a name, an address): however long
// the text, the label asks the layout for no width of its own, so it never widens the window or
// squeezes the columns beside it. It shows as much of the text as its width holds, ending in an
// ellipsis when cut, and the whole text in its tooltip: as typed (markup in a name is shown, not
// obeyed), in lines that fit within the screen (a text longer than the screen holds is cut there,
// with an ellipsis). text() answers the whole text.
//
// Thread: main thread only.

#include <QLabel>

class MRElidedLabel final : public QLabel {
public:
    explicit MRElidedLabel(QWidget* parent = nullptr);

    // Shows the text (cut to the label's width when it does not fit) and puts it whole in the
    // tooltip.
    void setFullText(const QString& text);

    // Whether the text shown is cut at the label's present width.
    bool isElided() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The tooltip for text: markup showing it as it is, broken into lines of at most
    // room.width() pixels in font (between words where it can, anywhere in a word longer than a
    // line), as many lines as room.height() holds, the last one ending in an ellipsis when the
    // text goes on.
    static QString toolTipText(const QString& text, const QFont& font, QSize room);
};
