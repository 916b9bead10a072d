// Minimum sizes, placement and word wrapping, measured with the real fonts (no display
// needed: the font atlas is built on the CPU).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "toolkit/containers.h"
#include "toolkit/dialog.h"
#include "toolkit/text_engine.h"
#include "toolkit/widgets.h"

namespace toolkit {
namespace {

// A widget of a fixed minimum size, to make box arithmetic exact.
class Block : public Widget {
 public:
  // Returns the given size for any context, so the box tests can expect exact sums.
  Block(float w, float h) : min_{w, h} {}
  Size minSize(const Context&) override { return min_; }
  void draw(Painter&) override {}

 private:
  Size min_;
};

// Members initialise in declaration order, so theme_ must stay first: text_, ctx_ and both
// paddings read it while the fixture is built.
class LayoutTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Theme> theme_ = defaultTheme();
  TextEngine text_{*theme_, 1.0f};
  Context ctx_{*theme_, Variant::Dark, text_};
  float pad_ = theme_->size(sizes::kPadding);
  float inner_ = theme_->size(sizes::kInnerPadding);

  // Expected widths come from the same context and Regular style that the wrapper uses, so the
  // cases hold whatever metrics the installed fonts have.
  float width(const std::string& s) { return ctx_.textWidth(s, TextStyle::Regular); }
  std::vector<std::string> wrap(const std::string& s, float w) {
    return ctx_.wrapText(s, w, TextStyle::Regular);
  }
};

TEST_F(LayoutTest, WrapsAtSpacesAndInsideWordsLongerThanALine) {
  const std::string ten(10, 'x');
  struct Case {
    const char* name;
    std::string text;
    float width;
    std::vector<std::string> lines;
  };
  // Traces: at the width of "aaaa aaaa", five words go two, two, one. 25 x's at the width of ten
  // are cut 10, 10, 5. After "go", the 12 x's start a new line, and their last two share a line
  // with "end". At width 1, each character still gets its own line.
  const Case kCases[] = {
      {"fits", "short text", 1000, {"short text"}},
      {"two per line",
       "aaaa aaaa aaaa aaaa aaaa",
       width("aaaa aaaa"),
       {"aaaa aaaa", "aaaa aaaa", "aaaa"}},
      {"one word longer than the line",
       std::string(25, 'x'),
       width(ten),
       {ten, ten, std::string(5, 'x')}},
      {"long word after a short one",
       "go " + std::string(12, 'x') + " end",
       width(ten),
       {"go", ten, "xx end"}},
      {"blanks collapse at breaks", "aaaa    aaaa", width("aaaa"), {"aaaa", "aaaa"}},
      {"newline always breaks", "one\ntwo", 1000, {"one", "two"}},
      {"empty", "", 100, {""}},
      {"narrower than a character", "ab", 1, {"a", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap(c.text, c.width), c.lines);
  }
}

TEST_F(LayoutTest, WrappedLinesNeverExceedTheWidthAndKeepEveryCharacter) {
  const std::string text =
      "unable to contact update server: Get \"https://updates.example.invalid/" +
      std::string(120, 'a') + "/manifest-linux.json\": redirect refused — ünïcödé Ж 日本";
  for (float w : {60.0f, 150.0f, 364.0f}) {
    SCOPED_TRACE(w);
    std::string joined, original;
    for (const auto& line : wrap(text, w)) {
      EXPECT_LE(width(line), w);
      joined += line;
    }
    // Breaks drop the spaces they fall on, so both sides lose every space. What remains must match
    // byte for byte, with no character lost or repeated.
    for (char ch : text) original += ch == ' ' ? "" : std::string(1, ch);
    std::erase(joined, ' ');
    EXPECT_EQ(joined, original);
  }
}

TEST_F(LayoutTest, LabelMinimumSizes) {
  auto plain = std::make_shared<Label>("Download (1/3): linux/data/file.bin");
  const Size m = plain->minSize(ctx_);
  EXPECT_FLOAT_EQ(m.width, width(plain->text()) + 2 * inner_);
  EXPECT_GT(m.height, ctx_.lineHeight(TextStyle::Regular));

  auto bold = std::make_shared<Label>("Network Error");
  bold->setStyle(TextStyle::Bold);
  EXPECT_GT(bold->minSize(ctx_).width,
            std::make_shared<Label>("Network Error")->minSize(ctx_).width);

  // Wrapped, a label is narrow at minimum and as tall as its lines at a given width.
  auto wrapped = std::make_shared<Label>(std::string(300, 'w'));
  // Word wrap may cut the 300-letter word anywhere, so the minimum width stays under 50 and the
  // minimum height is one line.
  wrapped->setWrap(Wrap::Word);
  const Size wm = wrapped->minSize(ctx_);
  EXPECT_LT(wm.width, 50);
  const float oneLine = wm.height;
  EXPECT_FLOAT_EQ(wrapped->heightForWidth(ctx_, 100000), oneLine);
  const float narrow = wrapped->heightForWidth(ctx_, 200);
  const float narrower = wrapped->heightForWidth(ctx_, 100);
  EXPECT_GT(narrow, oneLine);
  EXPECT_GT(narrower, narrow);
}

TEST_F(LayoutTest, BoxesStackAtMinimumSizesWithTheStandardGap) {
  auto a = std::make_shared<Block>(10, 5);
  auto b = std::make_shared<Block>(30, 7);
  // Worked: 10x5 stacked over 30x7 is 30 wide and 5 + 7 + pad tall. Side by side, they are 10 + 30
  // + pad wide and 7 tall.
  EXPECT_EQ(VBox({a, b}).minSize(ctx_), (Size{30, 12 + pad_}));
  EXPECT_EQ(HBox({a, b}).minSize(ctx_), (Size{40 + pad_, 7}));
  // Spacers take no room and no gap of their own.
  EXPECT_EQ(VBox({a, std::make_shared<Spacer>(), b}).minSize(ctx_), (Size{30, 12 + pad_}));
  // Margin adds pad on all four sides, Center adds nothing, and an empty VBox has no size and no
  // gap.
  EXPECT_EQ(Margin(b).minSize(ctx_), (Size{30 + 2 * pad_, 7 + 2 * pad_}));
  EXPECT_EQ(Center(b).minSize(ctx_), (Size{30, 7}));
  EXPECT_EQ(VBox().minSize(ctx_), (Size{0, 0}));
}

TEST_F(LayoutTest, SpacersTakeTheRoomLeftOver) {
  // The selection window's shape: a list at the top, buttons at the bottom right.
  auto list = std::make_shared<Block>(50, 20);
  auto separator = std::make_shared<Separator>();
  auto skip = std::make_shared<Block>(40, 30);
  auto download = std::make_shared<Block>(60, 30);
  auto buttons =
      std::make_shared<HBox>(std::vector<WidgetPtr>{std::make_shared<Spacer>(), skip, download});
  VBox screen({list, std::make_shared<Spacer>(), separator, buttons});
  // Each child of the VBox spans the full 300. The spacer has no minimum, so it takes the leftover
  // height and pushes the separator and buttons down.
  screen.layout(ctx_, {0, 0, 300, 200});

  EXPECT_EQ(list->rect(), (Rect{0, 0, 300, 20}));
  // The buttons sit at 200 - 30 = 170. The separator is one gap above them, with its top at 170 -
  // pad - thickness.
  EXPECT_EQ(buttons->rect(), (Rect{0, 170, 300, 30}));
  const float t = theme_->size(sizes::kSeparatorThickness);
  EXPECT_EQ(separator->rect(), (Rect{0, 170 - pad_ - t, 300, t}));
  // In the HBox, the leading spacer takes the spare width while the blocks keep their minimum
  // widths: download spans 240 to 300, and skip ends one gap earlier.
  EXPECT_EQ(download->rect(), (Rect{240, 170, 60, 30}));
  EXPECT_EQ(skip->rect(), (Rect{240 - pad_ - 40, 170, 40, 30}));
}

TEST_F(LayoutTest, CentreAndMarginPlaceTheirChild) {
  auto b = std::make_shared<Block>(30, 10);
  Center centre(b);
  centre.layout(ctx_, {0, 0, 100, 50});
  // Center keeps the child's minimum size and splits the spare room evenly: (100 - 30) / 2 = 35
  // and (50 - 10) / 2 = 20.
  EXPECT_EQ(b->rect(), (Rect{35, 20, 30, 10}));
  Margin margin(b);
  // Laying out the same block again overwrites its rect. Margin stretches the block to fill the
  // area shrunk by pad on every side.
  margin.layout(ctx_, {10, 10, 100, 50});
  EXPECT_EQ(b->rect(), (Rect{10 + pad_, 10 + pad_, 100 - 2 * pad_, 50 - 2 * pad_}));
}

TEST_F(LayoutTest, AWrappedLabelInAMarginGrowsTheBoxHeightAtNarrowerWidths) {
  auto message = std::make_shared<Label>(
      "unable to contact update server: impossibile scaricare manifest-linux.json");
  message->setWrap(Wrap::Word);
  auto box = std::make_shared<VBox>(
      std::vector<WidgetPtr>{std::make_shared<Label>("Title"), std::make_shared<Margin>(message)});
  const float wide = box->heightForWidth(ctx_, 2000);
  const float narrow = box->heightForWidth(ctx_, 200);
  // Each extra wrapped line adds one line height plus the theme's line spacing.
  const float step = ctx_.lineHeight(TextStyle::Regular) + theme_->size(sizes::kLineSpacing);
  EXPECT_FLOAT_EQ(wide, box->minSize(ctx_).height);
  EXPECT_GE(narrow - wide, step);
}

// A column short of room (a window held inside the work area) takes it from the message
// that can show less, so that what stands below it stays inside.
TEST_F(LayoutTest, AColumnShortOfRoomShortensTheMessageThatCanBeCut) {
  std::string path;
  // This builds a 6000-byte path with no spaces, far too tall for 300 once it is wrapped at 400.
  for (int i = 0; i < 3000; ++i) path += "a/";
  auto message = std::make_shared<Label>("mkdir " + path + ": file name too long");
  message->setWrap(Wrap::WordCutMiddle);
  auto ok = std::make_shared<Block>(60, 30);
  VBox column({std::make_shared<Label>("Error"), std::make_shared<Margin>(message), ok});
  ASSERT_GT(column.heightForWidth(ctx_, 400), 1000);
  column.layout(ctx_, {0, 0, 400, 300});
  // The bottom block ends exactly at 300, so the message gave up the room, yet it keeps at least
  // its own minimum height.
  EXPECT_EQ(ok->rect().y + ok->rect().height, 300);
  EXPECT_GE(message->rect().height, message->minSize(ctx_).height);

  // A message that fits is laid out whole.
  message->setText("short");
  column.layout(ctx_, {0, 0, 400, 300});
  EXPECT_FLOAT_EQ(message->rect().height, message->heightForWidth(ctx_, message->rect().width));
}

TEST_F(LayoutTest, ACutMessageKeepsItsStartAndEndAroundAnEllipsis) {
  const std::string start = "unable to contact update server: mkdir /home/player/Tovin/";
  const std::string end = "/last.bin: file name too long";
  std::string middle;
  for (int i = 0; i < 3000; ++i) middle += "seg" + std::to_string(i) + "/";
  const std::string message = start + middle + end;
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    size_t maxLines;
  };
  const Case kCases[] = {
      {"fits: as it wraps", "a short message", 3}, {"over-long, in 3 lines", message, 3},
      {"over-long, in 1 line", message, 1},        {"over-long, in 40 lines", message, 40},
      {"no room asked: still a line", message, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto lines = wrapCutMiddle(ctx_, c.text, 300, c.maxLines, TextStyle::Regular);
    ASSERT_FALSE(lines.empty());
    // A maxLines of 0 is treated as 1, so the result is never empty.
    EXPECT_LE(lines.size(), std::max<size_t>(c.maxLines, 1));
    for (const auto& line : lines) EXPECT_LE(width(line), 300);
    std::string joined;
    for (const auto& line : lines) joined += line;
    // Only the first case is under 100 bytes. A text that fits comes back exactly as plain
    // wrapping gives it.
    if (c.text.size() < 100) {
      EXPECT_EQ(lines, wrap(c.text, 300));
      continue;
    }
    // Wrapping drops the spaces it breaks at; compare without any.
    auto bare = [](std::string t) {
      t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
      return t;
    };
    // U+2026 is three bytes in UTF-8. find gives a byte offset, and the tail starts after those
    // three bytes.
    const auto cutAt = joined.find(ellipsis);
    ASSERT_NE(cutAt, std::string::npos) << joined;
    const std::string head = bare(joined.substr(0, cutAt));
    const std::string tail = bare(joined.substr(cutAt + ellipsis.size()));
    EXPECT_EQ(bare(message).rfind(head, 0), 0u) << head;
    EXPECT_TRUE(bare(message).ends_with(tail)) << tail;
    // As much of each end as fits: the lines are about full.
    if (c.maxLines >= 3) {
      // Worked: three lines must keep at least 60 bytes of head and tail together, and forty lines
      // at least 1170.
      EXPECT_GE(head.size() + tail.size(), (c.maxLines - 1) * 30);
    }
  }
}

TEST_F(LayoutTest, ACheckBoxReactsOnItsBoxAndLabelOnly) {
  CheckBox box("DBC Files (3 file)");
  box.layout(ctx_, {0, 0, 400, box.minSize(ctx_).height});
  const Rect hit = box.hitRect();
  // The probes sit two units inside each end of the box-and-label span, measured from the inner
  // padding on either side of the minimum width.
  EXPECT_TRUE(hit.contains({inner_ + 2, hit.height / 2}));                            // the box
  EXPECT_TRUE(hit.contains({box.minSize(ctx_).width - inner_ - 2, hit.height / 2}));  // label end
  // x = 390 lies within the 400-wide row, so the hit area must stop short of the row's full width.
  EXPECT_FALSE(hit.contains({390, hit.height / 2}));  // the empty rest of the row
}

TEST(ProgressBarText, WholePercentInSinglePrecision) {
  struct Case {
    double fraction;
    const char* text;
  };
  // Percents truncate: 2/3 gives 66 and 0.999 gives 99. In single precision, 0.53 is 0.52999997,
  // and times 100 that is just under 53, hence 52. Negatives and NaN give 0%, and values above 1
  // give 100%.
  const Case kCases[] = {
      {0, "0%"},      {1.0 / 3, "33%"}, {2.0 / 3, "66%"}, {3.0 / 3, "100%"},    {53.0 / 100, "52%"},
      {0.999, "99%"}, {-0.5, "0%"},     {7.5, "100%"},    {std::nan(""), "0%"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(ProgressBar::percentText(c.fraction), c.text);
  }
}

TEST(ErrorDialogText, FirstCharacterUpperCased) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first character is upper-cased as a whole UTF-8 character, so the two-byte é becomes É.
  // Digits, letters already upper-case and empty input pass through unchanged.
  const Case kCases[] = {
      {"il server ha risposto con codice: 404", "Il server ha risposto con codice: 404"},
      {"Already upper", "Already upper"},
      {"\u00e9chec: disque plein", "\u00c9chec: disque plein"},
      {"\u0436\u0443\u043a", "\u0416\u0443\u043a"},
      {"404 not found", "404 not found"},
      {"", ""},
      {"a\xff", "A\xff"},  // not UTF-8: only an ASCII first letter changes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(upperFirst(c.in), c.out);
  }
}

}  // namespace
}  // namespace toolkit
