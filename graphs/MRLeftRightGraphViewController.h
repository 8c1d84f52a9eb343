#pragma once
// The left/right history page: eighteen level bars (bands 1 to 9 of each ear) that page through
// the dated history, one page per record, oldest first, and end on the live page, which shows
// the levels currently selected and points with a flashing marker at the band in use. First,
// previous, next and now buttons and a page slider move between the pages; one text shows the
// record's date on a history page and a running clock on the live page. A click on the bar area
// opens the weekly graphs when the history holds seven records or more, and an alert otherwise.
//
// Pages are numbered 0 to N for N records; page N is the live page. The page follows the rest
// of the application through seven notifications (main screen, headphone, ear, hovered band,
// stored level, signal generation, history loaded), registered when it is made.
//
// Thread: main thread only. The services are not owned and must outlive the page; the page
// owns its widgets, its clock timer and its observers.

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <vector>

#include "core/MRDbrDataViewModel.h"
#include "core/MROVLeftRightButtonState.h"
#include "core/MRScheduler.h"
#include "graphs/MRFirstUsageGraphView.h"
#include "graphs/MRGraphBarTrackingView.h"
#include "graphs/MRGraphLiveLevels.h"
#include "graphs/MRLeftRightGraphSliderViewController.h"
#include "graphs/MRNextUsageGraphView.h"
#include "graphs/MRNowUsageGraphView.h"
#include "graphs/MRPreviousUsageGraphView.h"
#include "graphs/MRShowGraphDialog.h"
#include "platform/app/DateFormat.h"
#include "platform/runtime/NotificationCenter.h"

class MRAlertPresenter;
class MRGraphVerticalSliderViewController;
class MRUserInfo;
class QLabel;

class MRLeftRightGraphViewController final : public QWidget,
                                             public MRFirstUsageGraphViewDelegate,
                                             public MRPreviousUsageGraphViewDelegate,
                                             public MRNextUsageGraphViewDelegate,
                                             public MRNowUsageGraphViewDelegate,
                                             public MRGraphBarTrackingViewDelegate,
                                             public MRLeftRightGraphSliderViewControllerDelegate {
public:
    static constexpr int kBandCount = 9;
    static constexpr int kDefaultDbr = 40;
    static constexpr int kMinimumRecordsForGraph = 7;
    static constexpr std::chrono::milliseconds kClockInterval{1000};
    static inline const QColor kLeftEarColor{93, 188, 210};
    static inline const QColor kRightEarColor{119, 78, 180};

    struct Services {
        platform::NotificationCenter& center;
        MRScheduler& scheduler;
        const MRGraphLiveLevels& liveLevels;
        MRAlertPresenter& alerts;
        const MRUserInfo& userInfo;
        std::function<QDateTime()> now;  // the clock's time; the system's when empty
    };

    explicit MRLeftRightGraphViewController(Services services, QWidget* parent = nullptr);
    ~MRLeftRightGraphViewController() override;

    // Page buttons, slider and bar area.
    void ovUsageGraphFirstClicked(MRFirstUsageGraphView* sender) override;
    void ovUsageGraphPreviousButtonClicked(MRPreviousUsageGraphView* sender) override;
    void ovUsageGraphNextButtonClicked(MRNextUsageGraphView* sender) override;
    void ovUsageGraphNowButtonClicked(MRNowUsageGraphView* sender) override;
    void ovLRSliderValueChanged(MRLeftRightGraphSliderViewController* sender,
                                int currentValue) override;
    void graphBarAreaClicked(MRGraphBarTrackingView* sender) override;

    void updateCurrentDateTime();
    void showPage();
    void showNextPage();
    void showPreviousPage();
    void showNowPage();
    void showGraphDialog();
    void blinkBand(int index, bool isLeft);
    void hideAllBlinkers();
    void resetLiveBarsToDefault();
    void refreshLivePage();
    void showLiveLevels();

    // State, for the window and for tests.
    int sliderPageIndex() const { return sliderPageIndex_; }
    bool isCurrentPage() const { return isCurrentPage_; }
    bool isMainScreenON() const { return isMainScreenON_; }
    bool isHeadPhoneON() const { return isHeadPhoneON_; }
    bool isSignalGenOn() const { return isSignalGenOn_; }
    MROVLeftRightButtonState leftRightButtonState() const { return leftRightButtonState_; }
    const std::vector<MRDbrDataViewModel>& lrGraphData() const { return lrGraphData_; }
    QString localTimeText() const;
    MRGraphVerticalSliderViewController* bar(bool isLeft, int band) const;
    MRLeftRightGraphSliderViewController* graphSlider() const { return graphSlider_; }
    MRFirstUsageGraphView* firstUsageGraph() const { return firstUsageGraph_; }
    MRPreviousUsageGraphView* previousUsageGraph() const { return previousUsageGraph_; }
    MRNextUsageGraphView* nextUsageGraph() const { return nextUsageGraph_; }
    MRNowUsageGraphView* nowUsageGraph() const { return nowUsageGraph_; }
    MRGraphBarTrackingView* barTrackingView() const { return barTrackingView_; }
    MRShowGraphDialog* graphDialog() const { return graphDlg_; }
    // The band whose marker shows: {band, isLeft}, or band 0 when none does.
    MRGraphBand visibleBlinker() const;

private:
    void startDateTimeTimer();
    void syncPageSliderAndShowPage();
    void showRecordLevels(const MRDbrDataViewModel& record);
    void postMainScreenState(bool isOn);
    int recordCount() const { return static_cast<int>(lrGraphData_.size()); }

    void ovMainScreenNotification(const platform::Notification& n);
    void ovHeadPhoneStateNotification(const platform::Notification& n);
    void leftRightButtonStateNotification(const platform::Notification& n);
    void showHoveredIndexBlink(const platform::Notification& n);
    void updateLastIndexDbr(const platform::Notification& n);
    void signalGenerationState(const platform::Notification& n);
    void ovDbrDataProcess(const platform::Notification& n);

    Services services_;
    MRFirstUsageGraphView* firstUsageGraph_;
    MRPreviousUsageGraphView* previousUsageGraph_;
    MRNextUsageGraphView* nextUsageGraph_;
    MRNowUsageGraphView* nowUsageGraph_;
    QLabel* localTimeTxt_;
    MRGraphBarTrackingView* barTrackingView_;
    MRLeftRightGraphSliderViewController* graphSlider_;
    std::array<MRGraphVerticalSliderViewController*, kBandCount> leftSliders_{};
    std::array<MRGraphVerticalSliderViewController*, kBandCount> rightSliders_{};
    QList<QColor> leftSelectedColors_;
    QList<QColor> rightSelectedColors_;
    platform::DateFormat currentDateTimerFormatter_;
    platform::DateFormat prevDateFormatter_;
    MROVLeftRightButtonState leftRightButtonState_ =
        MROVLeftRightButtonState::MROVLeftRightInactive;
    std::vector<MRDbrDataViewModel> lrGraphData_;
    int sliderPageIndex_ = 0;
    bool isCurrentPage_ = true;
    bool isSignalGenOn_ = false;
    bool isHeadPhoneON_ = false;
    bool isMainScreenON_ = false;
    QPointer<MRShowGraphDialog> graphDlg_;
    std::unique_ptr<MRScheduledTimer> currDateTimer_;
    // Last, so that the observers go before the state they touch.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
