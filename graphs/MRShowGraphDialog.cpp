#include "graphs/MRShowGraphDialog.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "graphs/MRLineGraphViewController.h"

namespace {

std::vector<MRDbrIndexData> earIndexData(const std::vector<MRDbrDataViewModel>& records,
                                         bool isLeft) {
    std::vector<MRDbrIndexData> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(isLeft ? r.left : r.right);
    return out;
}

}  // namespace

std::vector<MRShowGraphDialog::Week> MRShowGraphDialog::weeksFor(int recordCount) {
    std::vector<Week> weeks;
    if (recordCount < kDaysPerWeek) return weeks;
    const int remainder = recordCount % kDaysPerWeek;
    if (remainder > 0) weeks.push_back({0, remainder});
    for (int start = remainder; start + kDaysPerWeek <= recordCount; start += kDaysPerWeek)
        weeks.push_back({start, kDaysPerWeek});
    return weeks;
}

MRShowGraphDialog::MRShowGraphDialog(std::vector<MRDbrDataViewModel> records, QWidget* parent)
    : QDialog(parent),
      lrGraphData_(std::move(records)),
      graphViewL_(new MRLineGraphViewController(this)),
      graphViewR_(new MRLineGraphViewController(this)),
      graphSelectedRange_(new QLabel(this)),
      graphDateFormatter_(QStringLiteral("yyyy-MM-dd"), std::nullopt,
                          QStringLiteral("en_US_POSIX")) {
    setWindowTitle(QStringLiteral("Orvane"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(42, 42, 42));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);

    graphViewL_->graphTitle(QStringLiteral("L"), kLeftEarColor);
    graphViewR_->graphTitle(QStringLiteral("R"), kRightEarColor);

    auto* legend = new QHBoxLayout;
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

    auto* graphs = new QHBoxLayout;
    graphs->addWidget(graphViewL_);
    graphs->addWidget(graphViewR_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(graphs, 1);
    layout->addLayout(legend);
    layout->addLayout(paging);
    resize(900, 420);

    weeks_ = weeksFor(static_cast<int>(lrGraphData_.size()));
    indexWeekMax_ = static_cast<int>(weeks_.size()) - 1;
    currentWeekIndexNum_ = indexWeekMax_;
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
    if (delegate) delegate->showGraphDialogWillClose(this);
    QDialog::closeEvent(event);
}

void MRShowGraphDialog::graphFirstDataButtonCliked() {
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
    if (currentWeekIndexNum_ < 0 || currentWeekIndexNum_ >= indexWeekMax_) return;
    ++currentWeekIndexNum_;
    showSelectedWeek();
}

void MRShowGraphDialog::graphLastDataButtonCliked() {
    if (currentWeekIndexNum_ < 0 || currentWeekIndexNum_ >= indexWeekMax_) return;
    currentWeekIndexNum_ = indexWeekMax_;
    showSelectedWeek();
}

void MRShowGraphDialog::showSelectedWeek() {
    if (currentWeekIndexNum_ < 0 || currentWeekIndexNum_ > indexWeekMax_) return;
    const Week week = weeks_[static_cast<size_t>(currentWeekIndexNum_)];
    shown_.assign(lrGraphData_.begin() + week.start,
                  lrGraphData_.begin() + week.start + week.count);
    std::stable_sort(shown_.begin(), shown_.end(),
                     [](const auto& a, const auto& b) { return a.date < b.date; });
    graphViewL_->refreshData(earIndexData(shown_, true));
    graphViewR_->refreshData(earIndexData(shown_, false));
    graphSelectedRange_->setText(graphDateFormatter_.format(shown_.front().date) +
                                 QStringLiteral(" ~ ") +
                                 graphDateFormatter_.format(shown_.back().date));
}
