// How the status window behaves: title, refresh rule, activation, resize, close, showing.
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <string>

#include "support/config.h"
#include "window/status_window.h"
#include "window_fixture.h"

namespace vendrake::testing {
namespace {

const std::string kTitlePrefix = "Application Checker " + VersionString() + "  /  ";

// Sends the activation synchronously and not as spontaneous, so the window has handled it, and any
// refresh it causes has run, before this returns.
void Activate(QWidget& window) {
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&window, &activate);
}

// A close request from the user (the close button or the system menu), as the window system
// delivers it.
bool UserCloses(QWidget& window) {
  // A close event starts out accepted, so a false result means the window ignored it.
  QCloseEvent close;
  // Marks the event as coming from the window system, the case the window handles differently from
  // a close() the program calls.
  QSpontaneKeyEvent::setSpontaneous(&close);
  QApplication::instance()->notify(&window, &close);
  return close.isAccepted();
}

// SetUp already built the window through MakeStatusWindow, but no Start has run, so no refresh has
// put a time into the title yet.
TEST_F(WindowTest, BeforeTheFirstRefreshTheTitleShowsTheVersionAlone) {
  EXPECT_EQ(Window().windowTitle().toStdString(), "Application Checker " + VersionString());
}

TEST_F(WindowTest, EmptyCensusEmptiesInfoAndTheTitleStillShowsVersionAndTime) {
  // The census is filed directly into apps_, and ShowInfoNow rebuilds at once without waiting for
  // a queued refresh.
  Start(1);
  File("Calc", "10.0.0.9", 1);
  Window().ShowInfoNow();
  ASSERT_FALSE(Window().InfoText().empty());

  apps_.Reset();
  Window().ShowInfoNow();
  EXPECT_EQ(Window().InfoText(), "");
  EXPECT_EQ(Window().Info()->toPlainText(), "");
  const std::string title = Window().windowTitle().toStdString();
  ASSERT_EQ(title.rfind(kTitlePrefix, 0), 0u) << title;
  // The title must run on past the prefix, which is where the time of day goes.
  EXPECT_GT(title.size(), kTitlePrefix.size()) << "no time of day in " << title;
}

TEST_F(WindowTest, InitializeShowsTheWindowOnlyWhenTheConfigurationAsksForIt) {
  struct Case {
    int display;  // -1: the value is absent
    bool shown;
  };
  // 1 and 2 show the window; 0 and an absent value leave it hidden. Terminate ends each case
  // before the next Start writes a new registry.
  for (Case c : {Case{1, true}, Case{0, false}, Case{-1, false}, Case{2, true}}) {
    Start(c.display);
    EXPECT_EQ(Window().isVisible(), c.shown) << "DISPLAY_LICENSEMONITOR=" << c.display;
    EXPECT_EQ(Window().IsVisibleAndNotMinimised(), c.shown);
    manager_->Terminate();
  }
}

TEST_F(WindowTest, CensusUpdatesRefreshTheListingOnlyWhileTheWindowIsVisible) {
  Start(0);
  // While hidden, an update queues no refresh, and processing events afterwards still builds
  // nothing.
  manager_->RefreshAppInfo("Calc", 0, 1);
  EXPECT_FALSE(Window().RefreshPending());
  QCoreApplication::processEvents();
  EXPECT_EQ(Window().InfoText(), "");
  EXPECT_EQ(Window().RebuildCount(), 0);

  Window().SetShown(true);
  manager_->RefreshAppInfo("Calc", 0, 2);
  EXPECT_TRUE(Window().RefreshPending());
  ASSERT_TRUE(Window().RunPendingRefresh());
  EXPECT_EQ(Window().InfoText(), "+ Calc:   Running=2\r\n  - 10.0.0.5:   Running=2\r\n");
}

TEST_F(WindowTest, UpdatesInOneTurnOfTheEventLoopCoalesceIntoOneRebuild) {
  Start(1);
  const int before = Window().RebuildCount();
  // All twenty datagrams arrive before the event loop turns, so the one rebuild shows only the
  // last count, 20.
  for (int i = 1; i <= 20; ++i) lan_.DeliverNow("10.0.0.7", "APP_INF#Calc|0|" + std::to_string(i));
  ASSERT_TRUE(Window().RunPendingRefresh());
  EXPECT_EQ(Window().RebuildCount(), before + 1);
  EXPECT_EQ(Window().InfoText(), "+ Calc:   Running=20\r\n  - 10.0.0.7:   Running=20\r\n");
}

TEST_F(WindowTest, FiveThousandApplicationsAreListedOnlyWhileSomeoneCanSeeThem) {
  Start(0);
  for (int i = 0; i < 5000; ++i) lan_.DeliverNow("10.0.0.7", "APP_INF#App" + std::to_string(i) + "|0|1");
  QCoreApplication::processEvents();
  EXPECT_EQ(Window().RebuildCount(), 0);
  EXPECT_EQ(Window().InfoText(), "");

  Window().SetShown(true);
  QCoreApplication::processEvents();
  const int before = Window().RebuildCount();
  for (int i = 0; i < 5000; ++i) lan_.DeliverNow("10.0.0.7", "APP_INF#App" + std::to_string(i) + "|0|2");
  ASSERT_TRUE(Window().RunPendingRefresh());
  EXPECT_EQ(Window().RebuildCount(), before + 1);
  // Each application gives a name line and a machine line, 5000 × 2 = 10000 blocks, and the final
  // "\r\n" leaves one empty block after them.
  EXPECT_EQ(Window().Info()->document()->blockCount(), 10001);  // two lines an application, one empty
  // 48 characters are the first two lines: 21 for "+ App0:   Running=2\r\n" and 27 for the machine
  // line.
  EXPECT_EQ(Window().InfoText().substr(0, 48), "+ App0:   Running=2\r\n  - 10.0.0.7:   Running=2\r\n");
}

TEST_F(WindowTest, WhileMinimisedUpdatesLeaveTheListingUntilTheWindowIsActiveInNormalState) {
  Start(1);
  manager_->RefreshAppInfo("Calc", 0, 1);
  Window().RunPendingRefresh();
  const std::string before = Window().InfoText();

  Window().showMinimized();
  manager_->RefreshAppInfo("Calc", 0, 3);
  EXPECT_FALSE(Window().IsVisibleAndNotMinimised());
  // A minimised window does not count as visible, so the update queues nothing.
  EXPECT_FALSE(Window().RefreshPending());
  Activate(Window());  // a minimised window stays minimised and refreshes nothing
  EXPECT_TRUE(Window().isMinimized());
  EXPECT_EQ(Window().InfoText(), before);

  Window().showNormal();
  Activate(Window());
  // Activation in normal state rebuilds at once; no RunPendingRefresh is needed.
  EXPECT_EQ(Window().InfoText(), "+ Calc:   Running=3\r\n  - 10.0.0.5:   Running=3\r\n");
}

TEST_F(WindowTest, ARefreshStillWaitingWhenTheWindowIsHiddenIsDropped) {
  Start(1);
  const int before = Window().RebuildCount();
  // The refresh is queued while the window is shown; hiding it before the queue runs drops it.
  manager_->RefreshAppInfo("Calc", 0, 1);
  Window().SetShown(false);
  Window().RunPendingRefresh();
  EXPECT_EQ(Window().RebuildCount(), before);
}

TEST_F(WindowTest, ActivatingAHiddenWindowSetsItMinimisedAndRefreshesNothing) {
  Start(0);
  File("Calc", "10.0.0.9", 1);
  Activate(Window());
  EXPECT_TRUE(Window().windowState() & Qt::WindowMinimized);
  EXPECT_EQ(Window().InfoText(), "");
}

TEST_F(WindowTest, AVisibleWindowDrawsTheCountersCaptionsInItsNextFrame) {
  Start(1);
  Window().RunPendingRefresh();
  // The peer's request followed by its answer changes the counters, and it is their captions that
  // the next frame redraws.
  lan_.DeliverNow("10.0.0.7", "APP_REQ#");
  lan_.DeliverNow("10.0.0.7", "APP_INF#Calc|0|2");
  EXPECT_TRUE(Window().RefreshPending());
  Window().RunPendingRefresh();
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(Window().FigureText(i), FigureTexts(manager_->Counters())[i]) << "figure " << i;
  // Figure 6 must read 1 after this one exchange, whatever FigureTexts returns.
  EXPECT_EQ(Window().FigureText(6), "1");
}

TEST_F(WindowTest, TheUsersCloseHidesTheWindowAndTheServiceGoesOn) {
  Start(1);
  // The user's close is ignored: the window hides, and the manager keeps running.
  EXPECT_FALSE(UserCloses(Window()));
  EXPECT_FALSE(Window().isVisible());
  EXPECT_TRUE(manager_->IsRunning());

  // The counters go on counting while nobody sees them.
  lan_.DeliverNow("10.0.0.7", "APP_REQ#");
  // Unlike the listing, the counter captions keep updating while the window is hidden.
  EXPECT_EQ(Window().FigureText(4), "1");
  EXPECT_EQ(Window().FigureText(4), FigureTexts(manager_->Counters())[4]);
  EXPECT_FALSE(Window().isVisible());
}

TEST_F(WindowTest, ACloseTheProgramOrdersGoesAhead) {
  Start(1);
  EXPECT_TRUE(Window().close());
  EXPECT_FALSE(Window().isVisible());
}

TEST_F(WindowTest, ClosingTheWindowNeverQuitsTheApplication) {
  // Closing the last window would otherwise end the application's event loop.
  EXPECT_FALSE(Window().testAttribute(Qt::WA_QuitOnClose));
}

TEST_F(WindowTest, InfoFillsTheClientAreaUpToTheMarginsAndNeverShrinksToNothing) {
  StatusWindow& w = Window();
  w.SetShown(true);  // a hidden window takes its size changes when it is shown
  // Client area in twips, and what Info's size is then in twips (-1: stays as it was).
  struct Case {
    int clientWidth, clientHeight;
    int infoWidth, infoHeight;
  };
  // Info is the client size minus 50 twips wide and 830 high (780 above it, 50 below). For
  // example, 1000 × 1000 gives 950 × 170, while 820 high would give −10, so the old height stays.
  const Case cases[] = {
      {4680, 2205, 4630, 1375},  // the design size
      {9000, 6000, 8950, 5170},  // larger
      {4680, 820, 4630, -1},     // no more than the counters' rows and the margin
      {4680, 500, 4630, -1},     // smaller still
      {45, 2205, -1, 1375},      // no more than the margin
      {20, 300, -1, -1},         // both too small
      {1000, 1000, 950, 170},    // small but room for both
  };
  for (const Case& c : cases) {
    // Every case starts from the design size, so the previous size it falls back on is the
    // design-size Info.
    w.resize(w.TwipsToPixelsX(4680), w.TwipsToPixelsY(2205));
    const QSize previous = w.InfoGeometry().size();
    w.resize(w.TwipsToPixelsX(c.clientWidth), w.TwipsToPixelsY(c.clientHeight));
    const QRect info = w.InfoGeometry();
    SCOPED_TRACE(::testing::Message() << "client " << c.clientWidth << "x" << c.clientHeight << " twips");
    // Info always starts at the left edge, 780 twips down, below the counters' rows.
    EXPECT_EQ(info.topLeft(), QPoint(0, w.TwipsToPixelsY(780)));
    // Within a pixel: the client area and Info are both rounded to whole pixels.
    if (c.infoWidth < 0)
      EXPECT_EQ(info.width(), previous.width());
    else
      EXPECT_NEAR(w.PixelsToTwipsX(info.width()), c.infoWidth, w.PixelsToTwipsX(1));
    if (c.infoHeight < 0)
      EXPECT_EQ(info.height(), previous.height());
    else
      EXPECT_NEAR(w.PixelsToTwipsY(info.height()), c.infoHeight, w.PixelsToTwipsY(1));
    // Even for the smallest client area, Info keeps a positive size.
    EXPECT_GT(info.width(), 0);
    EXPECT_GT(info.height(), 0);
  }
}

}  // namespace
}  // namespace vendrake::testing
