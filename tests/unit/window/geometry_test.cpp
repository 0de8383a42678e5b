#include "app/gui/window/geometry.h"

#include <gtest/gtest.h>

namespace {

using app::rect;

struct FitCase {
  const char* name;
  int vw, vh, chrome;
  double scale;
  rect work;
  int wantW, wantH;
};

TEST(Fit, SizesThePictureIntoTheWorkArea) {
  const FitCase cases[] = {
      {"portrait with bar", 1170, 2532, 50, 1.0, {0, 0, 1920, 1040}, 382, 884},
      {"landscape with bar", 2532, 1170, 50, 1.0, {0, 0, 1920, 1040}, 1734, 884},
      {"portrait without bar", 1170, 2532, 0, 1.0, {0, 0, 1920, 1040}, 406, 884},
      {"portrait at 144 dpi", 1170, 2532, 50, 1.5, {0, 0, 2880, 1560}, 574, 1326},
      // Too wide for 90 % of the width: the width is capped, the height follows.
      {"wide picture", 4000, 1000, 50, 1.0, {0, 0, 1920, 1040}, 1744, 522},
      // A narrow picture still gets 360 pixels of page.
      {"narrow picture", 100, 2000, 50, 1.0, {0, 0, 1920, 1040}, 376, 884},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rect current{100, 100, 1000, 800};
    auto r = app::fitRect(c.vw, c.vh, c.chrome, c.scale, c.work, current);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->width(), c.wantW);
    EXPECT_EQ(r->height(), c.wantH);
  }
}

TEST(Fit, KeepsTheCentreButNotLeftOfOrAboveTheWorkArea) {
  rect work{100, 30, 2020, 1070};
  // Centre (960, 540): the 382 x 884 window is centred on it.
  auto centred = app::fitRect(1170, 2532, 50, 1.0, work, rect{660, 340, 1260, 740});
  ASSERT_TRUE(centred);
  EXPECT_EQ(*centred, (rect{960 - 191, 540 - 442, 960 - 191 + 382, 540 - 442 + 884}));
  // A window near the top left corner is pushed inside; the far edges are not limited.
  auto corner = app::fitRect(1170, 2532, 50, 1.0, work, rect{0, 0, 100, 100});
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->L, 100);
  EXPECT_EQ(corner->T, 30);
  auto farRight = app::fitRect(1170, 2532, 50, 1.0, work, rect{3000, 900, 3100, 1000});
  ASSERT_TRUE(farRight);
  EXPECT_GT(farRight->R, work.R);
}

TEST(Fit, NothingForAnEmptyPictureOrNoRoom) {
  rect work{0, 0, 1920, 1040}, current{0, 0, 800, 600};
  EXPECT_FALSE(app::fitRect(0, 2532, 50, 1.0, work, current));
  EXPECT_FALSE(app::fitRect(1170, -1, 50, 1.0, work, current));
  EXPECT_FALSE(app::fitRect(1170, 2532, 2000, 1.0, work, current));
}

TEST(SavedGeometry, ReadsFourIntegersAndChecksTheSize) {
  struct Case {
    const char* text;
    bool valid;
    int x, y, w, h;
  };
  const Case cases[] = {
      {"120,80,900,760", true, 120, 80, 900, 760},
      {"-1800,-20,900,760", true, -1800, -20, 900, 760},  // a monitor left of the primary one
      {"+5,6,200,150", true, 5, 6, 200, 150},              // the smallest valid size
      {"120,80,150,760", false, 120, 80, 150, 760},        // narrower than 200
      {"120,80,900,149", false, 120, 80, 900, 149},        // lower than 150
      {"", false, 0, 0, 0, 0},
      {"120,80,900", false, 0, 0, 0, 0},
      {"120,80,900,760,5", false, 0, 0, 0, 0},
      {"a,b,c,d", false, 0, 0, 0, 0},
      {"120, 80,900,760", false, 0, 0, 0, 0},
      {"1,2,99999999999,760", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = app::parseGeometry(c.text);
    EXPECT_EQ(g.valid, c.valid);
    if (c.w) {
      EXPECT_EQ(g.x, c.x);
      EXPECT_EQ(g.y, c.y);
      EXPECT_EQ(g.w, c.w);
      EXPECT_EQ(g.h, c.h);
    }
  }
  EXPECT_EQ(app::formatGeometry(rect{-10, 20, 890, 780}), "-10,20,900,760");
}

}  // namespace
