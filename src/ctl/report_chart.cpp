/*
 * Lays out and paints a report's chart with QPainter. ChartSizeFor and ChartPlotArea derive the
 * picture's height and the plot rectangle from the number of applications and the legend's rows.
 * DrawChart paints, in order, the title, the time axis, one panel per application (unseen bands,
 * overdraft shades, scale, name, cap, peak line) and the legend. RenderChart paints into a white
 * image, and WriteChart chooses SVG or PNG by extension. Before either is used, WriteChart makes
 * sure a Qt GUI application exists, because font metrics need one.
 */
#include "ctl/report_chart.h"

#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "ctl/report_period.h"

namespace vendrake::ctl {

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int kNameWidth = 150;  // the applications' names, left of their panels
constexpr int kValueWidth = 34;  // the values of each panel's scale
// The plot starts 184 pixels in, right of the name column and the value column.
constexpr int kMarginLeft = kNameWidth + kValueWidth;
constexpr int kMarginRight = 70;  // room for the caps' labels
constexpr int kTitleHeight = 40;
constexpr int kAxisHeight = 36;
constexpr int kLegendRow = 22;
constexpr int kPanelGap = 10;
// A panel lower than this would not tell its values apart: the chart grows instead.
constexpr int kLeastPanel = 46;

// Ten colours, picked per panel through ChartColor by index modulo the count.
const QColor kPalette[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c),
                           QColor(0xd6, 0x27, 0x28), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                           QColor(0xe3, 0x77, 0xc2), QColor(0xbc, 0xbd, 0x22), QColor(0x17, 0xbe, 0xcf),
                           QColor(0x39, 0x3b, 0x79)};
const QColor kUnseen(0xee, 0xee, 0xee);
const QColor kGrid(0xdd, 0xdd, 0xdd);
const QColor kText(0x33, 0x33, 0x33);
// An overdraft: its period shaded, and the part of the peak above the cap filled.
const QColor kOverdraftShade(0xfb, 0xd5, 0xd5);
const QColor kOverdraft(0xe0, 0x3c, 0x3c);

// Sizes are set in pixels to match the chart's pixel layout.
QFont ChartFont(int pixels, bool bold = false) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// A name is added only when it differs from the previous step's, so each application's steps are
// expected to be adjacent; steps that alternate between applications would repeat a name and give
// it another panel.
std::vector<std::string> Applications(const HistoryReport& report) {
  std::vector<std::string> names;
  for (const HistoryStep& step : report.Steps)
    if (names.empty() || names.back() != step.Application) names.push_back(step.Application);
  return names;
}

// The first cap listed for the application wins; nullopt when it has none, and then the panel
// draws no cap line.
std::optional<int32_t> CapOf(const HistoryReport& report, const std::string& app) {
  for (const HistoryCap& cap : report.Caps)
    if (cap.Application == app) return cap.Cap;
  return std::nullopt;
}

constexpr const char* kNotSeen = "not seen by the service";
constexpr const char* kCapEntry = "cap";
constexpr const char* kAboveCap = "overdraft: above the cap";

// The legend tells what the marks mean; each application's name stands beside its own panel.
std::vector<std::string> LegendNames(const HistoryReport& report) {
  // The order is cap, above the cap, not seen, and DrawChart picks each entry's mark by comparing
  // these very strings.
  std::vector<std::string> names;
  if (!report.Caps.empty()) names.push_back(kCapEntry);
  bool above = !report.Overdrafts.empty();
  for (const HistoryStep& s : report.Steps) {
    std::optional<int32_t> cap = CapOf(report, s.Application);
    // A seen step whose peak passes its cap adds the entry even when the report lists no
    // overdraft; unseen steps never count.
    above = above || (cap && s.SeenMs > 0 && s.Peak > *cap);
  }
  if (above) names.push_back(kAboveCap);
  if (!report.Unseen.empty()) names.push_back(kNotSeen);
  return names;
}

// Legend items laid out in rows under the axis: their rectangles, for a width.
std::vector<QRect> LegendItems(const std::vector<std::string>& names, int width) {
  QFontMetrics metrics(ChartFont(12));
  std::vector<QRect> items;
  int x = kMarginLeft, row = 0;
  for (const std::string& name : names) {
    // A 20-pixel mark plus 6 pixels of space, the text, and 18 pixels of padding.
    int w = 26 + metrics.horizontalAdvance(QString::fromStdString(name)) + 18;
    // An item that would pass the right margin starts a new row, unless it is the first in its
    // row; so an over-long name stays where it is rather than wrapping forever.
    if (x + w > width - kMarginRight && x > kMarginLeft) {
      x = kMarginLeft;
      ++row;
    }
    // Rows are measured from 0; DrawChart shifts them under the axis.
    items.emplace_back(x, row * kLegendRow, w, kLegendRow);
    x += w;
  }
  return items;
}

int LegendHeight(const ReportView& view, int width) {
  std::vector<QRect> legend = LegendItems(LegendNames(view.report), width);
  // QRect's bottom is top plus height minus one, so one row gives 21 + 1 + 8 = 30 pixels, and an
  // empty legend takes none.
  return legend.empty() ? 0 : legend.back().bottom() + 1 + 8;
}

std::tm Local(int64_t ms) {
  // Milliseconds are cut to whole seconds.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

int64_t FromLocal(std::tm tm) {
  // With tm_isdst at -1, mktime decides daylight saving itself, and it also normalises
  // out-of-range fields, which TimeTicks relies on.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

struct Tick {
  int64_t ms;
  QString label;
};

QString Format(int64_t ms, const char* format) {
  std::tm tm = Local(ms);
  char text[32];
  std::strftime(text, sizeof text, format, &tm);
  return QString::fromLocal8Bit(text);
}

// Ticks of the time axis in local time: whole minutes, hours, days, Mondays or months, at most
// about ten.
std::vector<Tick> TimeTicks(int64_t from, int64_t until) {
  // In each entry exactly one of minutes, hours, days and months is non-zero; approxMs only serves
  // to choose the entry.
  struct Unit {
    int64_t approxMs;
    int minutes, hours, days, months;
  };
  const Unit units[] = {
      {kMinuteMs, 1, 0, 0, 0},       {2 * kMinuteMs, 2, 0, 0, 0},   {5 * kMinuteMs, 5, 0, 0, 0},
      {10 * kMinuteMs, 10, 0, 0, 0}, {15 * kMinuteMs, 15, 0, 0, 0}, {30 * kMinuteMs, 30, 0, 0, 0},
      {kHourMs, 0, 1, 0, 0},         {2 * kHourMs, 0, 2, 0, 0},     {3 * kHourMs, 0, 3, 0, 0},
      {6 * kHourMs, 0, 6, 0, 0},     {12 * kHourMs, 0, 12, 0, 0},   {kDayMs, 0, 0, 1, 0},
      {2 * kDayMs, 0, 0, 2, 0},      {7 * kDayMs, 0, 0, 7, 0},      {30 * kDayMs, 0, 0, 0, 1},
      {91 * kDayMs, 0, 0, 0, 3},     {182 * kDayMs, 0, 0, 0, 6},    {365 * kDayMs, 0, 0, 0, 12}};
  // When even the yearly unit gives more than ten intervals, it is kept anyway.
  const Unit* unit = &units[std::size(units) - 1];
  for (const Unit& u : units) {
    // For example, over seven days 12-hour ticks give 14 intervals and daily ticks give 7, so days
    // are chosen.
    if ((until - from) / u.approxMs <= 10) {
      unit = &u;
      break;
    }
  }
  std::vector<Tick> ticks;
  std::tm tm = Local(from);
  tm.tm_sec = 0;
  if (unit->minutes > 0) {
    // The first tick is rounded down to the unit; at five minutes, 10:43 becomes 10:40.
    tm.tm_min -= tm.tm_min % unit->minutes;
  } else if (unit->hours > 0) {
    tm.tm_min = 0;
    tm.tm_hour -= tm.tm_hour % unit->hours;
  } else {
    tm.tm_min = 0;
    tm.tm_hour = 0;
    // Goes back to Monday: tm_wday is 1 on Monday, giving 0 days back, and 0 on Sunday, giving 6.
    if (unit->days == 7) tm.tm_mday -= (tm.tm_wday + 6) % 7;
    if (unit->months > 0) {
      tm.tm_mday = 1;
      // Months are aligned from January, so quarterly ticks fall on January, April, July and
      // October.
      tm.tm_mon -= tm.tm_mon % unit->months;
    }
  }
  // The loop stops after 200 ticks at most, even when until is far off.
  for (int guard = 0; guard < 200; ++guard) {
    // FromLocal works on a copy, so tm keeps its raw sums (a tm_hour of 30, say) and each mktime
    // call resolves them afresh from the aligned start.
    int64_t t = FromLocal(tm);
    if (t >= until) break;
    // Ticks before from come from the rounding down and are skipped.
    if (t >= from) {
      std::tm at = Local(t);
      // A midnight under an hourly or minute unit shows the date rather than 00:00.
      QString label = unit->months > 0 ? Format(t, "%b %Y")
                      : (unit->minutes > 0 || unit->hours > 0) && (at.tm_hour != 0 || at.tm_min != 0)
                          ? Format(t, "%H:%M")
                          : Format(t, "%d %b");
      ticks.push_back({t, label});
    }
    tm.tm_min += unit->minutes;
    tm.tm_hour += unit->hours;
    tm.tm_mday += unit->days;
    tm.tm_mon += unit->months;
  }
  return ticks;
}

// Finds the smallest of 1, 2 or 5 times a power of ten that splits top into at most three steps:
// top 7 gives 2, top 300 gives 100.
int NiceStep(int top) {
  for (int scale = 1;; scale *= 10) {
    for (int m : {1, 2, 5}) {
      if (top / (m * scale) <= 3) return m * scale;
    }
    // Beyond 10^8 the power of ten itself is returned.
    if (scale > 100000000) return scale;
  }
}

// The parts of [begin, end) that the service saw: before now, outside the periods it did not see.
std::vector<std::pair<int64_t, int64_t>> SeenParts(const ReportView& view, int64_t begin, int64_t end) {
  // When a time for now is known, the range stops there; a step wholly in the future then yields
  // no parts.
  if (view.nowMs > 0) end = std::min(end, std::max(begin, view.nowMs));
  std::vector<std::pair<int64_t, int64_t>> parts;
  int64_t t = begin;
  // The unseen periods are walked in their listed order, so they are expected sorted by begin;
  // taking the max of the ends absorbs overlaps. For [0, 100) with [20, 30) unseen, the result is
  // [0, 20) and [30, 100).
  for (const HistoryPeriod& u : view.report.Unseen) {
    if (u.EndMs <= t || u.BeginMs >= end) continue;
    if (u.BeginMs > t) parts.emplace_back(t, u.BeginMs);
    t = std::max(t, u.EndMs);
  }
  if (t < end) parts.emplace_back(t, end);
  return parts;
}

// One panel per application, top to bottom, with the gaps between them.
std::vector<QRect> Panels(const QRect& plot, size_t count) {
  std::vector<QRect> panels;
  if (count == 0) return panels;
  // Panels share the height left after the gaps, and the integer remainder stays below the last
  // panel: 400 pixels for three panels gives 126 each, with tops at 0, 136 and 272.
  const int height = (plot.height() - kPanelGap * static_cast<int>(count - 1)) / static_cast<int>(count);
  for (size_t n = 0; n < count; ++n)
    panels.emplace_back(plot.left(), plot.top() + static_cast<int>(n) * (height + kPanelGap), plot.width(),
                        height);
  return panels;
}

}  // namespace

QColor ChartColor(size_t n) { return kPalette[n % std::size(kPalette)]; }

QColor ChartOverdraftColor() { return kOverdraft; }

QSize ChartSizeFor(const ReportView& view) {
  const int panels = static_cast<int>(Applications(view.report).size());
  // With eight applications and a one-row legend: 40 + 8 × 56 + 36 + 30 = 554, so the chart is
  // 1000 by 554. Counting a gap for every panel leaves each panel a little more than 46 pixels.
  const int wanted = kTitleHeight + panels * (kLeastPanel + kPanelGap) + kAxisHeight +
                     LegendHeight(view, kChartSize.width());
  return QSize(kChartSize.width(), std::max(kChartSize.height(), wanted));
}

QRect ChartPlotArea(const ReportView& view, QSize size) {
  // At width 1000 the plot is 1000 − 184 − 70 = 746 pixels wide.
  return QRect(kMarginLeft, kTitleHeight, size.width() - kMarginLeft - kMarginRight,
               size.height() - kTitleHeight - kAxisHeight - LegendHeight(view, size.width()));
}

void DrawChart(QPainter& p, const ReportView& view, QSize size) {
  const HistoryReport& r = view.report;
  const std::vector<std::string> names = Applications(r);
  const QRect plot = ChartPlotArea(view, size);
  // The report must have at least one boundary; the first and last boundaries are the chart's
  // span.
  const int64_t from = r.Boundaries.front(), until = r.Boundaries.back();
  const double span = static_cast<double>(until - from);
  auto xAt = [&](int64_t ms) {
    // Times outside the span are clamped to its edges, so a period reaching past them is cut at
    // the plot's border.
    ms = std::clamp(ms, from, until);
    return plot.left() + static_cast<int>(std::lround(static_cast<double>(ms - from) / span * plot.width()));
  };

  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, true);

  // Title.
  p.setPen(kText);
  p.setFont(ChartFont(15, true));
  QString title = QStringLiteral("Peak use %1 by %2, %3 to %4")
                      .arg(view.local ? QStringLiteral("at this machine") : QStringLiteral("on the network"),
                           QString::fromLatin1(StepName(view.step)), QString::fromStdString(LocalMinutes(from)),
                           QString::fromStdString(LocalMinutes(until)));
  p.drawText(QRect(8, 0, size.width() - 8, kTitleHeight), Qt::AlignLeft | Qt::AlignVCenter, title);

  // Time axis, under the last panel, with its ticks through every panel.
  const std::vector<Tick> ticks = TimeTicks(from, until);
  p.setFont(ChartFont(11));
  p.setPen(QPen(kText, 1));
  p.drawLine(plot.left(), plot.bottom(), plot.right(), plot.bottom());
  for (const Tick& t : ticks) {
    int x = xAt(t.ms);
    p.drawLine(x, plot.bottom(), x, plot.bottom() + 5);
    p.drawText(QRect(x - 50, plot.bottom() + 7, 100, 18), Qt::AlignHCenter | Qt::AlignTop, t.label);
  }

  // Small multiples: one panel per application on a scale of its own, so that no line lies on
  // another and a cap of 3 is as plain as one of 300.
  const std::vector<QRect> panels = Panels(plot, names.size());
  for (size_t n = 0; n < names.size(); ++n) {
    const QRect& panel = panels[n];
    const std::string& name = names[n];
    const std::optional<int32_t> cap = CapOf(r, name);
    // The scale starts at the cap, or at 1 without one, and grows to the highest peak of any step
    // that was seen.
    int top = cap.value_or(1);
    for (const HistoryStep& s : r.Steps)
      if (s.Application == name && s.SeenMs > 0) top = std::max(top, s.Peak);
    const int yStep = NiceStep(std::max(top, 1));
    // There is always one step of headroom above that value: top 7 with step 2 becomes 8, and 300
    // with step 100 becomes 400.
    top = (top / yStep + 1) * yStep;
    auto yAt = [&](int32_t value) {
      // Value 0 sits on the panel's bottom and top on its top.
      return panel.bottom() -
             static_cast<int>(std::lround(static_cast<double>(value) / top * panel.height()));
    };

    // What the service did not see, and the overdrafts.
    for (const HistoryPeriod& u : r.Unseen) {
      int x0 = xAt(u.BeginMs), x1 = xAt(u.EndMs);
      // The unseen periods are shaded in every panel, since they hold for all applications.
      if (x1 > x0) p.fillRect(QRect(x0, panel.top(), x1 - x0, panel.height()), kUnseen);
    }
    for (const HistoryOverdraft& o : r.Overdrafts) {
      if (o.Application != name) continue;
      // An overdraft without an end (EndMs 0) runs to now, but no further than the span's end, or
      // to the span's end when now is unknown.
      int64_t end = o.EndMs != 0 ? o.EndMs : (view.nowMs > 0 ? std::min(view.nowMs, until) : until);
      // Each overdraft is at least 2 pixels wide, so a short one stays visible.
      int x0 = xAt(o.BeginMs), x1 = std::max(xAt(end), x0 + 2);
      p.fillRect(QRect(x0, panel.top(), x1 - x0, panel.height()), kOverdraftShade);
    }

    // Its scale: a line at each step of values, the values at the left; not the top one, which
    // would touch the panel above, and every other one where the lines stand close.
    p.setFont(ChartFont(10));
    // When grid lines are less than 16 pixels apart, every other one is labelled: with a 46-pixel
    // panel, step 2 and top 8, the spacing is 2 × 46 / 8 = 11, so only 0 and 4 get labels.
    const int every = yStep * panel.height() / top < 16 ? 2 : 1;
    for (int v = 0; v <= top; v += yStep) {
      int y = yAt(v);
      p.setPen(QPen(kGrid, 1));
      p.drawLine(panel.left(), y, panel.right(), y);
      if (v == top || (v / yStep) % every != 0) continue;
      p.setPen(kText);
      p.drawText(QRect(kNameWidth, y - 7, kValueWidth - 6, 14), Qt::AlignRight | Qt::AlignVCenter,
                 QString::number(v));
    }
    p.setPen(QPen(kText, 1));
    p.drawLine(panel.left(), panel.top(), panel.left(), panel.bottom());
    for (const Tick& t : ticks) {
      p.setPen(QPen(kGrid, 1, Qt::DotLine));
      p.drawLine(xAt(t.ms), panel.top(), xAt(t.ms), panel.bottom());
    }

    // Its name, elided to the column, in its colour.
    p.setFont(ChartFont(12, true));
    p.setPen(ChartColor(n));
    QFontMetrics metrics(p.font());
    QRect nameBox(8, panel.top(), kNameWidth - 12, panel.height());
    p.drawText(nameBox, Qt::AlignRight | Qt::AlignVCenter,
               metrics.elidedText(QString::fromStdString(name), Qt::ElideRight, nameBox.width()));

    // The cap.
    if (cap) {
      int y = yAt(*cap);
      p.setPen(QPen(kText, 1, Qt::DashLine));
      p.drawLine(panel.left(), y, panel.right(), y);
      p.setFont(ChartFont(10));
      p.drawText(QRect(panel.right() + 4, y - 7, kMarginRight - 4, 14), Qt::AlignLeft | Qt::AlignVCenter,
                 QStringLiteral("cap %1").arg(*cap));
    }

    // The peak of each step, drawn across the parts of the step the service saw.
    QPainterPath path, over;
    for (const HistoryStep& s : r.Steps) {
      // Steps the service never saw are skipped, so they draw no line at zero.
      if (s.Application != name || s.SeenMs <= 0) continue;
      const int y = yAt(s.Peak);
      for (const auto& [begin, end] : SeenParts(view, r.Boundaries[static_cast<size_t>(s.Step)],
                                                r.Boundaries[static_cast<size_t>(s.Step) + 1])) {
        const int x0 = xAt(begin), x1 = std::max(xAt(end), x0 + 1);
        path.moveTo(x0, y);
        path.lineTo(x1, y);
        if (cap && s.Peak > *cap) {
          // The band runs from the peak down to the cap line; a greater y lies lower, so its
          // height is positive.
          over.addRect(QRectF(x0, y, x1 - x0, yAt(*cap) - y));
        }
      }
    }
    // Above the cap, a solid band from the cap to the peak under the line (a pattern brush would
    // not reach the SVG).
    if (!over.isEmpty()) {
      // The band is painted before the line so that the line stays on top of it.
      p.setPen(Qt::NoPen);
      p.setBrush(kOverdraft);
      p.drawPath(over);
    }
    // The steps of a line join where one ends as the next begins.
    p.setPen(QPen(ChartColor(n), 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    // With lastX at -1, the first segment is never joined to anything.
    int lastX = -1, lastY = 0;
    for (const HistoryStep& s : r.Steps) {
      if (s.Application != name || s.SeenMs <= 0) continue;
      const int y = yAt(s.Peak);
      for (const auto& [begin, end] : SeenParts(view, r.Boundaries[static_cast<size_t>(s.Step)],
                                                r.Boundaries[static_cast<size_t>(s.Step) + 1])) {
        const int x0 = xAt(begin);
        // A vertical join is drawn only where a segment starts at the exact pixel where the
        // previous one ended, so gaps for unseen or future time stay open.
        if (x0 == lastX && y != lastY) p.drawLine(x0, lastY, x0, y);
        lastX = std::max(xAt(end), x0 + 1);
        lastY = y;
      }
    }
    p.drawPath(path);
  }

  // Legend under the axis.
  const int legendTop = plot.bottom() + kAxisHeight;
  p.setFont(ChartFont(12));
  const std::vector<std::string> legend = LegendNames(r);
  std::vector<QRect> items = LegendItems(legend, size.width());
  for (size_t n = 0; n < legend.size(); ++n) {
    QRect item = items[n].translated(0, legendTop);
    QRect box(item.left(), item.center().y() - 5, 20, 10);
    if (legend[n] == kCapEntry) {
      p.setPen(QPen(kText, 1, Qt::DashLine));
      p.drawLine(box.left(), box.center().y(), box.right(), box.center().y());
    } else if (legend[n] == kAboveCap) {
      p.fillRect(box, kOverdraftShade);
      p.fillRect(box.adjusted(0, 3, 0, 0), kOverdraft);
    } else {
      p.fillRect(box, kUnseen);
      p.setPen(kGrid);
      p.drawRect(box);
    }
    p.setPen(kText);
    p.drawText(QRect(item.left() + 26, item.top(), item.width() - 26, item.height()),
               Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(legend[n]));
  }
  // Without applications there are no panels, and this text stands in the empty plot.
  if (names.empty()) {
    p.setPen(kText);
    p.drawText(plot, Qt::AlignCenter, QStringLiteral("No application was in use."));
  }
}

QImage RenderChart(const ReportView& view, QSize size) {
  if (size.isEmpty()) size = ChartSizeFor(view);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  DrawChart(painter, view, size);
  // The painter is ended before the image is returned, so all painting is finished.
  painter.end();
  return image;
}

void EnsureGuiApplication() {
  // An application that already exists, of any kind, is kept.
  if (QCoreApplication::instance() != nullptr) return;
  // The offscreen platform is chosen only when QT_QPA_PLATFORM is unset or empty, so a platform
  // set in the environment is honoured.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // These are static because QGuiApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "vendrakectl";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);  // lives until the program ends
}

std::string WriteChart(const ReportView& view, const std::string& path, QSize size) {
  EnsureGuiApplication();
  if (size.isEmpty()) size = ChartSizeFor(view);
  const QString file = QString::fromLocal8Bit(path.c_str());
  // Only ".svg" in any case is written as SVG; every other name is written as PNG.
  if (file.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
    QSvgGenerator svg;
    svg.setFileName(file);
    svg.setSize(size);
    // At the resolution browsers assume, the picture shows at its size in pixels.
    svg.setResolution(96);
    // The view box maps drawing coordinates one to one onto the picture's pixels.
    svg.setViewBox(QRect(QPoint(0, 0), size));
    svg.setTitle(QStringLiteral("Vendrake report"));
    QPainter painter;
    if (!painter.begin(&svg)) return "cannot write " + path;
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    DrawChart(painter, view, size);
    painter.end();
    // Success is judged by the file existing and holding at least one byte.
    if (!QFile::exists(file) || QFile(file).size() == 0) return "cannot write " + path;
    return {};
  }
  // QImage::save returns false when the file cannot be written, and that becomes the error
  // message.
  if (!RenderChart(view, size).save(file, "PNG")) return "cannot write " + path;
  return {};
}

}  // namespace vendrake::ctl
