// An update of the census page as the rows it changes: what is sent for a row added, changed or
// removed, when only a whole state will do, and that what a row carries is escaped.
#include "web/page_diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vendrake::web {
namespace {

// Two applications on two machines; caps on the first.
PageData Census() {
  PageData data;
  data.figures.networkManagerRunning = true;
  data.figures.census = {{"Editor", 3, {{"10.0.0.2", 2}, {"10.0.0.10", 1}}},
                         {"Viewer", 1, {{"10.0.0.2", 1}}}};
  data.figures.limits = {{"Editor", 4, false, 0, 0, 0}};
  return data;
}

// The network's section with a count of machines, as a JSON string's contents.
std::string StateWith(int machines) {
  return "<section aria-labelledby=\\\"state-title\\\"><h2 id=\\\"state-title\\\">Network</h2>\\n<dl "
         "class=\\\"state\\\"><dt>Network manager</dt><dd id=\\\"network-manager\\\">running</dd>"
         "<dt>Machines</dt><dd id=\\\"machines\\\">" +
         std::to_string(machines) +
         "</dd><dt>Applications</dt><dd id=\\\"applications\\\">2</dd><dt>Site link</dt><dd "
         "id=\\\"site-link\\\">off</dd></dl></section>\\n";
}

std::string Changes(const PageData& before, const PageData& after) {
  std::optional<std::string> changes = RowChanges(RenderLiveParts(before), RenderLiveParts(after), 7);
  return changes ? *changes : "(whole state)";
}

TEST(PageDiffTest, RowsAddedChangedAndRemovedAreSentAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(PageData&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](PageData&) {}, R"({"base":"7","rows":[]})"},
      {"a count and the totals",
       [](PageData& d) {
         d.figures.census[1].networkInstances = 2;
         d.figures.census[1].machines[0].instances = 2;
       },
       R"({"base":"7","rows":[[1,"10.0.0.2","<tr><th scope=\"row\">10.0.0.2</th><td>2</td><td>2</td></tr>\n",null],)"
       R"([2,"Network","<tr><th scope=\"row\">Network</th><td>3</td><td>2</td></tr>",null]]})"},
      {"a machine added between two, and the count of machines with it",
       [](PageData& d) {
         d.figures.census[0].machines.push_back({"10.0.0.3", 0});
       },
       R"({"base":"7","state":")" + StateWith(3) +
           R"(","rows":[[1,"10.0.0.3","<tr><th scope=\"row\">10.0.0.3</th><td></td><td></td></tr>\n","10.0.0.2"]]})"},
      {"a machine removed, and the count of the cap with it",
       [](PageData& d) {
         d.figures.census[0].machines.pop_back();
         d.figures.census[0].networkInstances = 2;
       },
       R"({"base":"7","state":")" + StateWith(1) +
           R"(","rows":[[1,"10.0.0.10"],)"
           R"([0,"Editor","<tr><th scope=\"row\">Editor</th><td>2</td><td>4</td><td><meter min=\"0\" max=\"4\" )"
           R"(high=\"4\" value=\"2\">2 of 4</meter> 2 of 4</td><td>none</td><td>0</td></tr>\n",null],)"
           R"([2,"Network","<tr><th scope=\"row\">Network</th><td>2</td><td>1</td></tr>",null]]})"},
  };
  for (const Case& c : cases) {
    PageData after = Census();
    c.change(after);
    EXPECT_EQ(Changes(Census(), after), c.expected) << c.what;
  }
}

TEST(PageDiffTest, AChangeOutsideTheRowsNeedsTheWholeState) {
  const std::vector<std::pair<const char*, std::function<void(PageData&)>>> cases = {
      {"an application added (a column)",
       [](PageData& d) {
         d.figures.census.push_back({"Painter", 1, {{"10.0.0.2", 1}}});
       }},
      {"the first cap (the caps' table)", [](PageData& d) { d.figures.limits.clear(); }},
      {"who runs what shown", [](PageData& d) { d.showUsers = true; }},
      {"a site added (a container)",
       [](PageData& d) {
         d.figures.census[0].machines.push_back({"b/10.0.0.3", 1});
       }},
  };
  for (const auto& [what, change] : cases) {
    PageData after = Census();
    change(after);
    EXPECT_EQ(Changes(Census(), after), "(whole state)") << what;
  }
  // The same key twice in a container: the page could not tell which row is meant.
  LiveParts twice = RenderLiveParts(Census());
  twice.rows.push_back(twice.rows.back());
  EXPECT_FALSE(RowChanges(RenderLiveParts(Census()), twice, 7));
}

TEST(PageDiffTest, WhatARowCarriesIsEscapedAndItsKeyIsTheTextThePageReads) {
  PageData before = Census();
  before.figures.census.push_back({"Q\"&<b>\\\n\x01", 1, {{"10.0.0.2", 1}}});
  before.figures.limits.push_back({"Q\"&<b>\\\n\x01", 5, false, 0, 0, 0});
  PageData after = before;
  after.figures.limits.back().refusedStarts = 1;
  const std::string changes = Changes(before, after);
  // The key as a JSON string of the name itself; the row as the escaped HTML it is in the page.
  EXPECT_NE(changes.find(R"([0,"Q\"&<b>\\\n\u0001","<tr><th scope=\"row\">Q&quot;&amp;&lt;b&gt;\\&#10;)"),
            std::string::npos)
      << changes;
  EXPECT_EQ(changes.find('\n'), std::string::npos) << "one data line";
  const std::string event = CensusRowsEvent(changes, 8);
  EXPECT_EQ(event, "event: census-rows\ndata: " + changes + "\nid: 8\n\n");
}

TEST(PageDiffTest, TheWholeStateIsNumbered) {
  EXPECT_EQ(CensusEvent("<p>a</p>\n<p>b</p>\n", 3),
            "event: census\ndata: <p>a</p>\ndata: <p>b</p>\nid: 3\n\n");
}

TEST(PageDiffTest, TheLivePartIsTheFrameAndItsRows) {
  const LiveParts parts = RenderLiveParts(Census());
  EXPECT_EQ(parts.html, RenderLive(Census()));
  // caps, one site's body, the census's foot
  EXPECT_EQ(parts.containers, 3);
  std::vector<std::string> keys;
  for (const LiveRow& row : parts.rows) keys.push_back(std::to_string(row.container) + " " + row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"0 Editor", "1 10.0.0.2", "1 10.0.0.10", "2 Network"}));
}

}  // namespace
}  // namespace vendrake::web
