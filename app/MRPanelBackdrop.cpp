/*
 * Draws pictures on a transparent sibling widget stacked just under a panel, each placed over an
 * anchor widget inside that panel. Each addPicture overload records a Picture with its anchor and
 * placement, starts watching the anchor and lays everything out again. The event filter redoes the
 * layout whenever the panel or an anchor moves, resizes, shows or hides. relayout only fixes each
 * picture's area and clip and drops a stale scaled pixmap; paintEvent asks pixelsFor for pixels,
 * which picks the full picture, a prepared copy or a smooth scale.
 */
#include "app/MRPanelBackdrop.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

#include "platform/app/AppLog.h"

// The parent is the panel's parent, so the backdrop is the panel's sibling and shares its
// coordinates; it lets mouse events through and takes no focus, so the panel works as if the
// backdrop were not there.
MRPanelBackdrop::MRPanelBackdrop(QWidget* panel) : QWidget(panel->parentWidget()), panel_(panel) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(panel->geometry());
    stackUnder(panel);
    setVisible(panel->isVisibleTo(panel->parentWidget()));
    watch(panel);
}

void MRPanelBackdrop::watch(QWidget* widget) {
    // Removing first means an anchor added twice, or one that is also the panel, gets the filter
    // only once and is not laid out twice per event.
    widget->removeEventFilter(this);  // once per widget
    widget->installEventFilter(this);
}

namespace {

// Where a label would draw its own pixmap of that size (device-independent pixels): aligned in
// the contents rectangle less the margin.
MRPanelBackdrop::Placement asLabelPixmap(QSize size) {
    return [size](const QWidget& w) {
        // The anchor is taken to be a QLabel; only the QLabel overloads of addPicture pass this
        // placement.
        const auto& label = static_cast<const QLabel&>(w);
        const QRect contents = label.contentsRect().adjusted(label.margin(), label.margin(),
                                                             -label.margin(), -label.margin());
        return QRectF(QStyle::alignedRect(
            label.layoutDirection(),
            QStyle::visualAlignment(label.layoutDirection(), label.alignment()), size, contents));
    };
}

}  // namespace

void MRPanelBackdrop::addPicture(const QPixmap& picture, QLabel* anchor) {
    // The natural size is in device-independent pixels: an 800x600 pixmap with ratio 2 is placed
    // as a 400x300 image.
    addPicture(picture, anchor,
               asLabelPixmap((QSizeF(picture.size()) / picture.devicePixelRatio()).toSize()));
}

void MRPanelBackdrop::addPicture(LazyPicture picture, QLabel* anchor) {
    // Read before the move; a lazy picture has ratio 1, so its pixel size is also its placed size.
    const QSize size = picture.pixels;
    addPicture(std::move(picture), anchor, asLabelPixmap(size));
}

void MRPanelBackdrop::addPicture(const QPixmap& picture, QWidget* anchor, Placement placement) {
    Picture added;
    added.source.pixels = picture.size();
    added.sourceRatio = picture.devicePixelRatio();
    added.full = picture;
    add(std::move(added), anchor, std::move(placement));
}

void MRPanelBackdrop::addPicture(LazyPicture picture, QWidget* anchor, Placement placement) {
    Picture added;
    // Sized before the move empties picture.copies, so loaded copies stay index-for-index with
    // source.copies.
    added.copies.resize(picture.copies.size());
    added.source = std::move(picture);
    add(std::move(added), anchor, std::move(placement));
}

void MRPanelBackdrop::add(Picture picture, QWidget* anchor, Placement placement) {
    picture.anchor = anchor;
    picture.placement = std::move(placement);
    pictures_.push_back(std::move(picture));
    watch(anchor);
    relayout();
}

QRect MRPanelBackdrop::pictureArea(size_t i) const {
    // An index past the end gives an empty rectangle rather than failing.
    return i < pictures_.size() ? pictures_[i].area : QRect();
}

bool MRPanelBackdrop::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            if (watched == panel_) {
                setGeometry(panel_->geometry());
                setVisible(panel_->isVisibleTo(parentWidget()));
                stackUnder(panel_);
            }
            relayout();
            break;
        default:
            break;
    }
    // The event is never consumed: the panel and the anchors still get every event.
    return QWidget::eventFilter(watched, event);
}

void MRPanelBackdrop::relayout() {
    for (Picture& picture : pictures_) {
        QWidget* anchor = picture.anchor;
        // A picture with no anchor or panel, an empty size, an anchor outside the panel or a
        // hidden anchor gets an empty area, which paintEvent skips.
        if (anchor == nullptr || panel_ == nullptr || picture.source.pixels.isEmpty() ||
            (anchor != panel_ && !panel_->isAncestorOf(anchor)) || !anchor->isVisibleTo(panel_)) {
            picture.area = QRect();
            picture.scaled = QPixmap();
            continue;
        }
        QRectF area = picture.placement(*anchor);
        const QSizeF natural = QSizeF(picture.source.pixels) / picture.sourceRatio;
        if (area.size() != natural) {  // keep the proportions, centred in the area
            // Example: natural 400x300 in a 200x200 area fits as 200x150, moved down 25 so it
            // stays centred.
            const QSizeF fitted = natural.scaled(area.size(), Qt::KeepAspectRatio);
            area = QRectF(area.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
        }
        const QPoint offset = anchor->mapTo(panel_.data(), QPoint(0, 0));
        const QRect placed = area.translated(offset).toAlignedRect();
        if (placed.isEmpty()) {
            picture.area = QRect();
            picture.scaled = QPixmap();
            continue;
        }
        // The scaled copy is made when painted: while a window is built and shown its layout
        // resizes the panels several times, and a smooth scale of a large picture for each
        // of those sizes would hold up the first paint.
        if (placed.size() != picture.area.size()) picture.scaled = QPixmap();
        picture.area = placed;
        // The clip keeps the picture inside its anchor even when the placement area reaches past
        // it.
        picture.clip = anchor->rect().translated(offset);
    }
    update();
}

QPixmap MRPanelBackdrop::pixelsFor(Picture& picture, qreal ratio) {
    const QSizeF natural = QSizeF(picture.source.pixels) / picture.sourceRatio;
    const auto full = [&picture] {
        if (picture.full.isNull() && picture.source.loadFull)
            picture.full = picture.source.loadFull();
        return picture.full;
    };
    // At the natural size and the same ratio the full picture is drawn unscaled, and loaded on
    // first use.
    if (picture.area.size() == natural.toSize() && picture.sourceRatio == ratio) return full();
    // The size the full picture would be scaled to, proportions kept.
    const QSize target =
        picture.source.pixels.scaled(picture.area.size() * ratio, Qt::KeepAspectRatio);
    for (size_t i = 0; i < picture.source.copies.size(); ++i) {
        if (picture.source.copies[i].pixels != target) continue;
        QPixmap& copy = picture.copies[i];
        if (copy.isNull() && picture.source.copies[i].load) copy = picture.source.copies[i].load();
        // A copy that is not what it claims to be is not drawn stretched: scale the full one.
        if (copy.size() != target) {
            platform::appLog("Orvane: a picture's copy for {}x{} holds {}x{}; scaling the full one",
                             target.width(), target.height(), copy.width(), copy.height());
            break;
        }
        copy.setDevicePixelRatio(ratio);
        return copy;
    }
    QPixmap scaled =
        full().scaled(picture.area.size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    return scaled;
}

void MRPanelBackdrop::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    for (Picture& picture : pictures_) {
        if (picture.area.isEmpty()) continue;
        // A change of device pixel ratio, as when the window moves to another screen, also makes
        // the pixels again.
        if (picture.scaled.isNull() || picture.scaled.devicePixelRatio() != ratio)
            picture.scaled = pixelsFor(picture, ratio);
        painter.setClipRect(picture.clip);
        painter.drawPixmap(picture.area.topLeft(), picture.scaled);
    }
}
