// The chart of a report: each application's peak per step as a step line over a time axis in
// local time, its cap as a dashed line where it has one, the periods the service did not see as
// grey bands, and a legend. Drawn with Qt's painter, into SVG or PNG.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <string>

#include "ctl/report_format.h"

class QPainter;

namespace vendrake::ctl {

inline constexpr QSize kChartSize(1000, 540);

// The colour of the n-th application (from 0); after ten the colours come round again.
QColor ChartColor(size_t n);

// Where the chart draws its lines, for a chart of this size and report.
QRect ChartPlotArea(const ReportView& view, QSize size);

// Draws the chart into the painter's device, which is size large and white.
void DrawChart(QPainter& painter, const ReportView& view, QSize size);

// The chart as a picture (ARGB32 on white).
QImage RenderChart(const ReportView& view, QSize size = kChartSize);

// Makes a Qt GUI application on the offscreen platform when the program has none: fonts need
// one, a chart needs no display.
void EnsureGuiApplication();

// Writes the chart to path, SVG or PNG by its extension; returns an error message, empty when it
// was written. Starts Qt's offscreen platform when the program has none.
std::string WriteChart(const ReportView& view, const std::string& path, QSize size = kChartSize);

}  // namespace vendrake::ctl
