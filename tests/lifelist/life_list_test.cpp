/*
 * Tests LifeList, which files clients under application names that ignore letter case, and
 * LocalClients, the set of handles filed under one name. Every Add takes its handle from one
 * counter shared by all applications, so handles rise across names and are never reused. An entry
 * keeps the spelling of its first Add and its place in insertion order, and goes away when its
 * last handle is removed. Removing absent names or handles does nothing. When the counter cannot
 * go higher, Add throws a ServiceError carrying err::kOverflow.
 */
#include "lifelist/life_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/service_error.h"

namespace vendrake {
namespace {

// Lists the handles in the order the collection enumerates them, so tests compare both the handles
// and their filing order.
std::vector<int32_t> HandlesOf(const LocalClients& clients) {
  std::vector<int32_t> handles;
  for (const LocalClient& c : clients) handles.push_back(c.Handle);
  return handles;
}

TEST(LifeList, IssuesHandlesFromOneCounterForAllApplications) {
  LifeList list;
  EXPECT_EQ(list.Add("Editor"), 1);
  EXPECT_EQ(list.Add("Editor"), 2);
  EXPECT_EQ(list.Item("Editor")->Count(), 2);
  EXPECT_EQ(list.Add("Viewer"), 3);
  EXPECT_EQ(list.Count(), 2);
  // Viewer got 3, not 1: Editor took 1 and 2 from the shared counter first.
  EXPECT_EQ(HandlesOf(*list.Item("Editor")), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(HandlesOf(*list.Item("Viewer")), (std::vector<int32_t>{3}));
}

TEST(LifeList, NamesThatDifferOnlyInLetterCaseShareTheFirstEntry) {
  LifeList list;
  list.Add("Editor");
  list.Add("EDITOR");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Item("editor")->Count(), 2);
  // The entry keeps the spelling of the first Add ("Editor"), whatever spelling the lookup or
  // later Adds use, and iteration keys use it too.
  EXPECT_EQ(list.Item("EDITOR")->name, "Editor");
  EXPECT_EQ(list.begin().key(), "Editor");
}

TEST(LifeList, RemovingTheLastClientRemovesTheEntry) {
  LifeList list;
  list.Add("Editor");
  list.Add("Editor");
  list.Add("Viewer");
  list.RemoveApp("Editor", 1);
  ASSERT_NE(list.Item("Editor"), nullptr);
  EXPECT_EQ(HandlesOf(*list.Item("Editor")), (std::vector<int32_t>{2}));
  list.RemoveApp("Editor", 2);
  EXPECT_EQ(list.Item("Editor"), nullptr);
  EXPECT_EQ(list.Count(), 1);
}

TEST(LifeList, RemovingAHandleTheEntryDoesNotHoldChangesNothing) {
  LifeList list;
  list.Add("Editor");
  // Handles 0 and 7 were never issued, so the single client with handle 1 stays.
  list.RemoveApp("Editor", 0);
  list.RemoveApp("Editor", 7);
  EXPECT_EQ(list.Item("Editor")->Count(), 1);
  EXPECT_EQ(list.Count(), 1);
}

TEST(LifeList, AbsentApplicationsAreNoneAndRemovingThemDoesNothing) {
  LifeList list;
  list.Add("Editor");
  EXPECT_EQ(list.Item("Viewer"), nullptr);
  EXPECT_NO_THROW(list.RemoveApp("Viewer", 1));
  EXPECT_NO_THROW(list.Remove("Viewer"));
  EXPECT_EQ(list.Count(), 1);
}

TEST(LifeList, RemoveTakesTheEntryWithAllItsClients) {
  LifeList list;
  list.Add("Editor");
  list.Add("Editor");
  list.Remove("EDITOR");
  EXPECT_EQ(list.Count(), 0);
}

TEST(LifeList, HandlesAreNeverReused) {
  LifeList list;
  for (int32_t h : {1, 2, 3}) EXPECT_EQ(list.Add("Editor"), h);
  for (int32_t h : {1, 2, 3}) list.RemoveApp("Editor", h);
  EXPECT_EQ(list.Count(), 0);
  // The entry is gone, yet the counter carries on at 4 rather than starting again.
  EXPECT_EQ(list.Add("Editor"), 4);
}

TEST(LifeList, EnumeratesEntriesInInsertionOrder) {
  LifeList list;
  for (const char* name : {"Viewer", "Editor", "Calc"}) list.Add(name);
  std::vector<std::string> names;
  for (const LocalClients& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Viewer", "Editor", "Calc"}));
}

TEST(LifeList, AnEmptyApplicationNameIsAKeyLikeAnyOther) {
  LifeList list;
  EXPECT_EQ(list.Add(""), 1);
  EXPECT_EQ(list.Item("")->Count(), 1);
  list.RemoveApp("", 1);
  EXPECT_EQ(list.Count(), 0);
}

TEST(LifeList, CounterOverflowRaisesErrorSixAndLeavesTheNewEntryEmpty) {
  // The constructor argument seeds the counter: starting at max-1, the first Add returns max, and
  // the next one has no handle left to issue.
  LifeList list(std::numeric_limits<int32_t>::max() - 1);
  EXPECT_EQ(list.Add("Editor"), std::numeric_limits<int32_t>::max());
  try {
    list.Add("Viewer");
    FAIL() << "no overflow";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, err::kOverflow);
  }
  // The Viewer entry is created before the handle fails, so the list holds two entries, one of
  // them empty.
  ASSERT_NE(list.Item("Viewer"), nullptr);
  EXPECT_EQ(list.Item("Viewer")->Count(), 0);
  EXPECT_EQ(list.Count(), 2);
  // The counter kept its value: the next Add fails the same way, filing nothing.
  EXPECT_THROW(list.Add("Editor"), ServiceError);
  EXPECT_EQ(list.Item("Editor")->Count(), 1);
}

TEST(LocalClients, KeysAreHashFollowedByTheDecimalHandle) {
  EXPECT_EQ(LocalClients::Key(12), "#12");
  // A negative handle keeps its minus sign after the '#'.
  EXPECT_EQ(LocalClients::Key(-12), "#-12");
  EXPECT_EQ(LocalClients::Key(0), "#0");
}

TEST(LocalClients, FindsAClientByItsHandle) {
  LocalClients clients;
  clients.Add(12);
  clients.Add(-12);
  ASSERT_NE(clients.Item(12), nullptr);
  EXPECT_EQ(clients.Item(12)->Handle, 12);
  EXPECT_EQ(clients.Item(-12)->Handle, -12);
  EXPECT_EQ(clients.Item(1), nullptr);
  // Handles come back in the order they were added, not sorted: 12 before -12.
  EXPECT_EQ(HandlesOf(clients), (std::vector<int32_t>{12, -12}));
}

TEST(LocalClients, AddingAHeldHandleFailsWithTheDuplicateKeyError) {
  LocalClients clients;
  clients.Add(5);
  try {
    clients.Add(5);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, err::kDuplicateKey);
  }
  // The failed Add leaves the first client of handle 5 as the only one.
  EXPECT_EQ(clients.Count(), 1);
}

TEST(LocalClients, RemovingAnAbsentHandleDoesNothing) {
  LocalClients clients;
  clients.Add(5);
  clients.Remove(6);
  EXPECT_EQ(clients.Count(), 1);
  clients.Remove(5);
  EXPECT_EQ(clients.Count(), 0);
}

}  // namespace
}  // namespace vendrake
