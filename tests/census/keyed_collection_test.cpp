/*
 * Tests KeyedCollection<std::string>, which holds shared items under string keys. Keys compare
 * with ASCII letters folded, keep their first spelling, enumerate in insertion order and are
 * reached by one-based position. The tests cover case folding, error 457 on a duplicate key, copy
 * and move behaviour, and a long seeded random run. That run checks the collection against a plain
 * vector searched end to end with FoldKey.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/keyed_collection.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

using Collection = KeyedCollection<std::string>;

// key=item pairs in enumeration order.
std::vector<std::string> Contents(const Collection& c) {
  std::vector<std::string> out;
  for (auto it = c.begin(); it != c.end(); ++it) out.push_back(it.key() + "=" + *it);
  return out;
}

void Add(Collection& c, const std::string& key, const std::string& item) {
  c.Add(key, std::make_shared<std::string>(item));
}

TEST(KeyedCollection, FoldsAsciiLettersOnlyAndKeepsTheFirstSpelling) {
  Collection c;
  Add(c, "Editor", "1");
  EXPECT_EQ(*c.Item("EDITOR"), "1");
  EXPECT_TRUE(c.Contains("editor"));
  Add(c, "\xC9t\xE9", "2");  // bytes beyond ASCII compare as they are
  EXPECT_EQ(c.Item("\xE9t\xE9"), nullptr);
  // Only the ASCII t differs in case, so the lookup finds the second entry, the same one ItemAt(2)
  // returns.
  EXPECT_EQ(c.Item("\xC9T\xE9"), c.ItemAt(2));
  EXPECT_EQ(Contents(c), (std::vector<std::string>{"Editor=1", "\xC9t\xE9=2"}));
}

// Contents are checked after the throw, so a refused Add must leave no trace.
TEST(KeyedCollection, RefusesADuplicateKeyWithError457AndStaysAsItWas) {
  Collection c;
  Add(c, "Editor", "1");
  try {
    Add(c, "EDITOR", "2");
    FAIL() << "a second Editor was added";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, 457);
  }
  EXPECT_EQ(Contents(c), std::vector<std::string>{"Editor=1"});
}

// Twenty keys less k3 leave 19. The copy is independent: removing k4 from it leaves k4 in c. The
// moved-from collection is empty but still takes new adds.
TEST(KeyedCollection, CopiesAndMovesKeepOrderAndLeaveTheSourceUsable) {
  Collection c;
  for (int i = 0; i < 20; ++i) Add(c, "k" + std::to_string(i), std::to_string(i));
  c.Remove("k3");
  Collection copy(c);
  EXPECT_EQ(Contents(copy), Contents(c));
  copy.Remove("k4");
  EXPECT_TRUE(c.Contains("k4"));

  Collection moved(std::move(c));
  EXPECT_EQ(moved.Count(), 19);
  EXPECT_EQ(c.Count(), 0);  // NOLINT(bugprone-use-after-move): a moved-from collection is empty
  EXPECT_EQ(c.begin(), c.end());
  Add(c, "again", "x");
  EXPECT_EQ(Contents(c), std::vector<std::string>{"again=x"});

  copy = moved;
  EXPECT_EQ(Contents(copy), Contents(moved));
  moved = std::move(copy);
  EXPECT_EQ(moved.Count(), 19);
}

// Random adds and removals, by key and by position, against a plain list that is searched from
// end to end: lookups, order and count must agree after every step.
TEST(KeyedCollection, AgreesWithAPlainListOverManyRandomChanges) {
  // A fixed seed makes every run take the same steps, so a failing step number can be reproduced.
  std::mt19937 random(1500);
  Collection c;
  std::vector<std::pair<std::string, std::string>> model;
  auto find = [&](const std::string& key) {
    return std::find_if(model.begin(), model.end(),
                        [&](const auto& e) { return FoldKey(e.first) == FoldKey(key); });
  };
  for (int step = 0; step < 20000; ++step) {
    // There are 360 numeric keys and their "Ab" variants. About a third are uppercased, so "AB..."
    // and "Ab..." collide under folding, and duplicates and hits on removal are frequent.
    std::string key = "10.0." + std::to_string(random() % 3) + "." + std::to_string(random() % 120);
    if (random() % 2) key.replace(0, 2, "Ab");  // keys with letters, in varying case
    if (random() % 3 == 0) std::transform(key.begin(), key.end(), key.begin(), ::toupper);
    switch (random() % 4) {
      case 0:
      case 1:
        if (find(key) == model.end()) {
          Add(c, key, std::to_string(step));
          model.emplace_back(key, std::to_string(step));
        } else {
          EXPECT_THROW(Add(c, key, "dup"), ServiceError);
        }
        break;
      case 2:
        c.Remove(key);
        if (auto it = find(key); it != model.end()) model.erase(it);
        break;
      case 3: {
        // Positions run from 0 to size+1, so both out-of-range ends are tried; the model erases
        // only for 1 through size.
        int64_t position = static_cast<int64_t>(random() % (model.size() + 2));
        c.RemoveAt(position);
        if (position >= 1 && position <= static_cast<int64_t>(model.size()))
          model.erase(model.begin() + position - 1);
        break;
      }
    }
    ASSERT_EQ(c.Count(), static_cast<int32_t>(model.size())) << "step " << step;
    auto it = find(key);
    auto item = c.Item(key);
    ASSERT_EQ(item != nullptr, it != model.end()) << "step " << step << " key " << key;
    if (item) {
      ASSERT_EQ(*item, it->second);
    }
    // Every step checks the count and the current key. The full order and every key and position
    // lookup are compared only every 500 steps and at the last one.
    if (step % 500 == 0 || step == 19999) {
      std::vector<std::string> expected;
      for (const auto& [k, v] : model) expected.push_back(k + "=" + v);
      ASSERT_EQ(Contents(c), expected) << "step " << step;
      for (size_t p = 0; p < model.size(); ++p)
        ASSERT_EQ(*c.ItemAt(static_cast<int64_t>(p + 1)), model[p].second);
      for (const auto& [k, v] : model) ASSERT_EQ(*c.Item(k), v);
    }
  }
}

}  // namespace
}  // namespace vendrake
