/*
 * Tests window placement and shape, the choice of compositing, and the window commands. The layout
 * and compositing functions are called directly with numbers, device folders and settings. The
 * commands run through a headless application whose windows are fakes that record each request, so
 * a test can check which requests were made and in what order. Dismissed meeting labels live
 * outside the fixture, in an object reached through a function, so the test using them empties it
 * first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/fake_windows.hpp"
#include "desktop/compositing.hpp"
#include "desktop/window_commands.hpp"
#include "desktop/window_layout.hpp"
#include "startup/headless.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib;
using desktop::dictation_widget_position;
using desktop::meeting_popup_position;
using desktop::Point;

TEST(WindowLayout, SmallWindowPositions) {
  // A 3024-pixel-wide display at scale 2, and an ordinary one at scale 1.
  EXPECT_EQ(meeting_popup_position(3024, 2), (Point{2232, 88}));
  // The widget is centred: (3024 - 240 * 2) / 2 = 1272, and its top is 80 * 2 = 160.
  EXPECT_EQ(dictation_widget_position(3024, 2), (Point{1272, 160}));
  // The popup keeps 16 from the right edge: 1920 - 380 - 16 = 1524.
  EXPECT_EQ(meeting_popup_position(1920, 1), (Point{1524, 44}));
  EXPECT_EQ(dictation_widget_position(1920, 1), (Point{840, 80}));
  // Products truncate before they are used: 16 * 1.5 = 24, 380 * 1.5 = 570, 240 * 1.25 = 300.
  EXPECT_EQ(meeting_popup_position(2880, 1.5), (Point{2286, 66}));
  // (2561 - 300) / 2 is 1130.5, and the half pixel is dropped.
  EXPECT_EQ(dictation_widget_position(2561, 1.25), (Point{1130, 100}));
}

TEST(WindowLayout, TheMainWindowOpensWithinTheWorkArea) {
  using desktop::Rect;
  struct Case {
    const char* screen;
    Rect work;
    Rect placed;
  };
  // Each axis is handled alone: a window that fits is centred, one that does not is cut to the
  // work area. On the second monitor x is 1920 + (2560 - 1550) / 2 = 2425, so the area's own
  // origin counts. An area of zero size means nothing is known, and the window keeps its full
  // size.
  const Case cases[] = {
      // 1440x900 less a 32-pixel top panel: the 1550x970 window would spill over both edges.
      {"1440x900 with a panel", {0, 32, 1440, 868}, {0, 32, 1440, 868}},
      {"1920x1080", {0, 0, 1920, 1080}, {185, 55, 1550, 970}},
      {"only too narrow", {0, 0, 1280, 1024}, {0, 27, 1280, 970}},
      {"second monitor", {1920, 0, 2560, 1440}, {2425, 235, 1550, 970}},
      {"unknown", {0, 0, 0, 0}, {0, 0, 1550, 970}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(desktop::fit_in_work_area(desktop::kMainWindow, c.work), c.placed);
  }
}

// The shape a small window is cut to without a compositor: its card's rounded rectangle, every row
// whole and centred, the corners' area (4 - pi) r^2 left out.
TEST(WindowLayout, SmallWindowsAreCutToTheirRoundedCard) {
  using desktop::Rect;
  struct Case {
    desktop::WindowSpec spec;
    int first_row_inset;
  };
  for (const Case& c : {Case{desktop::kDictationWidget, 26}, Case{desktop::kMeetingPopup, 12}}) {
    SCOPED_TRACE(std::string(c.spec.label));
    const int w = c.spec.width;
    const int h = c.spec.height;
    const int r = c.spec.corner_radius;
    const auto bands = desktop::rounded_rect_bands(w, h, r);
    ASSERT_FALSE(bands.empty());
    // Holds the left inset of each pixel row; -1 marks a row that no band has covered.
    std::vector<int> inset(static_cast<std::size_t>(h), -1);
    double area = 0;
    int next_row = 0;
    for (const Rect& b : bands) {
      // Bands must follow each other from the top without gap or overlap, or rows of the window
      // would be lost or counted twice.
      EXPECT_EQ(b.y, next_row);
      // The same margin on the right as on the left.
      EXPECT_EQ(b.x + b.width + b.x, w);
      next_row = b.y + b.height;
      for (int y = b.y; y < b.y + b.height; ++y) inset[static_cast<std::size_t>(y)] = b.x;
      area += static_cast<double>(b.width) * b.height;
    }
    EXPECT_EQ(next_row, h);
    EXPECT_EQ(inset.front(), c.first_row_inset);
    // Rows r and h - 1 - r are the first and last ones clear of the corners, so they span the full
    // width.
    EXPECT_EQ(inset[static_cast<std::size_t>(r)], 0);
    EXPECT_EQ(inset[static_cast<std::size_t>(h - 1 - r)], 0);
    for (int y = 0; y < h; ++y) EXPECT_EQ(inset[static_cast<std::size_t>(y)], inset[static_cast<std::size_t>(h - 1 - y)]);
    // Going down through the top corner the inset may stay or shrink but never grow; the symmetry
    // check above carries this over to the bottom.
    for (int y = 1; y < r; ++y) EXPECT_LE(inset[static_cast<std::size_t>(y)], inset[static_cast<std::size_t>(y - 1)]);
    // Four corner squares of side r cover 4r², and the quarter circles kept in them cover pi r².
    // For r = 10 about 86 pixels are cut away; whole-pixel rows only come near that, hence the
    // tolerance of five percent.
    const double corners = (4 - 3.14159265358979) * r * r;
    EXPECT_NEAR(static_cast<double>(w) * h - area, corners, 0.05 * corners);
  }
  // No rounding: the whole window; a radius past half the height is half the height.
  EXPECT_EQ(desktop::rounded_rect_bands(50, 20, 0), (std::vector<Rect>{{0, 0, 50, 20}}));
  // Half of the height 20 is 10, so a radius of 999 must give the same bands as 10.
  EXPECT_EQ(desktop::rounded_rect_bands(50, 20, 999), desktop::rounded_rect_bands(50, 20, 10));
  EXPECT_TRUE(desktop::rounded_rect_bands(0, 20, 4).empty());
}

TEST(WindowLayout, PagesCompositeOnlyWithAGpuOrWhenAskedTo) {
  struct Case {
    const char* name;
    std::vector<std::string> dri;  // the device folder's entries; none: no folder
    std::optional<std::string_view> env;  // WEBKIT_DISABLE_COMPOSITING_MODE
    bool composite;
  };
  // A set variable wins over the device folder: 0 turns compositing on, while 1 and the empty
  // string turn it off. Only when it is unset does the render node decide.
  const Case cases[] = {
      {"render node", {"card0", "renderD128"}, std::nullopt, true},
      {"no device folder (Xvfb, a container)", {}, std::nullopt, false},
      {"a display card without a render node", {"card0"}, std::nullopt, false},
      {"asked for compositing without a GPU", {}, "0", true},
      {"compositing turned off with a GPU", {"renderD128"}, "1", false},
      {"set but empty, as WebKit reads it", {"renderD128"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so device entries from one row cannot leak into the next.
    talvora_test::TempDir dir;
    const auto dri = dir.path() / "dri";
    if (!c.dri.empty()) std::filesystem::create_directories(dri);
    for (const auto& entry : c.dri) talvora_test::write_file(dri / entry, "");
    EXPECT_EQ(desktop::choose_compositing(c.env, desktop::has_render_node(dri)).composite, c.composite);
  }
}

// Runs commands by name against a started application, with fake windows in place of real ones.
class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared with the application, so windows a test adds or removes later are the ones the
    // commands find.
    windows_ = std::make_shared<app::FakeWindows>();
    auto started = startup::headless_start({.data_dir = dir_.path() / "data", .windows = windows_,
                                        .start_background_tasks = false});
    // A fatal failure here keeps the test body from running with an empty app_.
    ASSERT_TRUE(started) << started.error();
    app_.emplace(std::move(*started));
  }

  // Gives the error text, or an empty string on success. The error must be a JSON string; any
  // other type makes the conversion throw.
  std::string call_error(std::string_view name, std::string_view payload = "{}") {
    auto r = app_->call(name, payload);
    return r ? std::string() : r.error().get<std::string>();
  }

  // Declared first and so destroyed last: the data folder outlasts the application that uses it.
  talvora_test::TempDir dir_;
  std::shared_ptr<app::FakeWindows> windows_;
  std::optional<startup::HeadlessApp> app_;
};

TEST_F(WindowCommands, ActivateAndShowMainWindow) {
  EXPECT_EQ(call_error("activate_main_window"), "main window not found");
  EXPECT_EQ(call_error("show_main_window"), "");  // a missing main window is not an error here

  auto main = windows_->add("main");
  main->visible = false;
  EXPECT_EQ(call_error("show_main_window"), "");
  // The window is shown before it is given the focus.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_TRUE(main->visible && main->focused);

  main->calls.clear();
  main->show_error = "the event loop is not running";
  EXPECT_EQ(call_error("activate_main_window"), "the event loop is not running");
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show"}));  // stops at the failed request
}

TEST_F(WindowCommands, DismissMeetingPopup) {
  auto popup = windows_->add("meeting-popup");
  auto& dismissed = desktop::dismissed_meeting_apps();
  // Pruning at the latest possible time drops every entry, including those left by earlier tests
  // in the same process.
  dismissed.prune(desktop::DismissedMeetingApps::Clock::time_point::max());

  // A missing label and a null one both hide the popup without recording a dismissal.
  for (std::string_view payload : {"{}", R"({"label":null})"}) {
    EXPECT_EQ(call_error("dismiss_meeting_popup", payload), "") << payload;
  }
  EXPECT_TRUE(dismissed.snapshot().empty());
  EXPECT_EQ(popup->calls, (std::vector<std::string>{"hide", "hide"}));
  EXPECT_FALSE(popup->visible);

  // Taken before the call, so the recorded end can be no earlier than this time plus
  // kMeetingDismissal.
  const auto before = desktop::DismissedMeetingApps::Clock::now();
  EXPECT_EQ(call_error("dismiss_meeting_popup", R"({"label":"Zoom"})"), "");
  // Unlike null, an empty string is a label and gets its own entry.
  EXPECT_EQ(call_error("dismiss_meeting_popup", R"({"label":""})"), "");
  const auto first = dismissed.snapshot().at("Zoom");
  EXPECT_EQ(call_error("dismiss_meeting_popup", R"({"label":"Zoom"})"), "");
  const auto snapshot = dismissed.snapshot();
  EXPECT_EQ(snapshot.size(), 2u);  // "Zoom" once, and the empty label
  // Dismissing the same label again must not bring its end forward.
  EXPECT_GE(snapshot.at("Zoom"), first);
  EXPECT_GE(snapshot.at("Zoom"), before + desktop::kMeetingDismissal);
  EXPECT_TRUE(dismissed.is_dismissed("Zoom"));
  // The end is exclusive: at exactly that time the label no longer counts as dismissed, and
  // pruning at the same time removes it.
  EXPECT_FALSE(dismissed.is_dismissed("Zoom", snapshot.at("Zoom")));
  dismissed.prune(snapshot.at("Zoom"));
  EXPECT_TRUE(dismissed.snapshot().empty());

  // A wrong type changes nothing and answers the argument error; no popup at all is fine.
  popup->calls.clear();
  EXPECT_NE(call_error("dismiss_meeting_popup", R"({"label":5})").find("invalid args `label`"), std::string::npos);
  // The arguments are checked before the popup is touched, so a bad label does not hide it.
  EXPECT_TRUE(popup->calls.empty());
  windows_->remove("meeting-popup");
  EXPECT_EQ(call_error("dismiss_meeting_popup", R"({"label":"Teams"})"), "");
  // The label is recorded even with no popup left to hide.
  EXPECT_TRUE(dismissed.is_dismissed("Teams"));
}

}  // namespace
