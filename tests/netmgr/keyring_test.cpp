// The census on a LAN sealed with a keyring: what goes on the wire, what is taken, and every kind
// of datagram a host without the key can send, each dropped and counted by its reason.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "census/protocol.h"
#include "join_now.h"
#include "netmgr_test_env.h"
#include "seal/lan_seal.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Three sealed hosts and one outside address; kForger only ever sends injected or self-sealed
// datagrams and is never added as a host.
constexpr const char* kA = "10.0.0.5";
constexpr const char* kB = "10.0.0.6";
constexpr const char* kC = "10.0.0.7";
constexpr const char* kForger = "10.0.0.66";
// kKey is the key every host reads from lan.keys; kOtherKey seals only for the stranger sealers,
// or as the added key after the reread.
const std::string kKey(64, '1');
const std::string kOtherKey(64, '2');

// The census as Dump gives it, applications and machines sorted: hosts that heard the same datagrams
// in another order hold the same census.
std::string Sorted(const RunningApps& census) {
  std::vector<std::string> apps;
  for (const RunningApp& app : census) {
    std::vector<std::string> machines;
    for (const Machine& machine : app.Machines())
      machines.push_back(machine.ipAddress + ":" + std::to_string(machine.appCount));
    std::sort(machines.begin(), machines.end());
    std::string text = app.name + "=" + std::to_string(app.NetCount()) + "[";
    for (size_t i = 0; i < machines.size(); ++i) text += (i ? "," : "") + machines[i];
    apps.push_back(text + "];");
  }
  std::sort(apps.begin(), apps.end());
  std::string all;
  for (const std::string& a : apps) all += a;
  return all;
}

class KeyringTest : public NetMgrTest {
 protected:
  // Writes text to dir/name, replacing any earlier file, then sets its mode, 0600 unless asked
  // otherwise; returns the path for a registry value or a sealer.
  std::string Keyring(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before chmod runs.
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  void Sealed(const std::vector<std::string>& more = {}) {
    // Every host reads the same registry and so the same keyring file; lines passed in more follow
    // the LAN_KEYRING value.
    std::vector<std::string> lines = {"\"LAN_KEYRING\"=\"" + Keyring("lan.keys", kKey + "\n") + "\""};
    lines.insert(lines.end(), more.begin(), more.end());
    WriteRegistry("", "", lines);
  }
  // A sealer of the forger's own, with the given keyring.
  LanSeal Sealer(const std::string& key) {
    LanSeal seal;
    // The file name takes the key's first character, so kKey gives forger-1.keys and kOtherKey
    // forger-2.keys, never the hosts' lan.keys; two sealers with the same key rewrite one file.
    seal.Start({Keyring("forger-" + key.substr(0, 1) + ".keys", key + "\n"), false, 30});
    return seal;
  }
  // What a drop reason counter stands at, for every host.
  static uint64_t Drops(const Host& h, uint64_t MessageTally::*reason) { return h.manager.Tally().*reason; }
};

// Three hosts with one key build the same census; every datagram on the wire except the dummy must
// look sealed and must not carry an application name in clear.
TEST_F(KeyringTest, SealedMachinesShareTheCensusAndSendNothingPlainButTheDummy) {
  Sealed();
  Host& a = AddHost(kA);
  Host& b = AddHost(kB);
  Host& c = AddHost(kC);
  StartAll();
  a.Refresh("Calc", 2);
  b.Refresh("Calc", 1);
  c.Refresh("Edit", 1);
  lan.Drain();
  for (Host* h : {&a, &b, &c})
    EXPECT_EQ(Sorted(h->census), "Calc=3[10.0.0.5:2,10.0.0.6:1];Edit=1[10.0.0.7:1];");
  int sealed = 0;
  for (const FakeLan::Datagram& d : lan.Sent()) {
    // The plain dummy is the one exception, skipped before the seal and name checks and not
    // counted.
    if (d.bytes == kDummyDatagram) continue;
    EXPECT_TRUE(LooksSealed(d.bytes)) << d.from;
    EXPECT_EQ(d.bytes.find("Calc"), std::string::npos);
    ++sealed;
  }
  EXPECT_GT(sealed, 6);
  EXPECT_EQ(a.manager.Seal().Keys().size(), 1u);
  // opened above zero shows the key opened incoming datagrams, not only sealed outgoing ones.
  EXPECT_GT(a.manager.Seal().Keys()[0].opened, 0u);
  EXPECT_THAT(TraceTexts(3, ""), Contains(HasSubstr("1 key(s), " + KeyIdText(a.manager.Seal().Keys()[0].id) +
                                                    " seals; only sealed datagrams are taken")));
}

// Once a and b agree, a receives twelve datagrams that must each be dropped for one named reason,
// leaving both censuses and a's message counters as they were.
TEST_F(KeyringTest, NothingAHostWithoutTheKeySendsChangesTheCensusAndEachDropIsCounted) {
  Sealed();
  Host& a = AddHost(kA);
  Host& b = AddHost(kB);
  StartAll();
  a.Refresh("Editor", 1);
  b.Refresh("Editor", 1);
  lan.Drain();
  const std::string before = Sorted(a.census);
  ASSERT_EQ(before, "Editor=2[10.0.0.5:1,10.0.0.6:1];");
  // Taken before the injections, so the later comparison shows none of them was counted as a
  // census message.
  const NetworkCounters counters = a.manager.Counters();

  // A sealed datagram of b, captured off the wire.
  std::string captured;
  // Keeps the last sealed datagram from b; it is replayed, resent from kForger, and used as the
  // base of the altered and truncated copies.
  for (const FakeLan::Datagram& d : lan.Sent())
    if (d.from == kB && LooksSealed(d.bytes)) captured = d.bytes;
  ASSERT_FALSE(captured.empty());
  LanSeal stranger = Sealer(kOtherKey);
  // stranger and stolenId hold the same other key; stranger's datagram is expected as unknownKey,
  // stolenId's only after four of its bytes are replaced.
  LanSeal stolenId = Sealer(kOtherKey);
  std::string wrongKey = stranger.Seal(Crypt("APP_INF#Editor|0|1000000"), kForger, WallMicros());
  // Another key made to look like ours.
  std::string sameId = stolenId.Seal(Crypt("APP_INF#Editor|0|1000000"), kForger, WallMicros());
  // With bytes 3 to 6 copied from b's capture, the same kind of datagram is expected under
  // unopened instead of unknownKey.
  sameId.replace(3, 4, captured.substr(3, 4));
  LanSeal ours = Sealer(kKey);  // the forger holds nothing like it; this stands for a stale capture
  // Sealed with the shared key but stamped 600'000'000 microseconds, ten minutes, in the past, so
  // it is expected as stale; the trace check below matches only the leading -6 of the offset.
  std::string old = ours.Seal(Crypt("APP_INF#Editor|0|5"), kB, WallMicros() - 600'000'000);
  std::string changed = captured;
  // Flips bit 0x20 of byte 35 and keeps the length; like the two truncated copies it is expected
  // as unopened.
  changed[35] ^= 0x20;

  // Each entry names sender, bytes and the counter it must raise: plain text from either address
  // is unsealed, b's capture resent from b is replayed, and the same capture from kForger is
  // wrongSender.
  const struct {
    const char* from;
    std::string bytes;
    uint64_t MessageTally::*reason;
  } attacks[] = {
      {kForger, Crypt("APP_INF#Editor|0|1000000"), &MessageTally::unsealed},
      {kB, Crypt("APP_RES_SUMMARY#Editor|0|1000000"), &MessageTally::unsealed},
      {kB, Crypt("APP_REQ#"), &MessageTally::unsealed},
      {kForger, wrongKey, &MessageTally::unknownKey},
      {kForger, sameId, &MessageTally::unopened},
      {kB, captured, &MessageTally::replayed},
      {kForger, captured, &MessageTally::wrongSender},
      {kB, old, &MessageTally::stale},
      {kB, changed, &MessageTally::unopened},
      {kB, captured.substr(0, 30), &MessageTally::unopened},
      {kB, captured.substr(0, captured.size() - 1), &MessageTally::unopened},
      {kForger, std::string("VS\x01") + std::string(60, '\x5a'), &MessageTally::unknownKey},
  };
  // Reads the counter before each injection and expects exactly one more after draining, so each
  // entry is checked alone; sender and byte count in the message tell the entries apart.
  for (const auto& attack : attacks) {
    const uint64_t dropped = Drops(a, attack.reason);
    lan.Inject(attack.from, attack.bytes);
    lan.Drain();
    EXPECT_EQ(Drops(a, attack.reason), dropped + 1) << attack.from << " " << attack.bytes.size();
  }
  for (Host* h : {&a, &b}) EXPECT_EQ(Sorted(h->census), before);
  EXPECT_EQ(a.manager.Counters(), counters) << "nothing was heard as a census message";
  // The injected APP_REQ# would open a round if it were taken.
  EXPECT_FALSE(a.manager.RoundOpen());
  // One line for each kind of trouble and sender, with what was dropped so far.
  EXPECT_THAT(TraceTexts(1, kForger), Contains("RCV-DROP: not sealed; 1 dropped so far"));
  EXPECT_THAT(TraceTexts(1, kForger),
              Contains("RCV-DROP: sealed with key " + KeyIdText(stranger.Keys()[0].id) +
                       ", which is not in the keyring; 1 dropped so far"));
  EXPECT_THAT(TraceTexts(1, kForger),
              Contains("RCV-DROP: sealed by 10.0.0.6, arrived from another address; 1 "
                       "dropped so far"));
  EXPECT_THAT(TraceTexts(1, kB), Contains("RCV-DROP: sealed datagram repeated; 1 dropped so far"));
  EXPECT_THAT(TraceTexts(1, kB),
              Contains(HasSubstr("RCV-DROP: sealed datagram outside the time window (-6")));
  // The plain DUMMY of a starting peer is no fault.
  const MessageTally tally = a.manager.Tally();
  // A dummy even from a non-host address must raise neither unsealed nor malformed.
  lan.Inject(kForger, std::string(kDummyDatagram));
  lan.Drain();
  EXPECT_EQ(a.manager.Tally().unsealed, tally.unsealed);
  EXPECT_EQ(a.manager.Tally().malformed, tally.malformed);
}

// With the keyring at 0644 the join throws before anything is sent, and the manager stays stopped
// with the seal off.
TEST_F(KeyringTest, AKeyringOthersCanReadKeepsTheMachineOutOfTheCensus) {
  WriteRegistry("", "", {"\"LAN_KEYRING\"=\"" + Keyring("lan.keys", kKey + "\n", 0644) + "\""});
  Host& a = AddHost(kA);
  ShortSecond second;
  try {
    // Called inside try so the expected ServiceError is caught; reaching FAIL means the start went
    // on.
    JoinNow(a.manager);
    FAIL() << "the start went on with a keyring others can read";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, 70);
    EXPECT_THAT(e.description, HasSubstr("readable by the service only"));
  }
  EXPECT_FALSE(a.manager.IsRunning());
  EXPECT_FALSE(a.manager.Seal().On());
  EXPECT_TRUE(lan.Sent().empty()) << "nothing went out, plain or sealed";
  EXPECT_THAT(TraceTexts(1, ""),
              Contains(HasSubstr("it must be readable by the service only (chmod 600); the "
                                 "census is not joined")));
}

TEST_F(KeyringTest, MigrationTakesPlainDatagramsOnlyFromAllowedPeers) {
  Sealed({"\"LAN_KEYRING_MIGRATION\"=dword:00000001", "\"ALLOWED_PEERS\"=\"10.0.0.5 10.0.0.6 10.0.0.8\""});
  Host& a = AddHost(kA);
  Host& b = AddHost(kB);
  StartAll();
  a.Refresh("Calc", 1);
  b.Refresh("Calc", 1);
  lan.InjectText("10.0.0.8", "APP_INF#Calc|0|2");  // a plain machine not moved yet
  lan.InjectText(kForger, "APP_INF#Calc|0|50");    // outside the list
  lan.Drain();
  // Dump, not Sorted, so the order of machines in a's census is checked as well.
  EXPECT_EQ(Dump(a.census), "Calc=4[10.0.0.5:1,10.0.0.6:1,10.0.0.8:2];");
  EXPECT_EQ(a.manager.Seal().PlainTaken(), 1u);
  EXPECT_EQ(a.manager.Tally().notAllowed, 1u);
  EXPECT_TRUE(a.manager.Seal().Migration());
  EXPECT_THAT(TraceTexts(3, ""), Contains(HasSubstr("plain datagrams are taken from ALLOWED_PEERS only")));
  // Migration only widens what is taken: everything a sends besides the dummy is still sealed.
  for (const FakeLan::Datagram& d : lan.Sent())
    if (d.from == kA && d.bytes != kDummyDatagram) {
      EXPECT_TRUE(LooksSealed(d.bytes));
    }
}

// Migration on without ALLOWED_PEERS: b's plain APP_INF is counted as unsealed, not notAllowed,
// and a's census keeps only its own Calc.
TEST_F(KeyringTest, MigrationWithoutAllowedPeersTakesNothingPlainAndSaysSo) {
  Sealed({"\"LAN_KEYRING_MIGRATION\"=dword:00000001"});
  Host& a = AddHost(kA);
  Start(a);
  a.Refresh("Calc", 1);
  lan.InjectText(kB, "APP_INF#Calc|0|2");
  lan.Drain();
  EXPECT_EQ(Dump(a.census), "Calc=1[10.0.0.5:1];");
  EXPECT_EQ(a.manager.Tally().unsealed, 1u);
  EXPECT_THAT(TraceTexts(1, ""), Contains("LAN_KEYRING_MIGRATION without ALLOWED_PEERS: no plain datagram is "
                                          "taken, only sealed ones"));
  EXPECT_THAT(TraceTexts(1, kB),
              Contains("RCV-DROP: not sealed, and the sender is not in ALLOWED_PEERS; 1 dropped so far"));
}

TEST_F(KeyringTest, TheKeyringIsReadAgainOnTheTickWhenItChanges) {
  Sealed();
  Host& a = AddHost(kA);
  Host& b = AddHost(kB);
  StartAll();
  // The id of the single key read at start, compared after the reread.
  const uint32_t oldId = a.manager.Seal().Keys()[0].id;
  // Rewritten under a new name and renamed over: a new inode, so the change is seen at once.
  std::string next = Keyring("lan.keys.new", "new " + kOtherKey + "\n" + kKey + "\n");
  std::rename(next.c_str(), (dir + "/lan.keys").c_str());
  // Only a ticks here, so only a reads the file again before these checks.
  a.manager.OnTick();
  // The new file has two lines, the added key first; Keys()[0] is the one the trace names as
  // sealing.
  ASSERT_EQ(a.manager.Seal().Keys().size(), 2u);
  EXPECT_NE(a.manager.Seal().Keys()[0].id, oldId);
  EXPECT_THAT(TraceTexts(3, ""), Contains("LAN keyring read again: 2 key(s), " +
                                          KeyIdText(a.manager.Seal().Keys()[0].id) + " seals"));
  // b reads the same file: both seal with the new key and open the old.
  b.manager.OnTick();
  a.Refresh("Calc", 1);
  b.Refresh("Calc", 3);
  lan.Drain();
  EXPECT_EQ(Sorted(a.census), "Calc=4[10.0.0.5:1,10.0.0.6:3];");
  EXPECT_EQ(Sorted(b.census), Sorted(a.census));
  // A file that no longer reads keeps the keys in use.
  chmod((dir + "/lan.keys").c_str(), 0640);
  a.manager.OnTick();
  EXPECT_EQ(a.manager.Seal().Keys().size(), 2u);
  EXPECT_THAT(a.manager.Seal().RereadError(), HasSubstr("the keys read before stay in use"));
  EXPECT_THAT(TraceTexts(1, ""), Contains(HasSubstr("the keys read before stay in use")));
}

}  // namespace
}  // namespace vendrake::netmgr_test
