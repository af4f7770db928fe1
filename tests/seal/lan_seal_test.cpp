/*
 * Tests LanSeal, which holds a keyring file's keys, seals outgoing datagrams and sorts each
 * incoming one as plain, opened or dropped with a SealDrop reason. Start reads the keyring once
 * and throws on an unusable file, leaving the seal off. Tick later rereads a changed file and
 * reports a failure only once until it changes. Keys shows each key's count of opened datagrams.
 * The fixture writes keyrings by rename into a per-process directory and routes every Open through
 * one helper that keeps the inner bytes and the reason.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "seal/lan_seal.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

// Three distinct 32-byte keys in hexadecimal.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');
const std::string kStranger(64, 'c');
const std::string kClassic = "\x40\x52\x53\x5B\x57\x43\x56\x2B";  // APP_REQ# scrambled
// Microseconds, in the same unit as the seal stamps.
constexpr int64_t kNow = 1'800'000'000'000'000;

class LanSealTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vendrake-lanseal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the keyring's path; every call gives the file a new inode, even when the name stays
  // the same.
  std::string Ring(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // Written beside and renamed over, as an editor or a deployment tool does.
    std::string next = path + ".new";
    std::ofstream(next) << text;
    chmod(next.c_str(), 0600);
    std::filesystem::rename(next, path);
    return path;
  }
  LanSeal Started(const std::string& path, bool migration = false) {
    LanSeal seal;
    // Read against the "too old" case below, 30 is the allowed age: a datagram opened 31 000 000
    // microseconds after its stamp is stale.
    seal.Start({path, migration, 30});
    return seal;
  }
  LanSeal::Outcome Open(LanSeal& seal, const std::string& datagram, const std::string& from,
                        int64_t now = kNow) {
    // Cleared so that each Open is checked only on what it produced.
    inner_.clear();
    return seal.Open(datagram, from, now, inner_, reason_);
  }
  std::filesystem::path dir_;
  std::string inner_;
  SealDrop reason_ = SealDrop::kUnsealed;
};

TEST_F(LanSealTest, WithoutAKeyringTheSealIsOff) {
  LanSeal seal;
  seal.Start({});
  EXPECT_FALSE(seal.On());
  // With the seal off, Tick has nothing to report.
  EXPECT_FALSE(seal.Tick(kNow).has_value());
}

TEST_F(LanSealTest, AKeyringThatCannotBeUsedFailsTheStartAndLeavesTheSealOff) {
  LanSeal seal;
  // A missing keyring throws, and the seal stays off rather than half started.
  EXPECT_THROW(seal.Start({(dir_ / "missing").string(), false, 30}), ServiceError);
  EXPECT_FALSE(seal.On());
  std::string path = Ring("open", kOld);
  chmod(path.c_str(), 0644);
  try {
    seal.Start({path, false, 30});
    FAIL() << "a keyring others can read was taken";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, 70);
  }
  EXPECT_FALSE(seal.On());
}

TEST_F(LanSealTest, EachKindOfBadDatagramIsToldApart) {
  LanSeal a = Started(Ring("a", kOld));
  LanSeal stranger = Started(Ring("s", kStranger));
  std::string sealed = a.Seal(kClassic, "10.0.0.1", kNow);

  ASSERT_EQ(Open(a, sealed, "10.0.0.1"), LanSeal::Outcome::kOpened);
  EXPECT_EQ(inner_, kClassic);

  struct Case {
    std::string what;
    std::string datagram;
    std::string from;
    int64_t now;
    LanSeal::Outcome outcome;
    SealDrop reason;
  };
  std::string changed = sealed;
  changed[40] ^= 1;
  std::string sameIdOtherKey = stranger.Seal(kClassic, "10.0.0.1", kNow);
  // The stranger's datagram is given a's key id, so the id is known but the bytes do not open
  // under a's key.
  sameIdOtherKey.replace(3, 4, sealed.substr(3, 4));
  std::string v9 = sealed;
  v9[2] = 9;
  // Each datagram except "repeat" is fresh, so only the reason under test applies. "repeat" is the
  // one already opened above, and "unknown version" counts as an unknown key. A cut or header-only
  // datagram counts as unopened, and so does a changed byte.
  const Case cases[] = {
      {"plain", kClassic, "10.0.0.1", kNow, LanSeal::Outcome::kPlain, SealDrop::kUnsealed},
      {"repeat", sealed, "10.0.0.1", kNow, LanSeal::Outcome::kDropped, SealDrop::kRepeat},
      {"from elsewhere", a.Seal(kClassic, "10.0.0.1", kNow), "10.0.0.9", kNow, LanSeal::Outcome::kDropped,
       SealDrop::kWrongSender},
      {"too old", a.Seal(kClassic, "10.0.0.1", kNow), "10.0.0.1", kNow + 31'000'000,
       LanSeal::Outcome::kDropped, SealDrop::kStale},
      {"another keyring", stranger.Seal(kClassic, "10.0.0.1", kNow), "10.0.0.1", kNow,
       LanSeal::Outcome::kDropped, SealDrop::kUnknownKey},
      {"another key under our id", sameIdOtherKey, "10.0.0.1", kNow, LanSeal::Outcome::kDropped,
       SealDrop::kUnopened},
      {"changed", changed, "10.0.0.1", kNow, LanSeal::Outcome::kDropped, SealDrop::kUnopened},
      {"cut", sealed.substr(0, 40), "10.0.0.1", kNow, LanSeal::Outcome::kDropped, SealDrop::kUnopened},
      {"header only", sealed.substr(0, 3), "10.0.0.1", kNow, LanSeal::Outcome::kDropped, SealDrop::kUnopened},
      {"unknown version", v9, "10.0.0.1", kNow, LanSeal::Outcome::kDropped, SealDrop::kUnknownKey},
      {"sender not an address", a.Seal(kClassic, "10.0.0.1", kNow), "", kNow, LanSeal::Outcome::kDropped,
       SealDrop::kWrongSender},
  };
  for (const Case& c : cases) {
    // Reset so that a reason left by an earlier case cannot satisfy this one.
    reason_ = SealDrop::kUnsealed;
    EXPECT_EQ(Open(a, c.datagram, c.from, c.now), c.outcome) << c.what;
    if (c.outcome == LanSeal::Outcome::kDropped) {
      EXPECT_EQ(reason_, c.reason) << c.what;
    }
  }
  ASSERT_EQ(a.Keys().size(), 1u);
  // Only the open before the loop succeeded; no case added to the count.
  EXPECT_EQ(a.Keys()[0].opened, 1u);
}

TEST_F(LanSealTest, StampsRiseAlsoWhenTheClockStandsStill) {
  LanSeal a = Started(Ring("a", kOld));
  LanSeal b = Started(Ring("b", kOld));
  // All 100 seals carry the same now, yet none is taken as a repeat, so each seal's stamp must be
  // above the last one.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(Open(b, a.Seal(kClassic, "10.0.0.1", kNow), "10.0.0.1"), LanSeal::Outcome::kOpened) << i;
  EXPECT_EQ(a.SealedSent(), 100u);
  EXPECT_EQ(b.Keys()[0].opened, 100u);
}

TEST_F(LanSealTest, RotationWithoutAGap) {
  // Every machine holds the old key; one after the other they take the new one beside it, then make
  // it first, then drop the old one. At no step does a datagram of one machine fail on another.
  std::string pathA = Ring("a", kOld), pathB = Ring("b", kOld);
  LanSeal a = Started(pathA), b = Started(pathB);
  const uint32_t oldId = a.Keys()[0].id;
  int64_t now = kNow;
  auto exchange = [&](const char* step) {
    // Each step moves the clock by 1000 microseconds and sends a datagram each way.
    now += 1000;
    EXPECT_EQ(Open(b, a.Seal(kClassic, "10.0.0.1", now), "10.0.0.1", now), LanSeal::Outcome::kOpened) << step;
    EXPECT_EQ(Open(a, b.Seal(kClassic, "10.0.0.2", now), "10.0.0.2", now), LanSeal::Outcome::kOpened) << step;
  };
  // The stamp of a file rewritten within one tick of the clock is told apart by its inode.
  auto reread = [&](LanSeal& seal) {
    // After a rewrite, Tick must report a successful reread.
    auto r = seal.Tick(now);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->failed) << r->text;
  };
  exchange("before");
  Ring("a", kOld + "\nnext " + kNew);
  reread(a);
  // b's file was not touched, so b has nothing to report.
  EXPECT_FALSE(b.Tick(now).has_value());
  exchange("new key beside the old on a");
  Ring("b", kOld + "\nnext " + kNew);
  reread(b);
  exchange("new key beside the old everywhere");
  Ring("a", "next " + kNew + "\n" + kOld);
  reread(a);
  // Reordering the lines makes the new key the first one.
  EXPECT_NE(a.Keys()[0].id, oldId);
  EXPECT_EQ(a.Keys()[0].label, "next");
  exchange("new key first on a");
  Ring("b", "next " + kNew + "\n" + kOld);
  reread(b);
  exchange("new key first everywhere");
  Ring("a", "next " + kNew);
  reread(a);
  Ring("b", "next " + kNew);
  reread(b);
  exchange("old key gone");
  // What each key opened is kept across the reads.
  ASSERT_EQ(a.Keys().size(), 1u);
  EXPECT_GT(a.Keys()[0].opened, 0u);
  // The old key no longer opens anything.
  LanSeal old = Started(Ring("old", kOld));
  EXPECT_EQ(Open(a, old.Seal(kClassic, "10.0.0.3", now), "10.0.0.3", now), LanSeal::Outcome::kDropped);
  EXPECT_EQ(reason_, SealDrop::kUnknownKey);
}

TEST_F(LanSealTest, AKeyringThatNoLongerReadsKeepsTheKeysAndSaysSoOnce) {
  std::string path = Ring("a", kOld);
  LanSeal a = Started(path);
  std::string sealed = a.Seal(kClassic, "10.0.0.1", kNow);
  // Now readable by others, so the next reread fails.
  chmod(path.c_str(), 0644);
  auto r = a.Tick(kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->failed);
  EXPECT_NE(r->text.find("the keys read before stay in use"), std::string::npos) << r->text;
  // The same failure is not reported a second time.
  EXPECT_FALSE(a.Tick(kNow).has_value());
  EXPECT_EQ(a.RereadError(), r->text);
  // The keys read before are still used to open.
  EXPECT_EQ(Open(a, sealed, "10.0.0.1"), LanSeal::Outcome::kOpened);
  std::filesystem::remove(path);
  // A different failure, the file gone, is reported again.
  r = a.Tick(kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->text.find("no such file"), std::string::npos);
  EXPECT_FALSE(a.Tick(kNow).has_value());
  Ring("a", kNew);
  // A keyring that reads again is reported as success and clears the kept error.
  r = a.Tick(kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->failed);
  EXPECT_TRUE(a.RereadError().empty());
}

}  // namespace
}  // namespace vendrake
