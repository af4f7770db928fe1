// The chart of a report: one panel per application, one above the other on a shared time axis in
// local time, each with its peak per step as a step line drawn across the part of the step that
// the service saw, its cap as a dashed line where it has one, its overdrafts shaded and the peak
// above the cap filled, and the periods the service did not see as grey bands. Drawn with Qt's
// painter, into SVG or PNG.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <string>

#include "ctl/report_format.h"

class QPainter;

namespace vendrake::ctl {

// The least size of a chart; it grows in height with the applications, each panel at least 46
// pixels high.
inline constexpr QSize kChartSize(1000, 540);
QSize ChartSizeFor(const ReportView& view);

// The colour of the n-th application (from 0); after ten the colours come round again.
QColor ChartColor(size_t n);
// The colour of the band between a cap and a peak above it.
QColor ChartOverdraftColor();

// Where the chart draws its panels, for a chart of this size and report.
QRect ChartPlotArea(const ReportView& view, QSize size);

// Draws the chart into the painter's device, which is size large and white.
void DrawChart(QPainter& painter, const ReportView& view, QSize size);

// The chart as a picture (ARGB32 on white).
// An empty size: ChartSizeFor(view).
QImage RenderChart(const ReportView& view, QSize size = QSize());

// Makes a Qt GUI application on the offscreen platform when the program has none: fonts need
// one, a chart needs no display.
void EnsureGuiApplication();

// Writes the chart to path, SVG or PNG by its extension; returns an error message, empty when it
// was written. Starts Qt's offscreen platform when the program has none.
std::string WriteChart(const ReportView& view, const std::string& path, QSize size = QSize());

}  // namespace vendrake::ctl
