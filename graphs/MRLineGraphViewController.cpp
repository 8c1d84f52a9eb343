/*
 * Draws one ear's week of dBr levels as nine spline series on a black Qt chart. refreshData stores
 * the records and refills any series that already exist. The chart, series and axes are made only
 * in configureGraph, which runs on every show event, so records given before the first showing are
 * drawn once the widget appears. Each build replaces the chart, fills every series through
 * numberForPlot, then starts two range animations that widen both axes slightly beyond their tick
 * spans. plot and the axis pointers are null until that first build.
 */
#include "graphs/MRLineGraphViewController.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QFont>
#include <QPen>
#include <QSplineSeries>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// Band 2 is a light lavender: the dark grey-purple (88, 75, 103) it once had all but vanished on
// the chart's black ground.
constexpr std::array<std::array<int, 3>, 9> kBandRgb{{{82, 116, 188},
                                                      {176, 150, 206},
                                                      {250, 0, 33},
                                                      {77, 176, 122},
                                                      {170, 165, 165},
                                                      {242, 197, 117},
                                                      {0, 171, 243},
                                                      {0, 189, 113},
                                                      {255, 0, 255}}};

// A range grown by factor about its middle.
QPointF expanded(double from, double to, double factor) {
    // For 0 .. 85 and factor 1.05: mid 42.5, half 44.625, giving -2.125 .. 87.125; the record axis
    // 0 .. 6 gives -0.15 .. 6.15.
    const double mid = (from + to) / 2.0;
    const double half = (to - from) / 2.0 * factor;
    return {mid - half, mid + half};
}

// The only labels are the three tick values; with {0, 42, 85} the categories end at 0, 42 and 85,
// which is what levelTickLocations reads back.
QCategoryAxis* makeTickedAxis(const std::array<double, 3>& ticks) {
    auto* axis = new QCategoryAxis;
    // A category's label and tick stand at its end value; the first category is a sliver just
    // below the first tick, so that the first tick is labelled too.
    axis->setStartValue(ticks.front() - 1e-3);
    for (double tick : ticks) axis->append(QString::number(tick), tick);
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axis->setLabelsColor(Qt::white);
    axis->setLinePen(QPen(Qt::white, 1.0));
    QColor tick(Qt::white);
    tick.setAlphaF(0.5);
    axis->setGridLineColor(tick);
    axis->setMinorGridLineVisible(false);
    return axis;
}

}  // namespace

MRLineGraphViewController::MRLineGraphViewController(QWidget* parent)
    : QWidget(parent), hostView_(new QChartView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(hostView_);
    hostView_->setRenderHint(QPainter::Antialiasing);
    // The graph's black reaches the view's edges: no light frame round it on the dark dialog.
    hostView_->setFrameShape(QFrame::NoFrame);
    hostView_->setBackgroundBrush(Qt::black);
    hostView_->setRubberBand(QChartView::NoRubberBand);
    setMinimumSize(320, 200);
}

MRLineGraphViewController::~MRLineGraphViewController() = default;

QString MRLineGraphViewController::plotIdentifier(int band) {
    return QStringLiteral("Index%1Plot").arg(band);
}

QColor MRLineGraphViewController::bandColor(int band) {
    // Outside 1 .. 9 the result is an invalid QColor, not a fallback colour; kBandRgb is indexed
    // from zero, so band 1 takes its first entry.
    if (band < 1 || band > kBandCount) return {};
    const auto& c = kBandRgb[static_cast<size_t>(band - 1)];
    return QColor(c[0], c[1], c[2]);
}

void MRLineGraphViewController::graphTitle(const QString& title, const QColor& color) {
    titleString_ = title;
    titleColor_ = color;
}

void MRLineGraphViewController::refreshData(const std::vector<MRDbrIndexData>& records) {
    // Before the first showing no series exists and reloadPlots changes nothing; the records are
    // kept and drawn when configureGraph builds the plots.
    graphData_ = records;
    reloadPlots();
}

int MRLineGraphViewController::numberOfRecordsForPlot() const {
    // At most seven points per series: ten records would give seven, records 0 to 6, and the rest
    // would not be drawn.
    return static_cast<int>(std::min<size_t>(graphData_.size(), kRecordsPerWeek));
}

double MRLineGraphViewController::numberForPlot(const QString& identifier, int field,
                                                int recordIndex) const {
    // x is the record index itself, so the seven points sit at 0 .. 6 under the record axis ticks.
    if (field == 0) return recordIndex;
    // The band is found by matching the identifier against each plotIdentifier in turn, so a
    // series named any other way falls through to 40 dBr.
    for (int band = 1; band <= kBandCount; ++band) {
        if (identifier != plotIdentifier(band)) continue;
        if (recordIndex < 0 || static_cast<size_t>(recordIndex) >= graphData_.size())
            return kDefaultDbr;
        return static_cast<double>(graphData_[static_cast<size_t>(recordIndex)].level(band));
    }
    return kDefaultDbr;
}

QSplineSeries* MRLineGraphViewController::plot(int band) const {
    if (band < 1 || band > kBandCount) return nullptr;
    return plots_[static_cast<size_t>(band - 1)];
}

std::vector<double> MRLineGraphViewController::levelTickLocations() const {
    std::vector<double> ticks;
    // Empty before the first build; afterwards each label's end value, 0, 42 and 85.
    if (!levelAxis_) return ticks;
    for (const QString& label : levelAxis_->categoriesLabels())
        ticks.push_back(levelAxis_->endValue(label));
    return ticks;
}

void MRLineGraphViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Built anew on every showing, so a graph hidden and shown again gets a new chart, series and
    // axes, and its range animations restart.
    configureGraph();
}

void MRLineGraphViewController::configureGraph() {
    // The running animations go first: their handlers hold the old axes, which are deleted with
    // the old chart a few steps below.
    levelRange_.reset();
    recordRange_.reset();
    auto* chart = new QChart;
    chart->setBackgroundBrush(Qt::black);
    chart->setBackgroundRoundness(5.0);
    chart->setMargins(QMargins(40, 0, 20, 20));
    chart->legend()->hide();
    QFont titleFont(QStringLiteral("Helvetica Neue"), 26, QFont::Bold);
    chart->setTitleFont(titleFont);
    // Blue whatever ear colour was given: the title reads the same on both graphs.
    chart->setTitleBrush(QBrush(titleDrawColor()));
    chart->setTitle(titleString_);
    // The view owns the chart it shows and gives up the one it showed before.
    QChart* old = hostView_->chart();
    hostView_->setChart(chart);
    delete old;
    chart_ = chart;
    configurePlots();
    configureAxes();
}

void MRLineGraphViewController::configurePlots() {
    for (int band = 1; band <= kBandCount; ++band) {
        auto* series = new QSplineSeries;
        series->setName(plotIdentifier(band));
        QPen pen(bandColor(band), 1.0);
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        series->setPen(pen);
        series->setPointsVisible(true);
        series->setMarkerSize(3.0);
        chart_->addSeries(series);
        // The slot is overwritten on each build; the previous series belonged to the old chart and
        // went with it.
        plots_[static_cast<size_t>(band - 1)] = series;
    }
    // Fills the new series from the records last given to refreshData.
    reloadPlots();
}

void MRLineGraphViewController::reloadPlots() {
    for (int band = 1; band <= kBandCount; ++band) {
        QSplineSeries* series = plot(band);
        if (!series) continue;
        QList<QPointF> points;
        const QString id = series->name();
        for (int i = 0; i < numberOfRecordsForPlot(); ++i)
            points.append(QPointF(numberForPlot(id, 0, i), numberForPlot(id, 1, i)));
        series->replace(points);
    }
}

void MRLineGraphViewController::configureAxes() {
    levelAxis_ = makeTickedAxis(kLevelTicks);
    levelAxis_->setTitleText(QStringLiteral("dBr"));
    levelAxis_->setTitleBrush(Qt::white);
    recordAxis_ = makeTickedAxis(kRecordTicks);
    chart_->addAxis(levelAxis_, Qt::AlignLeft);
    chart_->addAxis(recordAxis_, Qt::AlignBottom);
    // Both axes are added to the chart before any series is attached to them, since attachAxis
    // needs an axis the chart already has.
    for (QSplineSeries* series : plots_) {
        series->attachAxis(recordAxis_);
        series->attachAxis(levelAxis_);
    }
    // The ranges start exactly on the tick spans; the animations below begin from these values and
    // widen them.
    levelAxis_->setRange(kLevelTicks.front(), kLevelTicks.back());
    recordAxis_->setRange(kRecordTicks.front(), kRecordTicks.back());

    auto slide = [this](QCategoryAxis* axis, const std::array<double, 3>& ticks) {
        // Interpolates a QPointF (min, max) from the current range to the expanded one over 250
        // ms, setting the axis range at each step. The animation is returned to be held in
        // levelRange_ or recordRange_, and lives only as long as that pointer does.
        auto animation = std::make_unique<QVariantAnimation>();
        animation->setStartValue(QPointF(axis->min(), axis->max()));
        animation->setEndValue(expanded(ticks.front(), ticks.back(), kRangeExpansion));
        animation->setDuration(kRangeAnimationMs);
        QObject::connect(animation.get(), &QVariantAnimation::valueChanged, this,
                         [axis](const QVariant& v) {
                             const QPointF r = v.toPointF();
                             axis->setRange(r.x(), r.y());
                         });
        animation->start();
        return animation;
    };
    levelRange_ = slide(levelAxis_, kLevelTicks);
    recordRange_ = slide(recordAxis_, kRecordTicks);
}
