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

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int kMarginLeft = 56;
constexpr int kMarginRight = 70;  // room for the caps' labels
constexpr int kTitleHeight = 40;
constexpr int kAxisHeight = 36;
constexpr int kLegendRow = 22;

const QColor kPalette[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c),
                           QColor(0xd6, 0x27, 0x28), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                           QColor(0xe3, 0x77, 0xc2), QColor(0xbc, 0xbd, 0x22), QColor(0x17, 0xbe, 0xcf),
                           QColor(0x39, 0x3b, 0x79)};
const QColor kUnseen(0xee, 0xee, 0xee);
const QColor kGrid(0xdd, 0xdd, 0xdd);
const QColor kText(0x33, 0x33, 0x33);

QFont ChartFont(int pixels, bool bold = false) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

std::vector<std::string> Applications(const HistoryReport& report) {
  std::vector<std::string> names;
  for (const HistoryStep& step : report.Steps)
    if (names.empty() || names.back() != step.Application) names.push_back(step.Application);
  return names;
}

constexpr const char* kNotSeen = "not seen by the service";

// The legend's entries: the applications, then the grey of what the service did not see.
std::vector<std::string> LegendNames(const HistoryReport& report) {
  std::vector<std::string> names = Applications(report);
  if (!report.Unseen.empty()) names.push_back(kNotSeen);
  return names;
}

std::optional<int32_t> CapOf(const HistoryReport& report, const std::string& app) {
  for (const HistoryCap& cap : report.Caps)
    if (cap.Application == app) return cap.Cap;
  return std::nullopt;
}

// Legend items laid out in rows under the axis: their rectangles, for a width.
std::vector<QRect> LegendItems(const std::vector<std::string>& names, int width) {
  QFontMetrics metrics(ChartFont(12));
  std::vector<QRect> items;
  int x = kMarginLeft, row = 0;
  for (const std::string& name : names) {
    int w = 18 + metrics.horizontalAdvance(QString::fromStdString(name)) + 18;
    if (x + w > width - kMarginRight && x > kMarginLeft) {
      x = kMarginLeft;
      ++row;
    }
    items.emplace_back(x, row * kLegendRow, w, kLegendRow);
    x += w;
  }
  return items;
}

std::tm Local(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

int64_t FromLocal(std::tm tm) {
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

// Ticks of the time axis in local time: whole hours, days, Mondays or months, at most about ten.
std::vector<Tick> TimeTicks(int64_t from, int64_t until) {
  struct Unit {
    int64_t approxMs;
    int hours, days, months;
  };
  const Unit units[] = {{kHourMs, 1, 0, 0},         {2 * kHourMs, 2, 0, 0},  {3 * kHourMs, 3, 0, 0},
                        {6 * kHourMs, 6, 0, 0},     {12 * kHourMs, 12, 0, 0}, {kDayMs, 0, 1, 0},
                        {2 * kDayMs, 0, 2, 0},      {7 * kDayMs, 0, 7, 0},    {30 * kDayMs, 0, 0, 1},
                        {91 * kDayMs, 0, 0, 3},     {182 * kDayMs, 0, 0, 6},  {365 * kDayMs, 0, 0, 12}};
  const Unit* unit = &units[std::size(units) - 1];
  for (const Unit& u : units) {
    if ((until - from) / u.approxMs <= 10) {
      unit = &u;
      break;
    }
  }
  std::vector<Tick> ticks;
  std::tm tm = Local(from);
  tm.tm_min = tm.tm_sec = 0;
  if (unit->hours > 0) {
    tm.tm_hour -= tm.tm_hour % unit->hours;
  } else {
    tm.tm_hour = 0;
    if (unit->days == 7) tm.tm_mday -= (tm.tm_wday + 6) % 7;
    if (unit->months > 0) {
      tm.tm_mday = 1;
      tm.tm_mon -= tm.tm_mon % unit->months;
    }
  }
  for (int guard = 0; guard < 200; ++guard) {
    int64_t t = FromLocal(tm);
    if (t >= until) break;
    if (t >= from) {
      std::tm at = Local(t);
      QString label = unit->months > 0                          ? Format(t, "%b %Y")
                      : unit->hours > 0 && (at.tm_hour != 0)    ? Format(t, "%H:%M")
                                                                : Format(t, "%d %b");
      ticks.push_back({t, label});
    }
    tm.tm_hour += unit->hours;
    tm.tm_mday += unit->days;
    tm.tm_mon += unit->months;
  }
  return ticks;
}

int NiceStep(int top) {
  for (int scale = 1;; scale *= 10) {
    for (int m : {1, 2, 5}) {
      if (top / (m * scale) <= 6) return m * scale;
    }
    if (scale > 100000000) return scale;
  }
}

}  // namespace

QColor ChartColor(size_t n) { return kPalette[n % std::size(kPalette)]; }

QRect ChartPlotArea(const ReportView& view, QSize size) {
  std::vector<QRect> legend = LegendItems(LegendNames(view.report), size.width());
  int legendHeight = legend.empty() ? 0 : legend.back().bottom() + 1 + 8;
  return QRect(kMarginLeft, kTitleHeight, size.width() - kMarginLeft - kMarginRight,
               size.height() - kTitleHeight - kAxisHeight - legendHeight);
}

void DrawChart(QPainter& p, const ReportView& view, QSize size) {
  const HistoryReport& r = view.report;
  const std::vector<std::string> names = Applications(r);
  const QRect plot = ChartPlotArea(view, size);
  const int64_t from = r.Boundaries.front(), until = r.Boundaries.back();
  const double span = static_cast<double>(until - from);
  auto xAt = [&](int64_t ms) {
    return plot.left() + static_cast<int>(std::lround(static_cast<double>(ms - from) / span * plot.width()));
  };

  int top = 1;
  for (const HistoryStep& s : r.Steps)
    if (s.SeenMs > 0) top = std::max(top, s.Peak);
  for (const HistoryCap& cap : r.Caps) top = std::max(top, cap.Cap);
  const int yStep = NiceStep(top);
  top = (top / yStep + 1) * yStep;
  auto yAt = [&](int32_t value) {
    return plot.bottom() - static_cast<int>(std::lround(static_cast<double>(value) / top * plot.height()));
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
  p.drawText(QRect(kMarginLeft, 0, size.width() - kMarginLeft, kTitleHeight), Qt::AlignLeft | Qt::AlignVCenter, title);

  // What the service did not see.
  for (const HistoryPeriod& u : r.Unseen) {
    int x0 = xAt(std::max(u.BeginMs, from)), x1 = xAt(std::min(u.EndMs, until));
    if (x1 > x0) p.fillRect(QRect(x0, plot.top(), x1 - x0, plot.height()), kUnseen);
  }

  // Value axis and grid.
  p.setFont(ChartFont(11));
  for (int v = 0; v <= top; v += yStep) {
    int y = yAt(v);
    p.setPen(QPen(kGrid, 1));
    p.drawLine(plot.left(), y, plot.right(), y);
    p.setPen(kText);
    p.drawText(QRect(0, y - 8, kMarginLeft - 8, 16), Qt::AlignRight | Qt::AlignVCenter, QString::number(v));
  }

  // Time axis.
  p.setPen(QPen(kText, 1));
  p.drawLine(plot.left(), plot.bottom(), plot.right(), plot.bottom());
  p.drawLine(plot.left(), plot.top(), plot.left(), plot.bottom());
  for (const Tick& t : TimeTicks(from, until)) {
    int x = xAt(t.ms);
    p.drawLine(x, plot.bottom(), x, plot.bottom() + 5);
    p.drawText(QRect(x - 50, plot.bottom() + 7, 100, 18), Qt::AlignHCenter | Qt::AlignTop, t.label);
  }

  // One step line per application: its peak over each step it saw, broken where it saw nothing.
  for (size_t n = 0; n < names.size(); ++n) {
    const QColor color = ChartColor(n);
    QPainterPath path;
    bool open = false;
    int lastY = 0;
    for (const HistoryStep& s : r.Steps) {
      if (s.Application != names[n]) continue;
      if (s.SeenMs <= 0) {
        open = false;
        continue;
      }
      int x0 = xAt(r.Boundaries[static_cast<size_t>(s.Step)]);
      int x1 = xAt(r.Boundaries[static_cast<size_t>(s.Step) + 1]);
      int y = yAt(s.Peak);
      if (!open) {
        path.moveTo(x0, y);
      } else if (y != lastY) {
        path.lineTo(x0, y);
      }
      path.lineTo(x1, y);
      open = true;
      lastY = y;
    }
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    if (std::optional<int32_t> cap = CapOf(r, names[n])) {
      int y = yAt(*cap);
      p.setPen(QPen(color, 1, Qt::DashLine));
      p.drawLine(plot.left(), y, plot.right(), y);
      p.setFont(ChartFont(11));
      p.drawText(QRect(plot.right() + 4, y - 8, kMarginRight - 4, 16), Qt::AlignLeft | Qt::AlignVCenter,
                 QStringLiteral("cap %1").arg(*cap));
    }
  }

  // Legend under the axis.
  const int legendTop = plot.bottom() + kAxisHeight;
  p.setFont(ChartFont(12));
  const std::vector<std::string> legend = LegendNames(r);
  std::vector<QRect> items = LegendItems(legend, size.width());
  for (size_t n = 0; n < legend.size(); ++n) {
    QRect item = items[n].translated(0, legendTop);
    QRect box(item.left(), item.center().y() - 5, 12, 10);
    if (n < names.size()) {
      p.fillRect(box, ChartColor(n));
    } else {
      p.fillRect(box, kUnseen);
      p.setPen(kGrid);
      p.drawRect(box);
    }
    p.setPen(kText);
    p.drawText(QRect(item.left() + 18, item.top(), item.width() - 18, item.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(legend[n]));
  }
  if (names.empty()) {
    p.setPen(kText);
    p.drawText(plot, Qt::AlignCenter, QStringLiteral("No application was in use."));
  }
}

QImage RenderChart(const ReportView& view, QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  DrawChart(painter, view, size);
  painter.end();
  return image;
}

void EnsureGuiApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "vendrakectl";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);  // lives until the program ends
}

std::string WriteChart(const ReportView& view, const std::string& path, QSize size) {
  EnsureGuiApplication();
  const QString file = QString::fromLocal8Bit(path.c_str());
  if (file.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
    QSvgGenerator svg;
    svg.setFileName(file);
    svg.setSize(size);
    // At the resolution browsers assume, the picture shows at its size in pixels.
    svg.setResolution(96);
    svg.setViewBox(QRect(QPoint(0, 0), size));
    svg.setTitle(QStringLiteral("Vendrake report"));
    QPainter painter;
    if (!painter.begin(&svg)) return "cannot write " + path;
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    DrawChart(painter, view, size);
    painter.end();
    if (!QFile::exists(file) || QFile(file).size() == 0) return "cannot write " + path;
    return {};
  }
  if (!RenderChart(view, size).save(file, "PNG")) return "cannot write " + path;
  return {};
}

}  // namespace vendrake::ctl
