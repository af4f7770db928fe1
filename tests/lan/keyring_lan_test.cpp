// Daemons on three hosts of a sandbox LAN sharing a keyring, and a forging host beside them (host 4,
// no daemon, no key) that does what a host without the key can: plain forgeries, forgeries sealed
// with another key, sealed datagrams captured off the wire and sent again (at once and after the
// window, from the sealer's address and from its own), cut datagrams and random bytes. Every census
// stays as the daemons' own instances make it, a cap at refuse refuses no start it should let go,
// and each drop is counted by its reason; host 1's usage history records none of it. Then the keys
// rotate while instances start and end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "census/protocol.h"
#include "census_peer.h"
#include "daemon_env.h"
#include "dbus/contract.h"
#include "sandbox_host.h"
#include "seal/lan_seal.h"

namespace vendrake::host_test {
namespace {

const QString kShortSecond = QStringLiteral("100");
const std::string kKey = "first " + std::string(64, '7');
const std::string kNewKey = "next " + std::string(64, '8');
const std::string kForgerKey = std::string(64, '9');
// The window of the seal in these runs, in seconds: a capture sent again after it is stale.
constexpr int kWindowSeconds = 2;

// A socket in the forger's host: it hears every broadcast to port 1500 and sends from any source
// address it is told (as a forger on a LAN can).
class Forger {
 public:
  Forger(const SandboxLan& lan, int host) : lan_(lan), host_(host) {
    lan::EnterHost inside(lan.Name(), host);
    listen_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || !lan::SocketInSandboxHost(listen_)) std::abort();
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kCensusPort);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) std::abort();
    timeval wait{0, 200000};
    setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Forger() { close(listen_); }

  // The next sealed datagram heard from `from` within the deadline; empty if none.
  std::string Capture(const std::string& from, int deadlineMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    char buffer[2048];
    while (timer.elapsed() < deadlineMs) {
      sockaddr_in source{};
      socklen_t length = sizeof source;
      ssize_t n = recvfrom(listen_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (n <= 0) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
      std::string bytes(buffer, static_cast<size_t>(n));
      if (from == text && LooksSealed(bytes)) return bytes;
    }
    return {};
  }

  // Drops what was heard so far.
  void Forget() {
    char buffer[2048];
    while (recv(listen_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  // Sends bytes to the broadcast address with the source address `as`.
  void SendAs(const std::string& as, const std::string& bytes) {
    lan::EnterHost inside(lan_.Name(), host_);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !lan::SocketInSandboxHost(fd)) std::abort();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // A source address that is not the host's own, as a forger sets it; bound to the LAN's
    // interface, since no route leads from a foreign address to the broadcast address.
    setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, as.c_str(), &source.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kCensusPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
  }

 private:
  const SandboxLan& lan_;
  int host_;
  int listen_ = -1;
};

// What the bus's Keyring tells: the mode, the key that seals, and the drops by reason.
struct KeyringSeen {
  QString mode;
  QString sealingKey;
  std::map<QString, qulonglong> dropped;
  std::map<QString, qulonglong> opened;
};

KeyringSeen KeyringOf(Client& client) {
  KeyringSeen seen;
  QDBusMessage reply = client.Call(kRoot, kCensusIface, QStringLiteral("Keyring"));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    ADD_FAILURE() << "Keyring: " << reply.errorName().toStdString() << " "
                  << reply.errorMessage().toStdString();
    return seen;
  }
  seen.mode = reply.arguments().at(0).toString();
  seen.sealingKey = reply.arguments().at(2).toString();
  const QDBusArgument keys = reply.arguments().at(3).value<QDBusArgument>();
  keys.beginArray();
  while (!keys.atEnd()) {
    QString id, label;
    qulonglong opened = 0;
    keys.beginStructure();
    keys >> id >> label >> opened;
    keys.endStructure();
    seen.opened[id] = opened;
  }
  keys.endArray();
  const QDBusArgument dropped = reply.arguments().at(4).value<QDBusArgument>();
  dropped.beginMap();
  while (!dropped.atEnd()) {
    QString reason;
    qulonglong count = 0;
    dropped.beginMapEntry();
    dropped >> reason >> count;
    dropped.endMapEntry();
    seen.dropped[reason] = count;
  }
  dropped.endMap();
  return seen;
}

class KeyringLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int host = 1; host <= 3; ++host)
      keyrings.push_back(dir.File("lan" + std::to_string(host) + ".keys"));
    for (int host = 1; host <= 3; ++host) WriteKeyring(host, kKey + "\n");
    for (int host = 1; host <= 3; ++host) {
      Daemon::Options options;
      options.extraArguments = {QStringLiteral("--stay")};
      options.secondMs = kShortSecond;
      options.licenseLines = {"\"LOG_LEVEL\"=dword:00000003",
                              "\"LAN_KEYRING\"=\"" + keyrings[static_cast<size_t>(host - 1)] + "\"",
                              "\"LAN_KEYRING_WINDOW\"=dword:0000000" + std::to_string(kWindowSeconds),
                              "\"LIMIT_ACTION\"=\"refuse\"",
                              "",
                              "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]",
                              "\"Editor\"=dword:00000004"};
      // Host 1 keeps a usage history: what a forger sends must not reach it either.
      if (host == 1) options.orvaneLines = {"\"HistoryFile\"=\"" + HistoryPath() + "\""};
      daemons.push_back(std::make_unique<Daemon>(lan, host, options));
      ASSERT_TRUE(daemons.back()->Start()) << daemons.back()->Output().toStdString();
      clients.push_back(std::make_unique<Client>(daemons.back()->BusAddress()));
      ips.push_back(QString::fromStdString(daemons.back()->Address()));
    }
  }

  std::string HistoryPath() { return dir.File("history1.db"); }

  // One column of a query on host 1's history file, read beside the running daemon.
  std::vector<std::string> HistoryColumn(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(HistoryPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open the history: " << sqlite3_errmsg(db);
      sqlite3_close(db);
      return values;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
  }

  // Written whole and renamed over, as the docs tell an administrator to.
  void WriteKeyring(int host, const std::string& text) {
    const std::string& path = keyrings[static_cast<size_t>(host - 1)];
    const std::string next = path + ".new";
    std::ofstream(next, std::ios::trunc) << text;
    chmod(next.c_str(), 0600);
    std::rename(next.c_str(), path.c_str());
  }

  ::testing::AssertionResult AllBecome(const QString& expected, int deadlineMs = 30000) {
    for (size_t d = 0; d < clients.size(); ++d) {
      QString seen;
      if (!WaitUntil([&] { return (seen = clients[d]->SortedCensusText()) == expected; }, deadlineMs))
        return ::testing::AssertionFailure() << "daemon " << d + 1 << ": expected " << expected.toStdString()
                                             << "\n  saw " << seen.toStdString();
    }
    return ::testing::AssertionSuccess();
  }

  // Every daemon's census read every 50 ms for ms: the samples that were not `expected`.
  std::vector<std::string> WrongSamples(const QString& expected, int ms) {
    std::vector<std::string> wrong;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
      for (size_t d = 0; d < clients.size(); ++d) {
        QString seen = clients[d]->SortedCensusText();
        if (seen != expected) wrong.push_back("daemon " + std::to_string(d + 1) + ": " + seen.toStdString());
      }
      QThread::msleep(50);
    }
    return wrong;
  }

  bool RequestCycles(int count) {
    const qlonglong before = clients[0]->Counters().value(QString::fromLatin1(contract::kAppReqReceived));
    return WaitUntil(
        [&] {
          return clients[0]->Counters().value(QString::fromLatin1(contract::kAppReqReceived)) >=
                 before + count;
        },
        30000);
  }

  SandboxLan lan{4};
  TempDir dir;
  std::vector<std::string> keyrings;
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Client>> clients;
  QStringList ips;
};

TEST_F(KeyringLanTest, AHostWithoutTheKeyChangesNoCensusAndNoCapDecision) {
  Forger forger(lan, 4);
  ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Editor")).isEmpty());
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Editor")).isEmpty());
  ASSERT_FALSE(clients[2]->StartInstance(QStringLiteral("Calc")).isEmpty());
  const QString census = QStringLiteral("Calc=1[%1:1];Editor=2[%2:1,%3:1]").arg(ips[2], ips[0], ips[1]);
  ASSERT_TRUE(AllBecome(census));
  for (Client* c : {clients[0].get(), clients[1].get(), clients[2].get()})
    ASSERT_EQ(KeyringOf(*c).mode, QStringLiteral("sealed"));

  const std::string victim = daemons[1]->Address();
  const std::string self = lan.Address(4);
  // A datagram sent from now on, which every daemon hears (what was queued before may come from a
  // time when a daemon was not in the exchange yet).
  forger.Forget();
  std::string captured = forger.Capture(victim);
  ASSERT_FALSE(captured.empty()) << "nothing sealed heard from " << victim;
  TempDir own;
  std::string ring = own.File("forger.keys");
  std::ofstream(ring) << kForgerKey << "\n";
  chmod(ring.c_str(), 0600);
  LanSeal wrongKey;
  wrongKey.Start({ring, false, kWindowSeconds});
  std::mt19937 random(7);
  std::string junk(120, '\0');
  for (char& c : junk) c = static_cast<char>(random());

  // Every attack, each more than once, while the census is sampled.
  for (int round = 0; round < 3; ++round) {
    forger.SendAs(self, Crypt("APP_INF#Editor|0|1000000"));
    forger.SendAs(victim, Crypt("APP_RES#Editor|0|1000000"));
    forger.SendAs(victim, Crypt("APP_RES_SUMMARY#Editor|0|1000000"));
    forger.SendAs(self, Crypt("APP_REQ#"));
    forger.SendAs(self, wrongKey.Seal(Crypt("APP_INF#Editor|0|1000000"), self, WallMicros()));
    forger.SendAs(victim, wrongKey.Seal(Crypt("APP_INF#Editor|0|1000000"), victim, WallMicros()));
    forger.SendAs(victim, captured);  // the sealer's address: a repeat
    forger.SendAs(self, captured);    // its own address: another sender
    forger.SendAs(victim, captured.substr(0, captured.size() / 2));
    std::string changed = captured;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    forger.SendAs(victim, changed);
    forger.SendAs(self, junk);
    forger.SendAs(self, "VS\x01" + junk);
  }
  EXPECT_EQ(WrongSamples(census, 1000), std::vector<std::string>{});
  // After the window, the capture is stale.
  QThread::msleep(kWindowSeconds * 1000 + 500);
  forger.SendAs(victim, captured);
  // A cap of 4 at refuse: a start that makes 3 goes.
  EXPECT_FALSE(clients[2]->StartInstance(QStringLiteral("Editor")).isEmpty())
      << clients[2]->LastError().errorMessage().toStdString();
  const QString after = QStringLiteral("Calc=1[%1:1];Editor=3[%2:1,%3:1,%1:1]").arg(ips[2], ips[0], ips[1]);
  ASSERT_TRUE(AllBecome(after));
  // Through a request cycle nothing of the forger comes back.
  ASSERT_TRUE(RequestCycles(1));
  EXPECT_EQ(WrongSamples(after, 500), std::vector<std::string>{});

  for (size_t d = 0; d < clients.size(); ++d) {
    KeyringSeen seen = KeyringOf(*clients[d]);
    SCOPED_TRACE("daemon " + std::to_string(d + 1));
    // A host's kernel drops what comes in with its own address as the source: the victim hears
    // only what the forger sent as itself.
    const bool isVictim = d == 1;
    // Three rounds of: the plain forgeries (two of them as the victim) and the junk.
    EXPECT_EQ(seen.dropped[QStringLiteral("unsealed")], isVictim ? 9u : 15u);
    // Sealed with another key (once as the victim), and junk that starts as a sealed datagram.
    EXPECT_EQ(seen.dropped[QStringLiteral("unknownKey")], isVictim ? 6u : 9u);
    EXPECT_EQ(seen.dropped[QStringLiteral("unopened")], isVictim ? 0u : 6u);  // cut, changed
    EXPECT_EQ(seen.dropped[QStringLiteral("wrongSender")], 3u);
    // Every other daemon had taken the original.
    EXPECT_EQ(seen.dropped[QStringLiteral("replayed")], isVictim ? 0u : 3u);
    EXPECT_EQ(seen.dropped[QStringLiteral("stale")], isVictim ? 0u : 1u);
    EXPECT_GT(seen.opened[seen.sealingKey], 0u);
  }
  // Host 1's history holds the real counts only: no forged total, no forger's machine. Its batches
  // are written once a second; the request cycle above took longer.
  EXPECT_EQ(HistoryColumn("SELECT MAX(c.count) FROM net_counts c JOIN applications a ON a.id = c.app "
                          "WHERE a.name = 'Editor'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(HistoryColumn("SELECT MAX(count) FROM machine_counts"), std::vector<std::string>{"1"});
  EXPECT_EQ(HistoryColumn("SELECT address FROM machines WHERE address = '" + self + "'"),
            std::vector<std::string>{});
  EXPECT_EQ(HistoryColumn("SELECT COUNT(*) FROM overdrafts"), std::vector<std::string>{"0"});

  // The drops are in the trace log, held back to a few lines a minute per sender and reason.
  std::vector<std::string> log = daemons[0]->Log();
  auto count = [&](const std::string& part) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& e) { return e.find(part) != std::string::npos; });
  };
  EXPECT_GE(count("|" + self + "|RCV-DROP: not sealed;"), 1);
  EXPECT_GE(count("|" + victim + "|RCV-DROP: sealed datagram repeated;"), 1);
  EXPECT_GE(count("|" + victim + "|RCV-DROP: sealed datagram outside the time window"), 1);
}

TEST_F(KeyringLanTest, KeysRotateWhileInstancesStartAndEndWithoutAWrongSample) {
  // Every host runs an instance, so that every network manager takes part.
  for (auto& client : clients) ASSERT_FALSE(client->StartInstance(QStringLiteral("Editor")).isEmpty());
  const QString editors = QStringLiteral("Editor=3[%1:1,%2:1,%3:1]").arg(ips[0], ips[1], ips[2]);
  QString expected = editors;
  ASSERT_TRUE(AllBecome(expected));
  const std::string steps[] = {kKey + "\n" + kNewKey + "\n", kNewKey + "\n" + kKey + "\n", kNewKey + "\n"};
  std::vector<QString> held;
  int step = 0;
  for (const std::string& text : steps) {
    for (int host = 1; host <= 3; ++host) {
      WriteKeyring(host, text);
      // An instance starts on the host whose keyring changed, and its census settles.
      QString path = clients[static_cast<size_t>(host - 1)]->StartInstance(QStringLiteral("Calc"));
      ASSERT_FALSE(path.isEmpty());
      held.push_back(path);
      ++step;
      std::map<int, int> perHost;
      for (size_t i = 0; i < held.size(); ++i) ++perHost[static_cast<int>(i % 3)];
      expected = QStringLiteral("Calc=%1[").arg(held.size());
      QStringList machines;
      for (auto [h, n] : perHost) machines << QStringLiteral("%1:%2").arg(ips[h]).arg(n);
      machines.sort();
      expected += machines.join(',') + QStringLiteral("];") + editors;
      ASSERT_TRUE(AllBecome(expected, 10000)) << "step " << step;
      EXPECT_EQ(WrongSamples(expected, 300), std::vector<std::string>{}) << "step " << step;
    }
  }
  // Instances end under the new key alone (the first of each host's), through request cycles.
  for (size_t host = 0; host < 3; ++host) ASSERT_EQ(clients[host]->Release(held[host]), QString());
  expected = QStringLiteral("Calc=6[%1:2,%2:2,%3:2];").arg(ips[0], ips[1], ips[2]) + editors;
  ASSERT_TRUE(AllBecome(expected, 10000));
  ASSERT_TRUE(RequestCycles(1));
  EXPECT_EQ(WrongSamples(expected, 300), std::vector<std::string>{});
  for (size_t d = 0; d < clients.size(); ++d) {
    KeyringSeen seen = KeyringOf(*clients[d]);
    SCOPED_TRACE("daemon " + std::to_string(d + 1));
    // The keyring holds the new key alone, and nothing failed to open on the way.
    EXPECT_EQ(seen.opened.size(), 1u);
    EXPECT_EQ(seen.dropped[QStringLiteral("unknownKey")], 0u);
    EXPECT_EQ(seen.dropped[QStringLiteral("unopened")], 0u);
    EXPECT_EQ(seen.dropped[QStringLiteral("stale")], 0u);
  }
}

}  // namespace
}  // namespace vendrake::host_test
