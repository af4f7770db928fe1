// The window at work, rendered offscreen: listing, counters and layout, saved as a PNG.
#include <gtest/gtest.h>

#include <QImage>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <string>

#include "sample_session.h"
#include "window/status_window.h"
#include "window_fixture.h"

namespace vendrake::testing {
namespace {

class RenderTest : public WindowTest {
 protected:
  // The pending refresh is run after the session so every test sees the listing and counters the
  // session produced.
  void SetUp() override {
    WindowTest::SetUp();
    Start(1);
    RunSampleSession(*manager_, lan_);
    Window().RunPendingRefresh();
  }
};

TEST_F(RenderTest, ListsThreeApplicationsOnTwoMachines) { EXPECT_EQ(Window().InfoText(), kSampleListing); }

// Comparing with both the fixed sample and FigureTexts of the live counters separates a formatting
// mismatch from a counting one.
TEST_F(RenderTest, CountersShowTheManagersCaptions) {
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Window().FigureText(i), kSampleCounters[i]) << "figure " << i;
    EXPECT_EQ(Window().FigureText(i), FigureTexts(manager_->Counters())[i]) << "figure " << i;
  }
}

// Positions are in twips; the second row pairs captions 6, 5, 4 with figures 4, 5, 6, so indices
// do not follow the screen order.
TEST_F(RenderTest, LabelsAndInfoSitWhereTheyWereDesigned) {
  struct Place {
    bool figure;  // a figure, else a caption
    int index;
    int left, top;
    const char* caption;
  };
  const Place places[] = {
      {false, 0, 60, 120, "REQ="},   {true, 0, 600, 120, nullptr},  {false, 1, 1200, 120, "RES="},
      {true, 1, 1740, 120, nullptr}, {false, 2, 2340, 120, "INF="}, {true, 2, 2880, 120, nullptr},
      {false, 3, 3480, 120, "TIM="}, {true, 3, 4020, 120, nullptr}, {false, 6, 60, 420, "REQ="},
      {true, 4, 600, 420, nullptr},  {false, 5, 1200, 420, "RES="}, {true, 5, 1740, 420, nullptr},
      {false, 4, 2340, 420, "INF="}, {true, 6, 2880, 420, nullptr},
  };
  StatusWindow& w = Window();
  for (const Place& p : places) {
    SCOPED_TRACE(::testing::Message() << (p.figure ? "figure " : "caption ") << p.index);
    // Every label is 495 by 255 twips, each axis converted separately.
    const QRect expected(w.TwipsToPixelsX(p.left), w.TwipsToPixelsY(p.top), w.TwipsToPixelsX(495),
                         w.TwipsToPixelsY(255));
    EXPECT_EQ(p.figure ? w.FigureGeometry(p.index) : w.CaptionGeometry(p.index), expected);
    if (!p.figure) {
      EXPECT_EQ(w.CaptionText(p.index).toStdString(), p.caption);
    }
  }
  // The Info box starts 780 twips down; its height is 2205 - 780 - 50 = 1375 twips.
  EXPECT_EQ(w.size(), QSize(w.TwipsToPixelsX(4680), w.TwipsToPixelsY(2205)));
  // Info after the first display: the client area less the margins.
  EXPECT_EQ(w.InfoGeometry(),
            QRect(0, w.TwipsToPixelsY(780), w.TwipsToPixelsX(4630), w.TwipsToPixelsY(2205 - 780 - 50)));
  EXPECT_TRUE(w.Info()->isReadOnly());
  EXPECT_EQ(w.Info()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// At 96 dpi a pixel is 1440 / 96 = 15 twips: 4680 / 15 = 312, figure 3 at 4020 / 15 = 268, and
// 1375 / 15 = 91.67 and 4630 / 15 = 308.67 round to 92 and 309.
TEST_F(RenderTest, AtNinetySixDotsAnInchFifteenTwipsMakeAPixel) {
  StatusWindow& w = Window();
  if (w.logicalDpiX() != 96 || w.logicalDpiY() != 96) GTEST_SKIP() << "the screen is not at 96 dpi";
  EXPECT_EQ(w.size(), QSize(312, 147));
  EXPECT_EQ(w.FigureGeometry(3), QRect(268, 8, 33, 17));
  EXPECT_EQ(w.CaptionGeometry(6), QRect(4, 28, 33, 17));
  EXPECT_EQ(w.InfoGeometry(), QRect(0, 52, 309, 92));
}

TEST_F(RenderTest, RendersToAnImageSavedUnderTheBuildDirectory) {
  const QImage image = Window().Render();
  ASSERT_EQ(image.size(), Window().size());
  // Info's white box stands out from the window's background.
  const QRect info = Window().InfoGeometry();
  // One pixel 4 pixels inside Info's lower left corner is compared with pixel (2, 2) of the
  // window's background.
  EXPECT_NE(image.pixel(info.left() + 4, info.bottom() - 4), image.pixel(2, 2));
  const std::string path = std::string(VENDRAKE_WINDOW_TEST_OUTPUT) + "/status-window.png";
  EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
  // Adds the PNG's path to the test report.
  RecordProperty("screenshot", path);
}

}  // namespace
}  // namespace vendrake::testing
