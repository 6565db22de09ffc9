/*
 * Feeds one-second samples into a Window and checks how it groups them into runs, sums them up as
 * signals and judges them. The verdict and pass tables sit close to the limits, so neighbouring
 * rows differ by a sample or two and show where the outcome flips. A builder turns short segments
 * into samples with rising times.
 */
#include "session/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zuvra {
namespace {

constexpr auto W = Tier::Work;
constexpr auto N = Tier::Neutral;
constexpr auto D = Tier::Distraction;

// Builds a window one sample a second from segments of (key, tier, count, input active).
struct Seg {
  std::string key;
  std::optional<Tier> tier;
  int count;
  bool input = true;
};

class WindowBuilder {
 public:
  // `at` moves on after each sample and is kept between calls, so segments added one by one form
  // an unbroken stretch of time.
  WindowBuilder& add(const Seg& s) {
    for (int i = 0; i < s.count; ++i) {
      window.push(Sample{"App", s.key, at, s.input, s.tier});
      at = add_secs(at, 1);
    }
    return *this;
  }
  WindowBuilder& add(std::initializer_list<Seg> segs) {
    for (const Seg& s : segs) add(s);
    return *this;
  }
  Window window;
  LocalTime at = testing::local_time(2025, 3, 3, 9, 0, 0, 60);
};

TEST(Window, PushKeepsThreeHundredSecondsAndAtMost301Samples) {
  const LocalTime t0 = testing::local_time(2025, 3, 3, 9, 0, 0);
  {
    Window w;
    w.push({"A", "", t0, true, W});
    w.push({"A", "", add_secs(t0, 300), true, W});
    // A sample exactly 300 s older than the newest still belongs to the window.
    EXPECT_EQ(w.size(), 2u);
    w.push({"A", "", add_secs(t0, 301), true, W});
    EXPECT_EQ(w.size(), 2u);  // the front one, now 301 s older, is gone
  }
  {
    Window w;
    // All samples share one time, so none is dropped for its age and just the limit on their
    // number applies. Of 400, the first 99 go, which leaves key "99" at the front.
    for (int i = 0; i < 400; ++i) w.push({"A", std::to_string(i), t0, true, W});
    EXPECT_EQ(w.size(), 301u);
    EXPECT_EQ(w.runs().front().key, "99");
  }
}

TEST(Window, RunsFollowKeyAndTier) {
  const LocalTime t = testing::local_time(2025, 3, 3, 9, 0, 0);
  Window w;
  w.push({"Google Chrome", "GitHub.com", t, true, W});
  w.push({"Safari", "github.com", t, true, W});    // same domain, other browser: same run
  w.push({"Safari", "github.com", t, true, N});    // same key, other tier: new run
  w.push({"Xcode", "", t, true, W});               // no domain: the application is the key
  w.push({"ÉDITEUR", "", t, true, W});
  // Keys are compared in lower case, accented letters included: "ÉDITEUR" becomes "éditeur".
  EXPECT_EQ(w.runs(), (std::vector<WindowRun>{{"github.com", W, 2}, {"github.com", N, 1}, {"xcode", W, 1},
                                               {"éditeur", W, 1}}));
}

TEST(Window, Signals) {
  WindowBuilder b;
  // "docs" is the anchor with 30 + 10 = 40 samples over two separate runs. Input was active in the
  // 30 of the first run and the 5 of "mail", hence 35 of 50. The four runs make three switches but
  // hold three distinct keys.
  b.add({{"docs", W, 30, true}, {"video", D, 5, false}, {"docs", W, 10, false}, {"mail", N, 5, true}});
  const WindowSignals s = b.window.signals();
  EXPECT_EQ(s.samples, 50u);
  EXPECT_EQ(s.anchor, "docs");
  EXPECT_EQ(s.anchor_samples, 40u);
  EXPECT_EQ(s.switches, 3u);
  EXPECT_EQ(s.distinct_keys, 3u);
  EXPECT_EQ(s.distraction_samples, 5u);
  EXPECT_EQ(s.longest_distraction_run, 5u);
  EXPECT_DOUBLE_EQ(s.input_ratio, 35.0 / 50.0);
  EXPECT_EQ(Window().signals().samples, 0u);
  EXPECT_EQ(Window().signals().switches, 0u);
}

TEST(Window, Verdicts) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    WindowVerdict verdict;
  };
  // Rows come in pairs around a limit: 59 and 60 samples in all, input in 8 and 9 of 60 (0.13 and
  // 0.15), 19 and 20 samples of the anchor. In the last row 45 distraction samples stand against
  // 44 of the anchor.
  const Case cases[] = {
      {"59 samples of steady work", {{"docs", W, 59}}, WindowVerdict::Unclear},
      {"60 samples of steady work", {{"docs", W, 60}}, WindowVerdict::Anchored},
      {"input in 9 of 60", {{"docs", W, 9, true}, {"docs", W, 51, false}}, WindowVerdict::Anchored},
      {"input in 8 of 60", {{"docs", W, 8, true}, {"docs", W, 52, false}}, WindowVerdict::Unclear},
      {"one switch into a distraction", {{"docs", W, 60}, {"video", D, 50}}, WindowVerdict::Unclear},
      {"a single distraction key", {{"video", D, 130}}, WindowVerdict::Drifting},
      {"two distraction keys alternating",
       {{"video", D, 65}, {"news", D, 65}, {"video", D, 65}, {"news", D, 65}},
       WindowVerdict::Unclear},
      {"a single distraction key in a run of 90", {{"video", D, 90}}, WindowVerdict::Unclear},
      {"work with brief visits elsewhere",
       {{"docs", W, 40}, {"video", D, 10}, {"docs", W, 40}, {"mail", N, 10}},
       WindowVerdict::Anchored},
      {"19 work samples are no anchor", {{"docs", W, 19}, {"mail", N, 41}}, WindowVerdict::Unclear},
      {"20 work samples anchor", {{"docs", W, 20}, {"mail", N, 40}}, WindowVerdict::Anchored},
      {"a distraction run over 90", {{"docs", W, 100}, {"video", D, 91}, {"docs", W, 10}}, WindowVerdict::Unclear},
      {"distraction outweighs the anchor", {{"docs", W, 40}, {"video", D, 45}, {"docs", W, 4}}, WindowVerdict::Unclear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowBuilder b;
    for (const Seg& s : c.segs) b.add(s);
    EXPECT_EQ(b.window.verdict(), c.verdict);
  }
}

TEST(Window, EarningAPass) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    std::vector<std::string> pass;
  };
  // A key needs several visits that add up to 20 samples: 10 + 11 earns a pass, 9 + 10 does not,
  // and neither does a single visit of 30. The thin anchor has 30 samples against 21 of visits,
  // where the first row has 60. The row with too few samples holds 55.
  const Case cases[] = {
      {"two short visits between stretches of the anchor",
       {{"docs", W, 30}, {"video", D, 10}, {"docs", W, 30}, {"video", D, 11}},
       {"video"}},
      {"the anchor is too thin for the visits",
       {{"docs", W, 15}, {"video", D, 10}, {"docs", W, 15}, {"video", D, 11}, {"mail", N, 10}},
       {}},
      {"one long visit never earns a pass", {{"docs", W, 60}, {"video", D, 30}}, {}},
      {"visits of at most 90 samples earn one",
       {{"docs", W, 80}, {"video", D, 90}, {"docs", W, 80}, {"video", D, 10}}, {"video"}},
      {"a visit of 91 samples never does",
       {{"docs", W, 80}, {"video", D, 91}, {"docs", W, 80}, {"video", D, 10}}, {}},
      {"the anchor key never earns a pass for its own distracting visits",
       {{"docs", W, 100}, {"docs", D, 10}, {"mail", N, 5}, {"docs", D, 11}}, {}},
      {"visits under 20 samples in all", {{"docs", W, 60}, {"video", D, 9}, {"docs", W, 5}, {"video", D, 10}}, {}},
      {"fewer than 60 samples", {{"docs", W, 25}, {"video", D, 10}, {"docs", W, 10}, {"video", D, 10}}, {}},
      {"several keys come out sorted",
       {{"docs", W, 80}, {"zz.com", D, 10}, {"aa.com", D, 10}, {"docs", W, 10}, {"zz.com", D, 10}, {"aa.com", D, 10}},
       {"aa.com", "zz.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowBuilder b;
    for (const Seg& s : c.segs) b.add(s);
    // The comparison covers order as well: "zz.com" is visited first in the last row but must come
    // out after "aa.com".
    EXPECT_EQ(b.window.earning_a_pass(), c.pass);
  }
}

}  // namespace
}  // namespace zuvra
