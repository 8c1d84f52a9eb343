#pragma once
// A one-line label for text the user or the service supplies (a name, an address): however long
// the text, the label asks the layout for no width of its own, so it never widens the window or
// squeezes the columns beside it. It shows as much of the text as its width holds, ending in an
// ellipsis when cut, and the whole text in its tooltip: as typed (markup in a name is shown, not
// obeyed), in lines that fit within the screen (a text longer than the screen holds is cut there,
// with an ellipsis). text() answers the whole text.
//
// What is laid out is bounded whatever the text: only its first few thousand code units are
// measured, and a grapheme cluster longer than any script needs (thousands of combining marks,
// a chain of joined emoji, a run of Hangul jamo), which no line could break, is cut short with an
// ellipsis, so that neither the tooltip's width nor the time to show it grows with the text.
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

    // The text as laid out: at most mostCodeUnits of its first code units, each grapheme cluster
    // longer than kMostClusterCodeUnits cut short and followed by an ellipsis; cut tells whether
    // the text went on past what was kept.
    struct Bounded {
        QString text;
        bool cut = false;
    };
    static Bounded boundedText(const QString& text, qsizetype mostCodeUnits);

    // A cluster of a real script (a letter with its marks, an emoji sequence) is far shorter.
    static constexpr qsizetype kMostClusterCodeUnits = 32;
    // What the tooltip lays out: more than a half-screen tooltip shows of most scripts.
    static constexpr qsizetype kMostToolTipCodeUnits = 4096;
    // What the label lays out for its one line.
    static constexpr qsizetype kMostShownCodeUnits = 1024;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The tooltip for text: markup showing it as it is, broken into lines of at most
    // room.width() pixels in font (between words where it can, anywhere in a word longer than a
    // line), as many lines as room.height() holds, the last one ending in an ellipsis when the
    // text goes on.
    static QString toolTipText(const QString& text, const QFont& font, QSize room);

    // The text the label paints, bounded as above (set with the text).
    Bounded shown_;
};
