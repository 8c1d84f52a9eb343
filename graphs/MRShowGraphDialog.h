#pragma once
// The weekly graphs: the dBr history in pages of seven records ("weeks"), the left ear's nine
// bands in one line graph and the right ear's in another, a legend of the nine band colours,
// the dates of the week shown, four paging buttons (first, previous, next, last) and a Close
// button. Weeks are counted back from the newest record, seven records each: the oldest records
// that do not fill a week (n mod 7 of them) are on no week and never shown. The dialog opens on
// the newest week.
//
// It needs seven records at least: with fewer it has no week, shows nothing and its buttons do
// nothing, whoever opened it.
//
// The records are copied when the dialog is made; a later change of the history does not
// reach an open dialog. Thread: main thread only. The delegate is not owned.

#include <QColor>
#include <QDialog>
#include <array>
#include <vector>

#include "core/MRDbrDataViewModel.h"
#include "platform/app/DateFormat.h"

class MRLineGraphViewController;
class QLabel;
class QPushButton;
class MRShowGraphDialog;

class MRShowGraphDialogDelegate {
public:
    virtual ~MRShowGraphDialogDelegate() = default;
    virtual void showGraphDialogWillClose(MRShowGraphDialog* sender) = 0;
};

class MRShowGraphDialog final : public QDialog {
public:
    static constexpr int kDaysPerWeek = 7;
    static inline const QColor kLeftEarColor{93, 188, 210};
    static inline const QColor kRightEarColor{119, 78, 180};

    // How n records divide into weeks: weeks 0 .. indexWeekMax (-1 when there is none), week w
    // the seven records from w * 7 + indexDaysRemainder on.
    struct WeekArithmetic {
        int indexWeekMax = -1;
        int indexDaysRemainder = 0;
        int firstRecordOfWeek(int week) const { return week * kDaysPerWeek + indexDaysRemainder; }
    };
    static WeekArithmetic weeksFor(int recordCount);

    explicit MRShowGraphDialog(std::vector<MRDbrDataViewModel> records, QWidget* parent = nullptr);
    ~MRShowGraphDialog() override;

    void graphFirstDataButtonCliked();
    void graphPreviousDataButtonCliked();
    void graphNextDataButtonCliked();
    void graphLastDataButtonCliked();

    // Draws the week currently selected; nothing when there is none.
    void showSelectedWeek();

    int currentWeekIndexNum() const { return currentWeekIndexNum_; }
    int indexWeekMax() const { return weeks_.indexWeekMax; }
    int indexDaysRemainder() const { return weeks_.indexDaysRemainder; }
    // The records of the week on screen, in date order.
    const std::vector<MRDbrDataViewModel>& shownRecords() const { return shown_; }
    QString selectedRangeText() const;
    MRLineGraphViewController* graphViewL() const { return graphViewL_; }
    MRLineGraphViewController* graphViewR() const { return graphViewR_; }
    QColor legendColor(int band) const;
    QPushButton* closeButton() const { return closeButton_; }

    MRShowGraphDialogDelegate* delegate = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::vector<MRDbrDataViewModel> lrGraphData_;
    WeekArithmetic weeks_;
    int currentWeekIndexNum_ = -1;
    std::vector<MRDbrDataViewModel> shown_;
    MRLineGraphViewController* graphViewL_;
    MRLineGraphViewController* graphViewR_;
    QLabel* graphSelectedRange_;
    QPushButton* closeButton_;
    std::array<QWidget*, 9> indexBoxes_{};
    platform::DateFormat graphDateFormatter_;
};
