// The network manager's status window: six message counters and the request countdown, each with
// its caption, and a listing of the census, titled with the version and the time of the last
// refresh. The window keeps no state of its own beyond what it shows; the manager owns the counters
// and the census and tells the window when either changed.
#pragma once

#include <QBasicTimer>
#include <QImage>
#include <QRect>
#include <QWidget>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/network_counters.h"
#include "netmgr/status_view.h"

class QLabel;
class QPlainTextEdit;

namespace vendrake {

class RunningApps;
class NetworkManager;

// The listing of the census: for every application "+ " Name ":   Running=" NetCount, then for
// every machine of it "  - " IPAddress ":   Running=" AppCount, each line ended by CR LF. Names
// and addresses go in byte for byte.
std::string InfoListing(const RunningApps& apps);

// The seven figures as the window shows them, by place: the upper row (APP_REQ sent, requests
// answered, APP_INF sent, the countdown), then the lower row (APP_REQ, APP_RES and APP_INF heard).
inline constexpr int kFigureCount = 7;
std::array<std::string, kFigureCount> FigureTexts(const NetworkCounters& counters);

// Bytes as the window shows them: every valid UTF-8 sequence as the character it encodes, and every
// other byte (a peer's 8-bit name) as the Latin-1 character of its value, so that no byte is lost.
QString Utf8OrLatin1(std::string_view bytes);

// Design geometry in twips (1/1440 inch).
namespace twips {
inline constexpr int kPerInch = 1440;
inline constexpr int kClientWidth = 4680;
inline constexpr int kClientHeight = 2205;
inline constexpr int kLabelWidth = 495;
inline constexpr int kLabelHeight = 255;
inline constexpr int kInfoLeft = 0;
inline constexpr int kInfoTop = 780;
inline constexpr int kInfoWidth = 4635;
inline constexpr int kInfoHeight = 1395;
// What Info leaves free on the right and at the bottom of the client area.
inline constexpr int kInfoMargin = 50;
}  // namespace twips

class StatusWindow : public QWidget, public StatusView {
  Q_OBJECT

 public:
  explicit StatusWindow(NetworkManager& manager, QWidget* parent = nullptr);
  ~StatusWindow() override;

  // StatusView.
  //
  // What the window shows follows the manager within a frame: while someone can see the window,
  // counter captions and census updates are gathered and drawn together on the event loop's next
  // turn, but no sooner than kFrameGap after the last frame, and, when the frame was expensive (a
  // listing of thousands of applications), no sooner than kIdleShare times its cost after it. So
  // a flood of datagrams keeps flowing while the window is watched. While nobody can see the
  // window, captions are set at once (nothing is drawn) and the listing is left as it is.
  void ShowCounters(const NetworkCounters& counters) override;
  void SetShown(bool shown) override;
  bool IsVisibleAndNotMinimised() const override;
  // A census update: the listing and the title are rebuilt in the next frame, several updates
  // coalescing into one rebuild; a window hidden or minimised by then is not rebuilt.
  void ShowInfo() override;

  // Rebuilds the listing and the title at once.
  void ShowInfoNow();
  // Becoming the active window: a minimised or hidden window stays minimised and shows what it
  // showed; a window in normal state refreshes.
  void OnActivated();
  bool RefreshPending() const { return frame_.isActive(); }
  // Draws a waiting frame now (as its timer would); false when none was waiting.
  bool RunPendingRefresh();
  // How many times the listing has been rebuilt since the window was made.
  int RebuildCount() const { return rebuildCount_; }

  static constexpr std::chrono::milliseconds kFrameGap{40};  // 25 frames a second at most
  static constexpr int kIdleShare = 9;                       // a frame takes a tenth of the loop at most

  // What the window shows, for the daemon's diagnostics and for tests.
  const std::string& InfoText() const { return infoText_; }  // the listing's bytes, CR LF included
  QString InfoDisplayText() const;                           // Info's document, lines joined by "\n"
  QPlainTextEdit* Info() const { return info_; }
  // The caption beside a figure ("REQ=", ...) and the figure itself, by the places of the design:
  // captions 0 to 3 and 6, 5, 4 from left to right in the lower row; figures as FigureTexts.
  QString CaptionText(int index) const;
  std::string FigureText(int index) const;
  QRect CaptionGeometry(int index) const;
  QRect FigureGeometry(int index) const;
  QRect InfoGeometry() const;
  // The client area painted into an image, at the given device pixel ratio.
  QImage Render(qreal devicePixelRatio = 1.0);

  // Twips to pixels at the screen's logical DPI, horizontally and vertically.
  int TwipsToPixelsX(double tw) const;
  int TwipsToPixelsY(double tw) const;
  double PixelsToTwipsX(int px) const;
  double PixelsToTwipsY(int px) const;

 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private:
  void ApplyResizeRule();
  void RequestFrame();
  void RunFrame();
  QRect DesignRect(int left, int top, int width, int height) const;

  NetworkManager& manager_;
  std::array<QLabel*, kFigureCount> captionLabels_{};
  std::array<QLabel*, kFigureCount> figureLabels_{};
  QPlainTextEdit* info_ = nullptr;
  std::string infoText_;
  int rebuildCount_ = 0;

  // The next frame: what it has to draw, and when the last one ended and what it cost.
  QBasicTimer frame_;
  std::array<std::string, kFigureCount> figures_;
  bool figuresDue_ = false;
  bool listingDue_ = false;
  std::chrono::steady_clock::duration lastFrameCost_{};
  std::chrono::steady_clock::time_point lastFrameEnd_{};
};

// The factory the daemon hands to the network manager.
std::unique_ptr<StatusView> MakeStatusWindow(NetworkManager& manager);

}  // namespace vendrake
