/*
 * Builds the history page and runs its paging. The page has a clock label, eighteen level bars
 * (nine per ear) under a transparent click frame, and first, previous, slider, next and now
 * controls. sliderPageIndex_ runs from 0 to N over N records, and N means the live page, which
 * isCurrentPage_ marks. Each page change ends in showPage. It fills the bars either from a record,
 * together with its date, or from the live levels, with a flashing marker on one band.
 * Notification handlers track the main-screen, headphone, ear-button and signal-generation states
 * that choose that marker.
 */
#include "graphs/MRLeftRightGraphViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/MRAlertPresenter.h"
#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "graphs/MRGraphVerticalSliderViewController.h"
#include "graphs/MRShowGraphDialog.h"
#include "platform/app/AppLog.h"
#include "platform/app/LocalizedStrings.h"

namespace {

// This is the alert's only button id; runModal returning it brings the main screen back.
constexpr int kAlertOk = 1000;

// Six shades of one ear's colour, alpha 0.5 up to 1.0: every bar of the ear carries the same
// gradient, whatever its band or level.
QList<QColor> earShades(const QColor& base) {
    QList<QColor> shades;
    for (int i = 0; i < 6; ++i) {
        QColor c = base;
        // i = 0..5 gives the alphas 0.5, 0.6, 0.7, 0.8, 0.9 and 1.0.
        c.setAlphaF(0.5 + 0.1 * i);
        shades.append(c);
    }
    return shades;
}

}  // namespace

MRLeftRightGraphViewController::MRLeftRightGraphViewController(Services services, QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      firstUsageGraph_(new MRFirstUsageGraphView(this)),
      previousUsageGraph_(new MRPreviousUsageGraphView(this)),
      nextUsageGraph_(new MRNextUsageGraphView(this)),
      nowUsageGraph_(new MRNowUsageGraphView(this)),
      localTimeTxt_(new QLabel(this)),
      barTrackingView_(new MRGraphBarTrackingView(this)),
      graphSlider_(new MRLeftRightGraphSliderViewController(this)),
      leftSelectedColors_(earShades(kLeftEarColor)),
      rightSelectedColors_(earShades(kRightEarColor)),
      currentDateTimerFormatter_(QStringLiteral("dd-MM-yy HH:mm:ss"), std::nullopt,
                                 QStringLiteral("en_US_POSIX")),
      prevDateFormatter_(QStringLiteral("yyyy-MM-dd"), std::nullopt,
                         QStringLiteral("en_US_POSIX")) {
    // A default clock is supplied when none is injected, so services_.now() can always be called.
    if (!services_.now) services_.now = [] { return QDateTime::currentDateTime(); };

    localTimeTxt_->setAlignment(Qt::AlignCenter);
    localTimeTxt_->setStyleSheet(QStringLiteral("color: white;"));

    auto* bars = new QWidget(this);
    auto* barRow = new QHBoxLayout(bars);
    barRow->setContentsMargins(6, 6, 6, 6);
    barRow->setSpacing(2);
    auto makeBars = [&](auto& field, bool isLeft) {
        for (int band = 1; band <= kBandCount; ++band) {
            auto* bar = new MRGraphVerticalSliderViewController(bars);
            bar->setKnobImage(isLeft ? MROVGraphSliderImages::Left : MROVGraphSliderImages::Right);
            bar->setColumnColors(isLeft ? leftSelectedColors_ : rightSelectedColors_);
            // Each bar starts at the default level without a slide, before any page is shown.
            bar->setDBRValue(kDefaultDbr, false);
            // Bands 1..9 are stored at indices 0..8; bar() maps them back.
            field[static_cast<size_t>(band - 1)] = bar;
            barRow->addWidget(bar);
        }
    };
    makeBars(leftSliders_, true);
    barRow->addSpacing(16);
    makeBars(rightSliders_, false);

    // The frame lies over the bars, in the same cell.
    auto* barArea = new QGridLayout;
    barArea->setContentsMargins(0, 0, 0, 0);
    barArea->addWidget(bars, 0, 0);
    // The frame is added after the bars, into the same cell, and raised so it lies on top and
    // receives the pointer.
    barArea->addWidget(barTrackingView_, 0, 0);
    barTrackingView_->raise();

    auto* paging = new QHBoxLayout;
    paging->addWidget(firstUsageGraph_);
    paging->addWidget(previousUsageGraph_);
    paging->addWidget(graphSlider_, 1);
    paging->addWidget(nextUsageGraph_);
    paging->addWidget(nowUsageGraph_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(localTimeTxt_);
    layout->addLayout(barArea, 1);
    layout->addLayout(paging);

    firstUsageGraph_->delegate = this;
    previousUsageGraph_->delegate = this;
    nextUsageGraph_->delegate = this;
    nowUsageGraph_->delegate = this;
    barTrackingView_->delegate = this;
    graphSlider_->delegate = this;

    // The clock ticks from construction on; updateCurrentDateTime skips writing while a record
    // page shows.
    startDateTimeTimer();

    using platform::Notification;
    auto& c = services_.center;
    // Each observation is kept in observers_, and the destructor clears them before anything else.
    observers_.push_back(c.observe(kOVMainScreenNotification, nullptr,
                                   [this](const Notification& n) { ovMainScreenNotification(n); }));
    observers_.push_back(
        c.observe(kOVHeadPhoneNotification, nullptr,
                  [this](const Notification& n) { ovHeadPhoneStateNotification(n); }));
    observers_.push_back(
        c.observe(kOVLeftRightButtonsNotification, nullptr,
                  [this](const Notification& n) { leftRightButtonStateNotification(n); }));
    observers_.push_back(c.observe(kOVShowIndexInfoNotification, nullptr,
                                   [this](const Notification& n) { showHoveredIndexBlink(n); }));
    observers_.push_back(c.observe(kOVLastIndexDbrUpdateNotification, nullptr,
                                   [this](const Notification& n) { updateLastIndexDbr(n); }));
    observers_.push_back(c.observe(kOVSignalGenerationNotification, nullptr,
                                   [this](const Notification& n) { signalGenerationState(n); }));
    observers_.push_back(c.observe(kOVDownloadDbrDataNotification, nullptr,
                                   [this](const Notification& n) { ovDbrDataProcess(n); }));
    sliderPageIndex_ = 0;
}

MRLeftRightGraphViewController::~MRLeftRightGraphViewController() {
    observers_.clear();
    currDateTimer_.reset();
    // The dialog's parent is the window, not this page, so it is deleted here if graphDlg_ still
    // holds it.
    if (graphDlg_) delete graphDlg_.data();
}

MRGraphVerticalSliderViewController* MRLeftRightGraphViewController::bar(bool isLeft,
                                                                         int band) const {
    // Bands outside 1..9 give null; every caller in this class passes a band already checked
    // against that range.
    if (band < 1 || band > kBandCount) return nullptr;
    return (isLeft ? leftSliders_ : rightSliders_)[static_cast<size_t>(band - 1)];
}

QString MRLeftRightGraphViewController::localTimeText() const {
    return localTimeTxt_->text();
}

MRGraphBand MRLeftRightGraphViewController::visibleBlinker() const {
    for (bool isLeft : {true, false})
        for (int band = 1; band <= kBandCount; ++band)
            if (!bar(isLeft, band)->isBlinkerHidden()) return {band, isLeft};
    return {};
}

// Clock

void MRLeftRightGraphViewController::startDateTimeTimer() {
    // A valid timer is kept, so a second call schedules nothing.
    if (currDateTimer_ && currDateTimer_->isValid()) return;
    currDateTimer_ = services_.scheduler.every(kClockInterval, [this] { updateCurrentDateTime(); });
}

void MRLeftRightGraphViewController::updateCurrentDateTime() {
    // A history page keeps its record's date.
    if (!isCurrentPage_) return;
    localTimeTxt_->setText(currentDateTimerFormatter_.format(services_.now()));
}

// Pages

void MRLeftRightGraphViewController::showRecordLevels(const MRDbrDataViewModel& record) {
    // Record pages slide the knobs to their levels.
    for (int band = 1; band <= kBandCount; ++band)
        bar(true, band)->setDBRValue(record.left.level(band), true);
    for (int band = 1; band <= kBandCount; ++band)
        bar(false, band)->setDBRValue(record.right.level(band), true);
}

void MRLeftRightGraphViewController::showLiveLevels() {
    const MRGraphLiveLevels& live = services_.liveLevels;
    // Live levels are set without a slide.
    for (int band = 1; band <= kBandCount; ++band)
        bar(true, band)->setDBRValue(live.level(true, band), false);
    for (int band = 1; band <= kBandCount; ++band)
        bar(false, band)->setDBRValue(live.level(false, band), false);
}

void MRLeftRightGraphViewController::showPage() {
    if (!isCurrentPage_) {
        // An index outside the records leaves the bars and text as they were.
        if (sliderPageIndex_ < 0 || sliderPageIndex_ >= recordCount()) return;
        const MRDbrDataViewModel& record = lrGraphData_[static_cast<size_t>(sliderPageIndex_)];
        showRecordLevels(record);
        localTimeTxt_->setText(prevDateFormatter_.format(record.date));
        // A record page never shows a marker.
        hideAllBlinkers();
        return;
    }
    showLiveLevels();
    // Signal generation takes priority: its band flashes first. Otherwise the last selected band
    // of the active ear flashes, and otherwise no marker shows.
    if (isSignalGenOn_) {
        const MRGraphBand p = services_.liveLevels.signalGenerationBand();
        blinkBand(p.indexNumber, p.isLeft);
    } else if (leftRightButtonState_ != MROVLeftRightButtonState::MROVLeftRightInactive) {
        const bool isLeft = leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftButtonActive;
        const int b = services_.liveLevels.lastSelected(isLeft);
        // A band of 0 means the ear has no selection yet.
        if (b > 0)
            blinkBand(b, isLeft);
        else
            hideAllBlinkers();
    } else {
        hideAllBlinkers();
    }
    // The live page writes no text: the clock's next tick does.
}

void MRLeftRightGraphViewController::syncPageSliderAndShowPage() {
    // The slider is moved first without reporting it, so the change does not come back through
    // ovLRSliderValueChanged and show the page a second time.
    graphSlider_->setGraphSliderValue(sliderPageIndex_);
    showPage();
}

void MRLeftRightGraphViewController::ovUsageGraphFirstClicked(MRFirstUsageGraphView*) {
    // With no records, or when already on record 0, nothing happens. From the live page this
    // leaves it for record 0.
    if (recordCount() == 0 || sliderPageIndex_ == 0) return;
    sliderPageIndex_ = 0;
    isCurrentPage_ = false;
    syncPageSliderAndShowPage();
}

void MRLeftRightGraphViewController::ovUsageGraphPreviousButtonClicked(MRPreviousUsageGraphView*) {
    showPreviousPage();
}

void MRLeftRightGraphViewController::ovUsageGraphNextButtonClicked(MRNextUsageGraphView*) {
    showNextPage();
}

void MRLeftRightGraphViewController::ovUsageGraphNowButtonClicked(MRNowUsageGraphView*) {
    showNowPage();
}

void MRLeftRightGraphViewController::showPreviousPage() {
    if (recordCount() == 0 || sliderPageIndex_ == 0) return;
    --sliderPageIndex_;
    isCurrentPage_ = false;
    syncPageSliderAndShowPage();
}

void MRLeftRightGraphViewController::showNextPage() {
    const int n = recordCount();
    // Stepping onto index N turns the live page on. For example, with 3 records, index 2 becomes
    // 3, the live page.
    if (n == 0 || isCurrentPage_ || sliderPageIndex_ == n) return;
    ++sliderPageIndex_;
    isCurrentPage_ = sliderPageIndex_ == n;
    syncPageSliderAndShowPage();
}

void MRLeftRightGraphViewController::showNowPage() {
    const int n = recordCount();
    // When the index is already N, nothing is redrawn.
    if (sliderPageIndex_ == n) return;
    sliderPageIndex_ = n;
    isCurrentPage_ = true;
    syncPageSliderAndShowPage();
}

void MRLeftRightGraphViewController::ovLRSliderValueChanged(MRLeftRightGraphSliderViewController*,
                                                            int currentValue) {
    // The slider's range is 0 to N; a value outside it shows nothing.
    if (currentValue < 0 || currentValue > recordCount()) return;
    sliderPageIndex_ = currentValue;
    // Example: with 5 records, value 5 is the live page and values 0..4 are records.
    isCurrentPage_ = sliderPageIndex_ == recordCount();
    showPage();
}

// Markers

void MRLeftRightGraphViewController::hideAllBlinkers() {
    for (auto* b : leftSliders_) b->setBlinkerHidden(true);
    for (auto* b : rightSliders_) b->setBlinkerHidden(true);
}

void MRLeftRightGraphViewController::blinkBand(int index, bool isLeft) {
    hideAllBlinkers();
    // All markers are hidden first, so an index outside 1..9 leaves no marker at all, and at most
    // one marker shows at a time.
    if (index < 1 || index > kBandCount) return;
    // Hovering the single frequencies (no ear active) points at no band.
    if (isMainScreenON_ && isHeadPhoneON_ && !isSignalGenOn_ &&
        leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftRightInactive)
        return;
    bar(isLeft, index)->setBlinkerHidden(false);
}

void MRLeftRightGraphViewController::resetLiveBarsToDefault() {
    // Only the live page is reset; record pages keep their levels.
    if (!isCurrentPage_) return;
    hideAllBlinkers();
    for (auto* b : leftSliders_) b->setDBRValue(kDefaultDbr, true);
    for (auto* b : rightSliders_) b->setDBRValue(kDefaultDbr, true);
}

void MRLeftRightGraphViewController::refreshLivePage() {
    // While signal generation runs, ear changes and level updates leave the live page alone, so
    // its band keeps the marker.
    if (!isCurrentPage_ || isSignalGenOn_) return;
    if (leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftRightInactive) {
        resetLiveBarsToDefault();
        return;
    }
    const bool isLeft = leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftButtonActive;
    showLiveLevels();
    // A lastSelected of 0 falls into blinkBand's range check and hides every marker.
    blinkBand(services_.liveLevels.lastSelected(isLeft), isLeft);
}

// Weekly graphs

void MRLeftRightGraphViewController::graphBarAreaClicked(MRGraphBarTrackingView*) {
    showGraphDialog();
}

void MRLeftRightGraphViewController::showGraphDialog() {
    // With too few records, the main screen is first turned off through the same notification this
    // page observes, which disables its own controls. A modal alert then explains why.
    if (recordCount() < kMinimumRecordsForGraph) {
        postMainScreenState(false);
        MRAlert alert;
        alert.messageText = platform::localizedString(QStringLiteral("NOTIFICATION_TITLE"));
        alert.informativeText =
            platform::localizedString(QStringLiteral("NOT_ENOUGH_GRAPH_DATA_MSG"));
        // Closing the alert any way counts as its one button, so the screen always comes back.
        alert.buttons.push_back(
            {kAlertOk, platform::localizedString(QStringLiteral("OK_TITLE")), true});
        if (services_.alerts.runModal(alert) == kAlertOk) postMainScreenState(true);
        return;
    }
    // Only one dialog is kept: an open one is closed, which deletes it, before a new one is made.
    if (graphDlg_) graphDlg_->close();
    // The dialog reads the history the user record holds now.
    graphDlg_ = new MRShowGraphDialog(services_.userInfo.dbrData, window());
    graphDlg_->setAttribute(Qt::WA_DeleteOnClose);
    graphDlg_->setWindowModality(Qt::ApplicationModal);
    platform::appLog("orvane: presenting {}", qPrintable(graphDlg_->objectName()));
    graphDlg_->show();
}

void MRLeftRightGraphViewController::postMainScreenState(bool isOn) {
    services_.center.post(kOVMainScreenNotification, nullptr,
                          platform::UserInfo().set<bool>(kOVMainScreenStateKey, isOn));
}

// Notifications

void MRLeftRightGraphViewController::ovMainScreenNotification(const platform::Notification& n) {
    const auto v = n.userInfo.value<bool>(kOVMainScreenStateKey);
    // A notification without the key changes nothing, and so does each handler below.
    if (!v) return;
    isMainScreenON_ = *v;
    firstUsageGraph_->isMainScreenOn = *v;
    previousUsageGraph_->isMainScreenOn = *v;
    nextUsageGraph_->isMainScreenOn = *v;
    nowUsageGraph_->isMainScreenOn = *v;
    // The slider is disabled outright, while the buttons and the frame only check their flag.
    graphSlider_->enableSlider(*v);
    barTrackingView_->isMainScreenOn = *v;
}

void MRLeftRightGraphViewController::ovHeadPhoneStateNotification(const platform::Notification& n) {
    const auto v = n.userInfo.value<bool>(kOVHeadPhoneStateKey);
    if (!v) return;
    isHeadPhoneON_ = *v;
    // Headphones turning on only record the flag. Turning off resets the live bars and forgets the
    // active ear, so later refreshes see no ear.
    if (*v) return;
    if (isCurrentPage_) resetLiveBarsToDefault();
    leftRightButtonState_ = MROVLeftRightButtonState::MROVLeftRightInactive;
}

void MRLeftRightGraphViewController::leftRightButtonStateNotification(
    const platform::Notification& n) {
    const auto v = n.userInfo.value<MROVLeftRightButtonState>(OVLeftRightButtonsStateKey);
    if (!v) return;
    leftRightButtonState_ = *v;
    refreshLivePage();
}

void MRLeftRightGraphViewController::showHoveredIndexBlink(const platform::Notification& n) {
    const auto v = n.userInfo.value<int>(kOVCurrentIndexNumber);
    if (!v) return;
    // Hovering points at a band only on the live page and outside signal generation. The ear used
    // is left only while the left button is active.
    if (!isCurrentPage_ || isSignalGenOn_) return;
    if (*v >= 1)
        blinkBand(*v, leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftButtonActive);
    else
        hideAllBlinkers();
}

void MRLeftRightGraphViewController::updateLastIndexDbr(const platform::Notification&) {
    refreshLivePage();
}

void MRLeftRightGraphViewController::signalGenerationState(const platform::Notification& n) {
    const auto v = n.userInfo.value<bool>(kOVSignalGenerationStateKey);
    if (!v) return;
    isSignalGenOn_ = *v;
    // The flag is kept even on a record page, so showPage picks up the signal band on returning to
    // the live page.
    if (!isCurrentPage_) return;
    if (*v) {
        showLiveLevels();
        const MRGraphBand p = services_.liveLevels.signalGenerationBand();
        blinkBand(p.indexNumber, p.isLeft);
    } else {
        hideAllBlinkers();
    }
}

void MRLeftRightGraphViewController::ovDbrDataProcess(const platform::Notification&) {
    const bool wasHistoryPage = !isCurrentPage_;
    lrGraphData_ = services_.userInfo.dbrData;
    // The slider moves to the new last index N, the live page. Both setters keep the delegate from
    // hearing of it.
    sliderPageIndex_ = recordCount();
    graphSlider_->setSliderMaxValue(sliderPageIndex_);
    graphSlider_->setGraphSliderValue(sliderPageIndex_);
    // A record shown from the old history would no longer match the page index: the page
    // becomes the live page and shows it, the clock included.
    if (wasHistoryPage) {
        isCurrentPage_ = true;
        showPage();
        // On the live page nothing is redrawn; only the index moves to the new N.
        updateCurrentDateTime();
    }
}
