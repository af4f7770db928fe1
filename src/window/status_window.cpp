#include "window/status_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

#include "census/running_apps.h"
#include "netmgr/network_manager.h"
#include "support/config.h"
#include "support/error_track.h"
#include "support/trace.h"

namespace vendrake {

namespace {

// The design places of the captions and the figures, by index: left and top in twips, and the
// caption's text. The lower row runs REQ, RES, INF from left to right with caption indexes 6, 5, 4.
struct LabelPlace {
  int left;
  int top;
  const char* caption;
};
constexpr std::array<LabelPlace, 7> kCaptionPlaces{{
    {60, 120, "REQ="},
    {1200, 120, "RES="},
    {2340, 120, "INF="},
    {3480, 120, "TIM="},
    {2340, 420, "INF="},
    {1200, 420, "RES="},
    {60, 420, "REQ="},
}};
constexpr std::array<LabelPlace, 7> kFigurePlaces{{
    {600, 120, nullptr},
    {1740, 120, nullptr},
    {2880, 120, nullptr},
    {4020, 120, nullptr},
    {600, 420, nullptr},
    {1740, 420, nullptr},
    {2880, 420, nullptr},
}};

constexpr char kTitleTemplate[] = "Application Checker {0}  /  {1}";
// Before the first refresh there is no time of a refresh to show.
constexpr char kFirstTitleTemplate[] = "Application Checker {0}";

// The current local time of day in the locale's time format (LC_TIME).
std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%X", &local);
  return std::string(buffer, n);
}

QString Latin1(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The length of the UTF-8 sequence that a lead byte opens (1 for a byte that opens none).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

void AppendLine(std::string& text, const char* lead, const std::string& name, int32_t count) {
  text += lead;
  text += name;
  text += ":   Running=";
  text += std::to_string(count);
  text += "\r\n";
}

}  // namespace

QString Utf8OrLatin1(std::string_view bytes) {
  const QByteArrayView whole(bytes.data(), static_cast<qsizetype>(bytes.size()));
  // Names given by clients are UTF-8, and so is nearly every listing: it is decoded in one go.
  if (whole.isValidUtf8()) return QString::fromUtf8(whole);
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const size_t length = SequenceLength(lead);
    // Qt's validator rejects overlong forms, surrogates and code points beyond U+10FFFF.
    if (length > 1 && i + length <= bytes.size() &&
        QByteArrayView(bytes.data() + i, static_cast<qsizetype>(length)).isValidUtf8()) {
      text += QString::fromUtf8(bytes.data() + i, static_cast<qsizetype>(length));
      i += length;
    } else {
      text += QChar(lead);
      ++i;
    }
  }
  return text;
}

std::array<std::string, kFigureCount> FigureTexts(const NetworkCounters& counters) {
  return {std::to_string(counters.requestsSent),     std::to_string(counters.requestsAnswered),
          std::to_string(counters.changesSent),      std::to_string(counters.countdownShown),
          std::to_string(counters.requestsReceived), std::to_string(counters.answersReceived),
          std::to_string(counters.changesReceived)};
}

std::string InfoListing(const RunningApps& apps) {
  std::string text;
  for (const RunningApp& app : apps) {
    AppendLine(text, "+ ", app.name, app.NetCount());
    for (const Machine& machine : app.Machines())
      AppendLine(text, "  - ", machine.ipAddress, machine.appCount);
  }
  return text;
}

StatusWindow::StatusWindow(NetworkManager& manager, QWidget* parent)
    : QWidget(parent, Qt::Window), manager_(manager) {
  // Closing the window never ends the service: the form lives as long as the network manager.
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QString::fromLatin1(FormatText(kFirstTitleTemplate, VersionString())));

  figures_ = FigureTexts(manager_.Counters());
  for (int i = 0; i < kFigureCount; ++i) {
    // The object names are the design's control names, as accessibility tools show them.
    captionLabels_[i] = new QLabel(QString::fromLatin1(kCaptionPlaces[i].caption), this);
    captionLabels_[i]->setObjectName(QStringLiteral("Label1_%1").arg(i));
    captionLabels_[i]->setGeometry(
        DesignRect(kCaptionPlaces[i].left, kCaptionPlaces[i].top, twips::kLabelWidth, twips::kLabelHeight));
    figureLabels_[i] = new QLabel(Latin1(figures_[i]), this);
    figureLabels_[i]->setObjectName(QStringLiteral("Counter_%1").arg(i));
    figureLabels_[i]->setGeometry(
        DesignRect(kFigurePlaces[i].left, kFigurePlaces[i].top, twips::kLabelWidth, twips::kLabelHeight));
  }

  info_ = new QPlainTextEdit(this);
  info_->setObjectName(QStringLiteral("Info"));
  info_->setReadOnly(true);
  info_->setUndoRedoEnabled(false);
  info_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  info_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  info_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  info_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  info_->setGeometry(DesignRect(twips::kInfoLeft, twips::kInfoTop, twips::kInfoWidth, twips::kInfoHeight));

  resize(TwipsToPixelsX(twips::kClientWidth), TwipsToPixelsY(twips::kClientHeight));
  ApplyResizeRule();
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::ShowCounters(const NetworkCounters& counters) {
  const std::array<std::string, kFigureCount> figures = FigureTexts(counters);
  if (figures == figures_) return;
  const bool seen = IsVisibleAndNotMinimised();
  for (int i = 0; i < kFigureCount; ++i) {
    if (figures[i] == figures_[i]) continue;
    figures_[i] = figures[i];
    if (!seen) figureLabels_[i]->setText(Latin1(figures_[i]));
  }
  if (seen) {
    figuresDue_ = true;
    RequestFrame();
  }
}

void StatusWindow::SetShown(bool shown) {
  if (shown)
    show();
  else
    hide();
}

bool StatusWindow::IsVisibleAndNotMinimised() const { return isVisible() && !isMinimized(); }

void StatusWindow::ShowInfo() {
  listingDue_ = true;
  RequestFrame();
}

void StatusWindow::RequestFrame() {
  if (frame_.isActive()) return;  // the frame already waiting draws this change too
  const auto now = std::chrono::steady_clock::now();
  const auto due =
      lastFrameEnd_ + std::max<std::chrono::steady_clock::duration>(kFrameGap, kIdleShare * lastFrameCost_);
  const auto delay = due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now)
                               : std::chrono::milliseconds(0);
  frame_.start(static_cast<int>(delay.count()), Qt::PreciseTimer, this);
}

void StatusWindow::RunFrame() {
  frame_.stop();
  const auto start = std::chrono::steady_clock::now();
  if (figuresDue_) {
    figuresDue_ = false;
    for (int i = 0; i < kFigureCount; ++i) figureLabels_[i]->setText(Latin1(figures_[i]));
  }
  if (listingDue_) {
    listingDue_ = false;
    // Hidden or minimised meanwhile: the listing waits for the next activation.
    if (IsVisibleAndNotMinimised()) ShowInfoNow();
  }
  lastFrameEnd_ = std::chrono::steady_clock::now();
  lastFrameCost_ = lastFrameEnd_ - start;
}

void StatusWindow::ShowInfoNow() {
  infoText_ = InfoListing(manager_.Census());
  // Keep the reader's place in a long listing across refreshes.
  QScrollBar* bar = info_->verticalScrollBar();
  const int place = bar->value();
  info_->setPlainText(Utf8OrLatin1(infoText_));
  bar->setValue(place);

  setWindowTitle(QString::fromLocal8Bit(FormatText(kTitleTemplate, VersionString(), LocalTimeText())));
  listingDue_ = false;
  ++rebuildCount_;
}

void StatusWindow::OnActivated() {
  if (isMinimized() || !isVisible()) {
    setWindowState(windowState() | Qt::WindowMinimized);
    return;
  }
  ShowInfoNow();
}

QString StatusWindow::InfoDisplayText() const {
  QString raw = info_->document()->toRawText();
  raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return raw;
}

QString StatusWindow::CaptionText(int index) const { return captionLabels_.at(index)->text(); }

std::string StatusWindow::FigureText(int index) const {
  return figureLabels_.at(index)->text().toLatin1().toStdString();
}

QRect StatusWindow::CaptionGeometry(int index) const { return captionLabels_.at(index)->geometry(); }
QRect StatusWindow::FigureGeometry(int index) const { return figureLabels_.at(index)->geometry(); }
QRect StatusWindow::InfoGeometry() const { return info_->geometry(); }

QImage StatusWindow::Render(qreal devicePixelRatio) {
  QImage image(size() * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(palette().color(QPalette::Window));
  render(&image);
  return image;
}

int StatusWindow::TwipsToPixelsX(double tw) const {
  return static_cast<int>(std::lround(tw * logicalDpiX() / twips::kPerInch));
}
int StatusWindow::TwipsToPixelsY(double tw) const {
  return static_cast<int>(std::lround(tw * logicalDpiY() / twips::kPerInch));
}
double StatusWindow::PixelsToTwipsX(int px) const { return double(px) * twips::kPerInch / logicalDpiX(); }
double StatusWindow::PixelsToTwipsY(int px) const { return double(px) * twips::kPerInch / logicalDpiY(); }

QRect StatusWindow::DesignRect(int left, int top, int width, int height) const {
  return QRect(TwipsToPixelsX(left), TwipsToPixelsY(top), TwipsToPixelsX(width), TwipsToPixelsY(height));
}

bool StatusWindow::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) {
    try {
      OnActivated();
    } catch (const std::exception& error) {
      TraceWrite(level::kError, std::string("ShowInfo: ") + error.what());
    }
  }
  return QWidget::event(e);
}

void StatusWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ApplyResizeRule();
}

// Info fills the client area below the counters, up to the margin on the right and at the bottom.
// A client area too small for that leaves Info's size as it was, so Info never gets a height or a
// width of zero or less.
void StatusWindow::ApplyResizeRule() {
  QSize size = info_->size();
  const long h = std::lround(PixelsToTwipsY(height()) - twips::kInfoTop - twips::kInfoMargin);
  if (h > 0 && TwipsToPixelsY(h) > 0) size.setHeight(TwipsToPixelsY(h));
  const long w = std::lround(PixelsToTwipsX(width()) - twips::kInfoLeft - twips::kInfoMargin);
  if (w > 0 && TwipsToPixelsX(w) > 0) size.setWidth(TwipsToPixelsX(w));
  info_->resize(size);
}

// The user's close hides the window and cancels the close; the form, its sockets and its timer
// stay. A close the program orders (the application quitting) or that comes with the end of the
// session goes ahead. Unloading the form destroys the window without a close request.
void StatusWindow::closeEvent(QCloseEvent* e) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (e->spontaneous() && !(app && app->isSavingSession())) {
    e->ignore();
    hide();
    return;
  }
  e->accept();
}

void StatusWindow::timerEvent(QTimerEvent* e) {
  if (e->timerId() != frame_.timerId()) {
    QWidget::timerEvent(e);
    return;
  }
  try {
    RunFrame();
  } catch (const std::exception& error) {
    TraceWrite(level::kError, std::string("ShowInfo: ") + error.what());
  }
}

bool StatusWindow::RunPendingRefresh() {
  if (!frame_.isActive()) return false;
  RunFrame();
  return true;
}

std::unique_ptr<StatusView> MakeStatusWindow(NetworkManager& manager) {
  return std::make_unique<StatusWindow>(manager);
}

}  // namespace vendrake
