// The network manager's status window: seven message counters with their captions, the request
// countdown and a listing of the census, titled with the version and the time of the last refresh.
// The window keeps no state of its own beyond what it shows; the manager owns the counters and
// the census and tells the window when either changed.
#pragma once

#include <QBasicTimer>
#include <QImage>
#include <QRect>
#include <QWidget>
#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "census/form_view.h"

class QLabel;
class QPlainTextEdit;

namespace vendrake {

class RunningApps;
class TCPManager;

// The listing of the census: for every application "+ " Name ":   Running=" NetCount, then for
// every machine of it "  - " IPAddress ":   Running=" AppCount, each line ended by CR LF. Names
// and addresses go in byte for byte.
std::string InfoListing(const RunningApps& apps);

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

class StatusWindow : public QWidget, public FormView {
  Q_OBJECT

 public:
  explicit StatusWindow(TCPManager& manager, QWidget* parent = nullptr);
  ~StatusWindow() override;

  // FormView.
  void SetCounterCaption(int index, const std::string& caption) override;
  void SetShown(bool shown) override;
  bool IsVisibleAndNotMinimised() const override;
  // A census update: the listing and the title are rebuilt from the census on the event loop's
  // next turn, several updates coalescing into one rebuild. When rebuilding is expensive (a census
  // of thousands of applications under a flood of datagrams) the next rebuild waits until the loop
  // has spent kIdleShare times as long on other work, so datagrams keep flowing while someone
  // watches. A window that is hidden or minimised by then is not rebuilt.
  void ShowInfo() override;

  // Rebuilds the listing and the title at once.
  void ShowInfoNow();
  // Becoming the active window: a minimised or hidden window stays minimised and shows what it
  // showed; a window in normal state refreshes.
  void OnActivated();
  bool RefreshPending() const { return refresh_.isActive(); }
  // Runs a waiting refresh now (as its timer would); false when none was waiting.
  bool RunPendingRefresh();
  // How many times the listing has been rebuilt since the window was made.
  int RebuildCount() const { return rebuildCount_; }

  // What the window shows, for the daemon's diagnostics and for tests.
  const std::string& InfoText() const { return infoText_; }  // the listing's bytes, CR LF included
  QString InfoDisplayText() const;                           // Info's document, lines joined by "\n"
  QPlainTextEdit* Info() const { return info_; }
  QString LabelCaption(int index) const;        // Label1(index)
  std::string CounterCaption(int index) const;  // Counter(index)
  QRect LabelGeometry(int index) const;
  QRect CounterGeometry(int index) const;
  QRect InfoGeometry() const;
  // The client area painted into an image, at the given device pixel ratio.
  QImage Render(qreal devicePixelRatio = 1.0);

  // Twips to pixels at the screen's logical DPI, horizontally and vertically.
  int TwipsToPixelsX(double tw) const;
  int TwipsToPixelsY(double tw) const;
  double PixelsToTwipsX(int px) const;
  double PixelsToTwipsY(int px) const;

  // How much longer than a rebuild the loop runs other work before the next rebuild.
  static constexpr int kIdleShare = 9;

 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private:
  void ApplyResizeRule();
  void RefreshIfSeen();
  QRect DesignRect(int left, int top, int width, int height) const;

  TCPManager& manager_;
  std::array<QLabel*, 7> label1_{};
  std::array<QLabel*, 7> counter_{};
  QPlainTextEdit* info_ = nullptr;
  std::string infoText_;
  int rebuildCount_ = 0;

  QBasicTimer refresh_;
  std::chrono::steady_clock::duration lastRebuild_{};
  std::chrono::steady_clock::time_point lastRebuildEnd_{};
};

// The factory the daemon hands to the network manager.
std::unique_ptr<FormView> MakeStatusWindow(TCPManager& manager);

}  // namespace vendrake
