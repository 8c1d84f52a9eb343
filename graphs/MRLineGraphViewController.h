#pragma once
// One ear's nine dBr series over one week, drawn with Qt Charts: nine spline series (one per
// band, "Index1Plot" .. "Index9Plot", each in its band colour) with one point per daily record,
// record i at x = i; a level axis labelled "dBr" ticked at 0, 42 and 85; a record axis ticked at
// 0, 3 and 6; the title ("L" or "R") at the top in blue (the ear colour it is given is kept but
// not drawn). The chart's ground is black, so every band colour is one that shows on black. Each
// time the graph is shown it is built afresh from the records last given, and both axes' ranges
// slide out by 5 % about their middle in a quarter of a second.
//
// Thread: main thread only. The chart view owns the chart, and the chart its series and axes.

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <memory>
#include <vector>

#include "core/MRDbrIndexData.h"

class QChart;
class QChartView;
class QCategoryAxis;
class QSplineSeries;
class QVariantAnimation;

class MRLineGraphViewController : public QWidget {
public:
    static constexpr int kBandCount = 9;
    static constexpr int kRecordsPerWeek = 7;
    static constexpr double kDefaultDbr = 40.0;
    static constexpr double kRangeExpansion = 1.05;
    static constexpr int kRangeAnimationMs = 250;
    static inline const std::array<double, 3> kLevelTicks{0.0, 42.0, 85.0};
    static inline const std::array<double, 3> kRecordTicks{0.0, 3.0, 6.0};

    explicit MRLineGraphViewController(QWidget* parent = nullptr);
    ~MRLineGraphViewController() override;

    static QString plotIdentifier(int band);  // "Index<band>Plot"
    static QColor bandColor(int band);        // 1 .. 9
    static QColor titleDrawColor() { return QColor(Qt::blue); }

    // The title, used at the next build, and the colour of the ear it belongs to (kept).
    void graphTitle(const QString& title, const QColor& color);
    // The week to draw: up to seven records, oldest first.
    void refreshData(const std::vector<MRDbrIndexData>& records);

    // The value of one point: field 0 is x (the record index itself), any other field the level
    // of the plot's band in that record; a plot that names no band draws 40 dBr, and so does a
    // record index past the records given.
    double numberForPlot(const QString& identifier, int field, int recordIndex) const;
    int numberOfRecordsForPlot() const;

    // Builds the chart: graph, plots, axes (run on every showing).
    void configureGraph();

    const QString& titleString() const { return titleString_; }
    QColor titleColor() const { return titleColor_; }
    const std::vector<MRDbrIndexData>& graphData() const { return graphData_; }
    QChart* chart() const { return chart_; }
    QSplineSeries* plot(int band) const;  // 1 .. 9; null before the first build
    QCategoryAxis* levelAxis() const { return levelAxis_; }
    QCategoryAxis* recordAxis() const { return recordAxis_; }
    // The level axis's tick positions.
    std::vector<double> levelTickLocations() const;
    QVariantAnimation* levelRangeAnimation() const { return levelRange_.get(); }
    QVariantAnimation* recordRangeAnimation() const { return recordRange_.get(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void configurePlots();
    void configureAxes();
    void reloadPlots();

    QChartView* hostView_;
    QString titleString_;
    QColor titleColor_;
    std::vector<MRDbrIndexData> graphData_;
    QChart* chart_ = nullptr;  // owned by the view
    std::array<QSplineSeries*, kBandCount> plots_{};
    QCategoryAxis* levelAxis_ = nullptr;
    QCategoryAxis* recordAxis_ = nullptr;
    std::unique_ptr<QVariantAnimation> levelRange_;
    std::unique_ptr<QVariantAnimation> recordRange_;
};
