/*
 * Shows the copied dBr history a week at a time in two line graphs, one per ear. weeksFor divides
 * the record count into whole weeks counted back from the newest record; the constructor selects
 * the last week. Every paging button moves currentWeekIndexNum_ within 0 .. indexWeekMax and then
 * calls showSelectedWeek, which also runs on each show event. That method copies the week's seven
 * records, sorts them by date, hands each graph its ear's levels and writes the first and last
 * dates into the range label.
 */
#include "graphs/MRShowGraphDialog.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/MRDialogStyle.h"
#include "graphs/MRLineGraphViewController.h"
#include "platform/app/AppLog.h"
#include "platform/app/LocalizedStrings.h"

namespace {

std::vector<MRDbrIndexData> earIndexData(const std::vector<MRDbrDataViewModel>& records,
                                         bool isLeft) {
    // Keeps the records' order, so point i of each graph is shown_[i].
    std::vector<MRDbrIndexData> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(isLeft ? r.left : r.right);
    return out;
}

}  // namespace

MRShowGraphDialog::WeekArithmetic MRShowGraphDialog::weeksFor(int recordCount) {
    // Negative counts count as zero. Ten records give indexWeekMax 0 and remainder 3, so week 0 is
    // records 3 .. 9; fifteen give max 1 and remainder 1, weeks at 1 .. 7 and 8 .. 14; six give
    // max -1, no week.
    if (recordCount < 0) recordCount = 0;
    return {recordCount / kDaysPerWeek - 1, recordCount % kDaysPerWeek};
}

MRShowGraphDialog::MRShowGraphDialog(std::vector<MRDbrDataViewModel> records, QWidget* parent)
    : QDialog(parent),
      lrGraphData_(std::move(records)),
      graphViewL_(new MRLineGraphViewController(this)),
      graphViewR_(new MRLineGraphViewController(this)),
      graphSelectedRange_(new QLabel(this)),
      closeButton_(new QPushButton(this)),
      graphDateFormatter_(QStringLiteral("yyyy-MM-dd"), std::nullopt,
                          QStringLiteral("en_US_POSIX")) {
    setObjectName("LineGraphDialog");
    setWindowTitle(QStringLiteral("Orvane"));
    setStyleSheet(MRDialogStyle::styleSheet());

    graphViewL_->graphTitle(QStringLiteral("L"), kLeftEarColor);
    graphViewR_->graphTitle(QStringLiteral("R"), kRightEarColor);

    auto* legend = new QHBoxLayout;
    // Each legend box is filled with the graph's own band colour, so legendColor reads back
    // exactly the colours the series use.
    for (int band = 1; band <= 9; ++band) {
        auto* box = new QWidget(this);
        box->setFixedSize(14, 14);
        box->setAutoFillBackground(true);
        QPalette bp = box->palette();
        bp.setColor(QPalette::Window, MRLineGraphViewController::bandColor(band));
        box->setPalette(bp);
        indexBoxes_[static_cast<size_t>(band - 1)] = box;
        legend->addWidget(box);
        legend->addWidget(new QLabel(QString::number(band), this));
    }
    legend->addStretch();

    auto* first = new QPushButton(QStringLiteral("|<"), this);
    auto* previous = new QPushButton(QStringLiteral("<"), this);
    auto* next = new QPushButton(QStringLiteral(">"), this);
    auto* last = new QPushButton(QStringLiteral(">|"), this);
    connect(first, &QPushButton::clicked, this, [this] { graphFirstDataButtonCliked(); });
    connect(previous, &QPushButton::clicked, this, [this] { graphPreviousDataButtonCliked(); });
    connect(next, &QPushButton::clicked, this, [this] { graphNextDataButtonCliked(); });
    connect(last, &QPushButton::clicked, this, [this] { graphLastDataButtonCliked(); });
    auto* paging = new QHBoxLayout;
    paging->addWidget(first);
    paging->addWidget(previous);
    paging->addStretch();
    paging->addWidget(graphSelectedRange_);
    paging->addStretch();
    paging->addWidget(next);
    paging->addWidget(last);

    // Esc closes the dialog too; the button is for those who look for one.
    closeButton_->setObjectName("closeButton");
    closeButton_->setText(platform::localizedString(QStringLiteral("CLOSE_TITLE")));
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::close);
    auto* closing = new QHBoxLayout;
    closing->addStretch();
    closing->addWidget(closeButton_);

    auto* graphs = new QHBoxLayout;
    graphs->addWidget(graphViewL_);
    graphs->addWidget(graphViewR_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(graphs, 1);
    layout->addLayout(legend);
    layout->addLayout(paging);
    layout->addLayout(closing);
    resize(900, 420);

    weeks_ = weeksFor(static_cast<int>(lrGraphData_.size()));
    // Opens on the newest week; with fewer than seven records this is -1, and the paging and
    // drawing methods return at once.
    currentWeekIndexNum_ = weeks_.indexWeekMax;
}

MRShowGraphDialog::~MRShowGraphDialog() = default;

QColor MRShowGraphDialog::legendColor(int band) const {
    if (band < 1 || band > 9) return {};
    return indexBoxes_[static_cast<size_t>(band - 1)]->palette().color(QPalette::Window);
}

QString MRShowGraphDialog::selectedRangeText() const {
    return graphSelectedRange_->text();
}

void MRShowGraphDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    showSelectedWeek();
}

void MRShowGraphDialog::closeEvent(QCloseEvent* event) {
    // The delegate hears of the close before the base class handles the event, while the dialog
    // and its widgets still exist.
    if (delegate) delegate->showGraphDialogWillClose(this);
    platform::appLog("orvane: {} closed", qPrintable(objectName()));
    QDialog::closeEvent(event);
}

void MRShowGraphDialog::graphFirstDataButtonCliked() {
    // Does nothing when already on week 0 or when there is no week (-1).
    if (currentWeekIndexNum_ <= 0) return;
    currentWeekIndexNum_ = 0;
    showSelectedWeek();
}

void MRShowGraphDialog::graphPreviousDataButtonCliked() {
    if (currentWeekIndexNum_ <= 0) return;
    --currentWeekIndexNum_;
    showSelectedWeek();
}

void MRShowGraphDialog::graphNextDataButtonCliked() {
    // The < 0 test keeps a dialog with no week from paging onto week 0; at indexWeekMax the call
    // does nothing.
    if (currentWeekIndexNum_ < 0 || currentWeekIndexNum_ >= weeks_.indexWeekMax) return;
    ++currentWeekIndexNum_;
    showSelectedWeek();
}

void MRShowGraphDialog::graphLastDataButtonCliked() {
    // Same guards as next: nothing happens with no week or when the last week is already shown.
    if (currentWeekIndexNum_ < 0 || currentWeekIndexNum_ >= weeks_.indexWeekMax) return;
    currentWeekIndexNum_ = weeks_.indexWeekMax;
    showSelectedWeek();
}

void MRShowGraphDialog::showSelectedWeek() {
    // Returning on -1 or any index past the last week keeps start + 7 inside the records: the last
    // week ends at (indexWeekMax + 1) * 7 + remainder, which equals the record count.
    if (currentWeekIndexNum_ < 0 || currentWeekIndexNum_ > weeks_.indexWeekMax) return;
    const auto start = lrGraphData_.begin() + weeks_.firstRecordOfWeek(currentWeekIndexNum_);
    shown_.assign(start, start + kDaysPerWeek);
    // A stable sort by date, so records with equal dates keep their stored order. Sorting matters
    // because each graph places record i at x = i.
    std::stable_sort(shown_.begin(), shown_.end(),
                     [](const auto& a, const auto& b) { return a.date < b.date; });
    graphViewL_->refreshData(earIndexData(shown_, true));
    graphViewR_->refreshData(earIndexData(shown_, false));
    // shown_ holds seven records here, so front and back are the week's first and last dates after
    // sorting.
    graphSelectedRange_->setText(graphDateFormatter_.format(shown_.front().date) +
                                 QStringLiteral(" ~ ") +
                                 graphDateFormatter_.format(shown_.back().date));
}
