// Renders the status window with the sample census, offscreen, into a PNG for the documentation:
//   status_window_screenshot OUT.png
// The offscreen platform draws no window frame, so a plain caption bar with the window's title is
// put above the client area.
#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

#include "census/running_apps.h"
#include "join_now.h"
#include "netmgr/network_manager.h"
#include "sample_session.h"
#include "window/status_window.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VENDRAKE_SECOND_MS", "1", 1);
  setenv("VENDRAKE_REGISTRY", "/nonexistent/vendrake.reg", 1);
  QApplication app(argc, argv);

  using namespace vendrake;
  RunningApps apps;
  test_lan::FakeLan lan;
  NetworkManager manager([&]() -> RunningApps& { return apps; }, nullptr, testing::ThisMachine(lan),
                         MakeStatusWindow);
  JoinNow(manager);
  // A few of the manager's (1 ms) seconds go by, so that its own request is not taken for one sent
  // together with the peer's that the session delivers next.
  QElapsedTimer passed;
  passed.start();
  while (passed.elapsed() < 5) QCoreApplication::processEvents();
  auto& window = dynamic_cast<StatusWindow&>(*manager.View());
  window.SetShown(true);
  testing::RunSampleSession(manager, lan);
  window.RunPendingRefresh();  // the frame that draws the session's counters and listing
  window.ShowInfoNow();

  constexpr qreal kScale = 2.0;
  const QImage client = window.Render(kScale);
  const int caption = 22;
  QImage shot(QSize(window.width(), window.height() + caption) * kScale, QImage::Format_ARGB32_Premultiplied);
  shot.setDevicePixelRatio(kScale);
  shot.fill(QColor(0x3c, 0x3f, 0x45));
  QPainter painter(&shot);
  QFont font = painter.font();
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRect(8, 0, window.width() - 16, caption), Qt::AlignVCenter | Qt::AlignLeft,
                   window.windowTitle());
  painter.drawImage(QPoint(0, caption), client);
  painter.end();

  manager.Terminate();
  if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
