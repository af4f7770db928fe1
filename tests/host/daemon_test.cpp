// The daemon on a private bus, alone in a sandbox host: what a client sees of it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <ctime>

#include "daemon_env.h"
#include "sandbox_host.h"

namespace vendrake::host_test {
namespace {

// The daemon test environment: one host, its bus and its daemon.
class DaemonTest : public ::testing::Test {
 protected:
  // Builds the daemon on host 1 of the fixture's one-host LAN. A failed start fails the test and
  // prints everything the daemon wrote.
  void StartDaemon(Daemon::Options options = {}) {
    daemon = std::make_unique<Daemon>(lan, 1, std::move(options));
    ASSERT_TRUE(daemon->Start()) << daemon->Output().toStdString();
  }

  // Waits until the census read-out shows what is expected (the daemon's own datagrams are handled
  // on the event loop after the call that sent them has answered).
  bool CensusBecomes(Client& client, const QString& expected) {
    // Compares the whole census text on each poll until it matches or WaitUntil gives up.
    return WaitUntil([&] { return client.CensusText() == expected; });
  }

  // Logs the client on for the application and sends its first start without waiting for the
  // answer; returns once the daemon has begun its one-second wait for a peer's summary.
  QDBusPendingCall StartAndWaitForPeers(Client& client, const QString& application, QString& path) {
    path = client.Create(QStringLiteral("Vendrake.Connection"));
    client.Call(path, kConnectionIface, QStringLiteral("Initialize"), {application});
    // Sent asynchronously so the test keeps control while the daemon sits in its wait; the
    // returned pending call shows later whether and when the start answered.
    QDBusPendingCall starting = client.Bus().asyncCall(
        QDBusMessage::createMethodCall(QStringLiteral("com.orvane.Vendrake"), path, kConnectionIface,
                                       QStringLiteral("StartNetworkValidation")));
    // The wait's own log line marks its beginning, so the caller acts only once the daemon is
    // inside the wait and not before it.
    EXPECT_TRUE(WaitUntil([&] {
      std::vector<std::string> log = daemon->Log();
      return std::find(log.begin(), log.end(), "4||Waiting 1 second...") != log.end();
    }));
    return starting;
  }

  // Each test gets a fresh one-host LAN. It is declared before daemon, so the daemon is destroyed
  // first and the LAN it runs in is taken down after it.
  SandboxLan lan{1};
  std::unique_ptr<Daemon> daemon;
};

QString Addr(const Daemon& d) { return QString::fromStdString(d.Address()); }

// Every entry of a whole client life, from the first creation to the closing line of the log,
// with the level at which each is written. A is the host's address.
std::vector<std::pair<int, std::string>> WholeLife(const std::string& a, int level) {
  // Each pair holds a level and the rest of an entry; the level digit is prefixed only to entries
  // that are kept. For example, at level 3 '||UDP Initialized!' becomes '3||UDP Initialized!'. The
  // second shutdown writes its last two manager lines at level 4, so those drop out at level 3.
  std::vector<std::pair<int, std::string>> all = {
      {0, "||------ * / * ------"},
      {0, "||Vendrake V3.61.02"},
      {0, "||Level=" + std::to_string(level)},
      {3, "||LogOn(Editor)..."},
      {3, "||...LoggedOn!"},
      {3, "||StartNetworkValidation..."},
      {3, "||TCPManager.Initialize() ..."},
      {4, "||Initializing UDP :1500 ..."},
      {4, "||Bound to " + a + ":*"},
      {4, "||Sending dummy data..."},
      {3, "||UDP Initialized!"},
      {4, "|" + a + "|<- APP_REQ_SUMMARY"},
      {4, "||Waiting 1 second..."},
      {4, "|" + a + "| ->APP_REQ_SUMMARY#"},
      {4, "||Continue!"},
      {4, "|" + a + "|<- APP_REQ"},
      {3, "||TCPManager.Initialize exit!"},
      {3, "|1|LifeList handle=1   count=1"},
      {4, "||RefreshAppInfo(Editor|0|1)..."},
      {4, "|" + a + "|<- APP_INF#Editor|0|1"},
      {4, "||RefreshAppInfo exit"},
      {3, "||....started!"},
      // The machine's own datagrams come back once the start has answered.
      {4, "|" + a + "| ->APP_REQ#"},
      {4, "|" + a + "|<- APP_RES#Editor|0|1"},
      {4, "|" + a + "| ->APP_INF#Editor|0|1"},
      {4, "|" + a + "| ->APP_RES#Editor|0|1"},
      {3, "|1|Terminating Vendrake connection, Application=...Editor"},
      {3, "|1|Informing network...!"},
      {4, "||RefreshAppInfo(Editor|0|0)..."},
      {4, "|" + a + "|<- APP_INF#Editor|0|0"},
      {4, "||RefreshAppInfo exit"},
      {3, "|1|Removing from lifelist..."},
      {3, "|1|Removed from lifelist!"},
      {3, "||Terminating Vendrake ..."},
      {3, "||Terminating TCP-Manager ... *"},
      {4, "||TIC disabled!"},
      {4, "||Send_MachineDown..."},
      {4, "||Send_MachineDown exit!"},
      {4, "||Closing WinSockSend..."},
      {4, "||Closing WinSockReceive..."},
      {3, "||WinSock closed!"},
      {3, "||TCP-Manager terminated!"},
      {3, "||TCP-Manager unloaded!"},
      {3, "||Instance Count=0"},
      // The service's shutdown stops and unloads the manager once more.
      {3, "||Terminating Vendrake ..."},
      {3, "||Terminating TCP-Manager ... *"},
      {4, "||TIC disabled!"},
      {4, "||Send_MachineDown..."},
      {4, "||Send_MachineDown exit!"},
      {4, "||Closing WinSockSend..."},
      {4, "||Closing WinSockReceive..."},
      {3, "||WinSock closed!"},
      {4, "||TCP-Manager terminated!"},
      {4, "||TCP-Manager unloaded!"},
      {0, "||------ * / * ------"},
  };
  std::vector<std::pair<int, std::string>> kept;
  // Keeps entries whose level is at most the configured one, so level 0 keeps only the three
  // header lines and the closing line.
  for (auto& [lvl, entry] : all)
    if (lvl <= level) kept.emplace_back(lvl, std::to_string(lvl) + entry);
  return kept;
}

// Parameterised over log levels; each value is a separate test with its own LAN and daemon.
class WholeLifeTest : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(WholeLifeTest, WritesTheLinesOfEveryStepInOrder) {
  const int level = GetParam();
  Daemon::Options options;
  // The level fills the last digit of an eight-digit dword, so this form holds for levels 0 to 9.
  options.licenseLines = {"\"LOG_LEVEL\"=dword:0000000" + std::to_string(level)};
  StartDaemon(options);
  Client client(daemon->BusAddress());

  QString path = client.StartInstance(QStringLiteral("Editor"));
  ASSERT_FALSE(path.isEmpty()) << client.LastError().errorMessage().toStdString();
  // The machine's own APP_RES has come back.
  ASSERT_TRUE(WaitUntil([&] { return client.Counters().value(QStringLiteral("appResReceived")) == 1; }));
  ASSERT_EQ(client.Call(path, kConnectionIface, QStringLiteral("Terminate")).type(),
            QDBusMessage::ReplyMessage);
  // Release answers with an empty string on success and with the error name otherwise.
  ASSERT_EQ(client.Release(path), QString());
  // With nothing left open the daemon ends by itself, and only then is its log complete.
  ASSERT_TRUE(daemon->WaitForExit(15000)) << "the idle daemon did not end";

  std::vector<std::string> expected;
  for (auto& [lvl, entry] : WholeLife(daemon->Address(), level)) expected.push_back(entry);
  std::vector<std::string> actual = daemon->Log();
  // CompareEntries gives an empty string when the lists agree, and otherwise a description printed
  // on failure.
  std::string diff = CompareEntries(expected, actual);
  EXPECT_TRUE(diff.empty()) << diff;
}

// Level 0 keeps only the framing lines, 3 the steps, and 4 every entry.
INSTANTIATE_TEST_SUITE_P(Levels, WholeLifeTest, ::testing::Values(0, 3, 4));

TEST_F(DaemonTest, TwoInstancesOfOneApplicationCountOneAndTwoThenOneAndZero) {
  StartDaemon();
  Client client(daemon->BusAddress());
  QString first = client.StartInstance(QStringLiteral("Editor"));
  // This name differs from the first only in case. The census still counts both under one
  // application, spelt as it was first started.
  QString second = client.StartInstance(QStringLiteral("EDITOR"));
  ASSERT_FALSE(first.isEmpty());
  ASSERT_FALSE(second.isEmpty());
  EXPECT_TRUE(CensusBecomes(client, QStringLiteral("Editor=2[%1:2]").arg(Addr(*daemon))))
      << client.CensusText().toStdString();
  EXPECT_EQ(client.Release(first), QString());
  EXPECT_TRUE(CensusBecomes(client, QStringLiteral("Editor=1[%1:1]").arg(Addr(*daemon))));
  EXPECT_EQ(client.Release(second), QString());

  std::vector<std::string> steps;
  for (const std::string& entry : daemon->Log())
    if (entry.find("LifeList handle") != std::string::npos ||
        entry.find("RefreshAppInfo(") != std::string::npos)
      steps.push_back(entry);
  // Each instance gets the next handle. Each refresh carries the count after the change: 1, then
  // 2, then 1 and 0 as the two are released, each under the spelling of the instance it concerns.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "3|1|LifeList handle=1   count=1", "4||RefreshAppInfo(Editor|0|1)...",
                       "3|2|LifeList handle=2   count=2", "4||RefreshAppInfo(EDITOR|0|2)...",
                       "4||RefreshAppInfo(Editor|0|1)...", "4||RefreshAppInfo(EDITOR|0|0)..."}));
}

TEST_F(DaemonTest, ATakenCensusPortFailsTheStartWith80040204AndFilesNothing) {
  StartDaemon();
  // Another program holds port 1500 on the host.
  int holder = -1;
  {
    // A socket belongs to the network namespace it is created in. Creating it inside EnterHost's
    // scope means the later bind claims port 1500 in the daemon's host, not on the test machine.
    lan::EnterHost inHost(lan.Name(), 1);
    holder = socket(AF_INET, SOCK_DGRAM, 0);
  }
  // The zeroed address binds the port on every address of the host.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(1500);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

  Client client(daemon->BusAddress());
  QString path = client.Create(QStringLiteral("Vendrake.Connection"));
  client.Call(path, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Editor")});
  QDBusMessage reply = client.Call(path, kConnectionIface, QStringLiteral("StartNetworkValidation"));
  ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(reply.errorName(), QStringLiteral("com.orvane.Vendrake.Error.E80040204"));
  // The error body is description, number, source; the description matches the message text.
  ASSERT_EQ(reply.arguments().size(), 3);
  EXPECT_EQ(reply.arguments()[0].toString(), reply.errorMessage());
  EXPECT_EQ(reply.arguments()[1].toInt(), static_cast<int>(0x80040204u));
  EXPECT_EQ(reply.arguments()[2].toString(), QStringLiteral("Vendrake"));
  // The socket error 10048 in hex, and where the failure passed.
  EXPECT_TRUE(reply.errorMessage().contains(QStringLiteral("2740"))) << reply.errorMessage().toStdString();
  EXPECT_TRUE(reply.errorMessage().contains(QStringLiteral("TCP-Initialize")));
  // The failed start filed nothing, so the census stays empty.
  EXPECT_EQ(client.CensusText(), QString());

  // Unstarted: the client may try again once the port is free.
  close(holder);
  // With the port closed, the same unstarted object can start.
  EXPECT_EQ(client.Call(path, kConnectionIface, QStringLiteral("StartNetworkValidation")).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_TRUE(CensusBecomes(client, QStringLiteral("Editor=1[%1:1]").arg(Addr(*daemon))));
  // Had the failed start filed a client, the retry would have been handle 2; no such entry shows
  // it filed none.
  for (const std::string& entry : daemon->Log())
    EXPECT_EQ(entry.find("LifeList handle=2"), std::string::npos) << "the failed start filed a client";
  client.Release(path);
}

TEST_F(DaemonTest, ErrorsCarryTheirNumberInTheNameAndDescriptionNumberSourceInTheBody) {
  StartDaemon();
  Client client(daemon->BusAddress());
  struct Case {
    QString appName;
    QString errorName;
    int number;
  };
  // A name that would break the census records is refused with error 5.
  for (const Case& c :
       {Case{QStringLiteral("Ed|itor"), QStringLiteral("com.orvane.Vendrake.Error.E00000005"), 5},
        Case{QStringLiteral("Ed#itor"), QStringLiteral("com.orvane.Vendrake.Error.E00000005"), 5}}) {
    QString path = client.Create(QStringLiteral("Vendrake.Connection"));
    client.Call(path, kConnectionIface, QStringLiteral("Initialize"), {c.appName});
    QDBusMessage reply = client.Call(path, kConnectionIface, QStringLiteral("StartNetworkValidation"));
    EXPECT_EQ(reply.errorName(), c.errorName);
    ASSERT_EQ(reply.arguments().size(), 3);
    EXPECT_EQ(reply.arguments()[0].toString(), reply.errorMessage());
    EXPECT_FALSE(reply.errorMessage().isEmpty());
    EXPECT_EQ(reply.arguments()[1].toInt(), c.number);
    EXPECT_EQ(reply.arguments()[2].toString(), QStringLiteral("Vendrake"));
    client.Release(path);
  }
  // Refused names never reach the census.
  EXPECT_EQ(client.CensusText(), QString());

  // An unknown class name on the root server interface yields the class-not-registered error, with
  // the same three-part body.
  QDBusMessage unknown =
      client.Call(kRoot, kServer, QStringLiteral("CreateObject"), {QStringLiteral("Vendrake.Nothing")});
  EXPECT_EQ(unknown.errorName(), QStringLiteral("com.orvane.Vendrake.Error.E80040154"));
  ASSERT_EQ(unknown.arguments().size(), 3);
  EXPECT_EQ(unknown.arguments()[0].toString(), QStringLiteral("Class not registered"));
  EXPECT_EQ(unknown.arguments()[1].toInt(), static_cast<int>(0x80040154u));
}

TEST_F(DaemonTest, ObjectsAnswerOnlyTheClientThatCreatedThem) {
  StartDaemon();
  Client owner(daemon->BusAddress());
  Client other(daemon->BusAddress());
  QString path = owner.Create(QStringLiteral("Vendrake.Connection"));
  ASSERT_FALSE(path.isEmpty());
  const QString denied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
  // Method calls, property reads and Release from the other connection all get AccessDenied.
  // GetProperty renders an error as '<error NAME>'.
  EXPECT_EQ(
      other.Call(path, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Thief")}).errorName(),
      denied);
  EXPECT_EQ(other.GetProperty(path, kConnectionIface, QStringLiteral("LicenseApplicationName")),
            QStringLiteral("<error %1>").arg(denied));
  EXPECT_EQ(other.Release(path), denied);
  // Public objects are guarded in the same way as connections.
  QString publicPath = owner.Create(QStringLiteral("Vendrake.Public"));
  EXPECT_EQ(other.GetProperty(publicPath, kPublicIface, QStringLiteral("GetVersion")),
            QStringLiteral("<error %1>").arg(denied));

  // The owner still succeeds, and the other client's Initialize left no name behind.
  owner.Call(path, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Editor")});
  EXPECT_EQ(owner.GetProperty(path, kConnectionIface, QStringLiteral("LicenseApplicationName")),
            QStringLiteral("Editor"));
  EXPECT_EQ(owner.Release(path), QString());
  EXPECT_EQ(owner.Release(publicPath), QString());
}

TEST_F(DaemonTest, AKilledClientsInstancesAreTerminatedAtOnce) {
  Daemon::Options options;
  options.extraArguments = {QStringLiteral("--stay")};
  StartDaemon(options);
  QProcess holder;
  holder.start(QStringLiteral(VENDRAKE_TEST_CLIENT),
               {daemon->BusAddress(), QStringLiteral("Editor"), QStringLiteral("2")});
  // readAll runs only once a whole line has arrived. Output read without ready in it is dropped,
  // and polling goes on.
  ASSERT_TRUE(WaitUntil([&] { return holder.canReadLine() && holder.readAll().contains("ready"); }, 30000))
      << holder.readAllStandardError().toStdString();
  Client watcher(daemon->BusAddress());
  ASSERT_TRUE(CensusBecomes(watcher, QStringLiteral("Editor=2[%1:2]").arg(Addr(*daemon))));

  // SIGKILL gives the client no chance to release anything, so only the loss of its bus connection
  // can tell the daemon.
  kill(static_cast<pid_t>(holder.processId()), SIGKILL);
  holder.waitForFinished(5000);

  EXPECT_TRUE(CensusBecomes(watcher, QString())) << watcher.CensusText().toStdString();
  // Introspecting the connection folder lists its child nodes; checking for node 1 shows the
  // object itself is gone, not only uncounted.
  QDBusMessage listing =
      watcher.Call(kRoot + QStringLiteral("/Connection"),
                   QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
  EXPECT_FALSE(listing.arguments().value(0).toString().contains(QStringLiteral("<node name=\"1\"")));
  std::vector<std::string> log = daemon->Log();
  // Exactly one such entry: the instance count reached zero once.
  EXPECT_EQ(std::count(log.begin(), log.end(), "3||Instance Count=0"), 1);
}

TEST_F(DaemonTest, EndsByItselfWhenNothingHoldsIt) {
  StartDaemon();
  Client client(daemon->BusAddress());
  // Releasing the only object, a Public one with no instance ever started, is enough for the
  // daemon to exit with code 0 within 15 seconds.
  QString path = client.Create(QStringLiteral("Vendrake.Public"));
  ASSERT_FALSE(path.isEmpty());
  EXPECT_EQ(client.Release(path), QString());
  EXPECT_TRUE(daemon->WaitForExit(15000));
  EXPECT_EQ(daemon->ExitCode(), 0);
}

TEST_F(DaemonTest, BadInputGetsAClearErrorAndTheDaemonServesOn) {
  StartDaemon();
  Client client(daemon->BusAddress());
  QString path = client.Create(QStringLiteral("Vendrake.Connection"));
  // Created and at once released, so its path names an object that no longer exists.
  QString released = client.Create(QStringLiteral("Vendrake.Public"));
  ASSERT_EQ(client.Release(released), QString());

  struct Case {
    QString path, interface, member;
    QVariantList args;
    QString error;
  };
  const QString prefix = QStringLiteral("org.freedesktop.DBus.Error.");
  for (const Case& c : {
           // Wrong argument types, missing arguments and extra arguments give InvalidArgs; an
           // unknown member gives UnknownMethod; released or never-created paths give
           // UnknownObject.
           Case{path, kConnectionIface, QStringLiteral("Initialize"), {42}, prefix + "InvalidArgs"},
           Case{path, kConnectionIface, QStringLiteral("Initialize"), {}, prefix + "InvalidArgs"},
           Case{path,
                kConnectionIface,
                QStringLiteral("Terminate"),
                {QStringLiteral("x")},
                prefix + "InvalidArgs"},
           Case{kRoot, kServer, QStringLiteral("CreateObject"), {}, prefix + "InvalidArgs"},
           Case{kRoot, kServer, QStringLiteral("CreateObject"), {7}, prefix + "InvalidArgs"},
           Case{path, kConnectionIface, QStringLiteral("Fly"), {}, prefix + "UnknownMethod"},
           Case{released, kObjectIface, QStringLiteral("Release"), {}, prefix + "UnknownObject"},
           Case{released, kPublicIface, QStringLiteral("Anything"), {}, prefix + "UnknownObject"},
           Case{kRoot + QStringLiteral("/Connection/99"),
                kConnectionIface,
                QStringLiteral("Terminate"),
                {},
                prefix + "UnknownObject"},
       }) {
    QDBusMessage reply = client.Call(c.path, c.interface, c.member, c.args);
    EXPECT_EQ(reply.errorName(), c.error) << c.path.toStdString() << " " << c.member.toStdString();
  }
  // Writing the application name through the standard Properties interface is refused as
  // read-only.
  QDBusMessage readOnly = client.Call(
      path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
      {kConnectionIface, QStringLiteral("LicenseApplicationName"), QVariant::fromValue(QDBusVariant(1))});
  EXPECT_EQ(readOnly.errorName(), prefix + "PropertyReadOnly");

  // After every refused call the daemon still runs and answers.
  EXPECT_TRUE(daemon->Running());
  EXPECT_EQ(client.GetProperty(kRoot, kPublicIface, QStringLiteral("GetVersion")), QStringLiteral("3.61.02"));
  EXPECT_EQ(client.Release(path), QString());
}

TEST_F(DaemonTest, CallsOfOtherClientsRunWhileTheFirstStartWaitsForItsPeers) {
  // A long second, so that the other client's calls surely fall inside the wait.
  Daemon::Options options;
  options.secondMs = QStringLiteral("5000");
  StartDaemon(options);
  Client first(daemon->BusAddress());
  Client second(daemon->BusAddress());
  // The first start waits its whole second for a summary that no peer sends.
  QString path;
  QDBusPendingCall starting = StartAndWaitForPeers(first, QStringLiteral("Editor"), path);
  QString other = second.Create(QStringLiteral("Vendrake.Connection"));
  EXPECT_FALSE(other.isEmpty());
  EXPECT_EQ(second.GetProperty(kRoot, kPublicIface, QStringLiteral("GetVersion")), QStringLiteral("3.61.02"));
  // Still pending after the second client's calls returned, so the wait did not hold up the
  // handling of other clients.
  EXPECT_FALSE(starting.isFinished()) << "the other client's calls waited for the start";
  starting.waitForFinished();
  EXPECT_FALSE(starting.isError()) << starting.error().message().toStdString();
  second.Release(other);
  first.Release(path);
}

TEST_F(DaemonTest, AClientThatEndsWhileAnotherStartWaitsForItsPeersLeavesThatStartIntact) {
  Daemon::Options options;
  // 3000 ms leaves room for the short-lived client's whole start and release inside the wait.
  options.secondMs = QStringLiteral("3000");
  StartDaemon(options);
  Client editor(daemon->BusAddress());
  Client quick(daemon->BusAddress());
  QString path;
  QDBusPendingCall starting = StartAndWaitForPeers(editor, QStringLiteral("Editor"), path);
  // A client whose whole life falls inside Editor's wait.
  QString shortLived = quick.StartInstance(QStringLiteral("Quick"));
  ASSERT_FALSE(shortLived.isEmpty()) << quick.LastError().errorMessage().toStdString();
  EXPECT_EQ(quick.Release(shortLived), QString());

  starting.waitForFinished();
  EXPECT_FALSE(starting.isError()) << starting.error().message().toStdString();
  EXPECT_TRUE(CensusBecomes(editor, QStringLiteral("Editor=1[%1:1]").arg(Addr(*daemon))))
      << editor.CensusText().toStdString();
  editor.Release(path);
  // Quick, filed first (handle 1), ended inside the wait.
  std::vector<std::string> log = daemon->Log();
  // Iterators into the log give the order of entries. A missing Waiting or Quick entry makes the
  // comparison false.
  auto waiting = std::find(log.begin(), log.end(), "4||Waiting 1 second...");
  auto quickEnded =
      std::find(log.begin(), log.end(), "3|1|Terminating Vendrake connection, Application=...Quick");
  auto continued = std::find(log.begin(), log.end(), "4||Continue!");
  EXPECT_TRUE(waiting < quickEnded && quickEnded < continued);
}

TEST_F(DaemonTest, SigpipeAndTheUserSignalsLeaveTheDaemonServing) {
  StartDaemon();
  Client client(daemon->BusAddress());
  QString path = client.StartInstance(QStringLiteral("Editor"));
  ASSERT_FALSE(path.isEmpty());
  // After each signal a round trip over the bus must still answer, so a signal that ended or
  // stalled the daemon fails at that step.
  for (int ignored : {SIGPIPE, SIGUSR1, SIGUSR2}) {
    ASSERT_EQ(kill(static_cast<pid_t>(daemon->Pid()), ignored), 0);
    EXPECT_EQ(client.GetProperty(kRoot, kPublicIface, QStringLiteral("GetVersion")),
              QStringLiteral("3.61.02"))
        << "after signal " << ignored;
  }
  EXPECT_TRUE(daemon->Running());
  // The started instance is still counted after all three signals.
  EXPECT_EQ(client.NetCount(QStringLiteral("Editor")), 1);
  EXPECT_EQ(client.Release(path), QString());
}

TEST_F(DaemonTest, ObjectPathsCountUpAndAreNeverReused) {
  StartDaemon();
  Client client(daemon->BusAddress());
  // Class names match regardless of case, and each braced identifier selects the same class as one
  // of the names. Connections and Public objects are numbered separately, and number 1 is not
  // handed out again after its release.
  QString c1 = client.Create(QStringLiteral("vendrake.connection"));
  EXPECT_EQ(c1, kRoot + QStringLiteral("/Connection/1"));
  EXPECT_EQ(client.Release(c1), QString());
  EXPECT_EQ(client.Create(QStringLiteral("{47E9EDA7-E918-45AA-83B2-BA4736DEC49D}")),
            kRoot + QStringLiteral("/Connection/2"));
  EXPECT_EQ(client.Create(QStringLiteral("{b7f9726a-8cec-448f-a379-71bd11629f5b}")),
            kRoot + QStringLiteral("/Public/1"));
  EXPECT_EQ(client.Create(QStringLiteral("Vendrake.Public")), kRoot + QStringLiteral("/Public/2"));
}

TEST_F(DaemonTest, TheFirstIdentifyOfAProcessDrawsTheGeneratorsFirstValue) {
  StartDaemon();
  Client client(daemon->BusAddress());
  bool ok = false;
  long long n = client.GetProperty(kRoot, kPublicIface, QStringLiteral("Identify")).toLongLong(&ok);
  ASSERT_TRUE(ok);
  // The first value 0.7055475 gives a = 72; the rest is the time of day XOR a.
  EXPECT_EQ(n % 1000, 72);
  // For example, n = 45296072 gives n % 1000 = 72 and t = 45296 ^ 72 = 45304.
  long long t = (n / 1000) ^ 72;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  long long seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // The distance is taken around the clock, so a reading near midnight still passes: seconds 86399
  // against t 2 gives min(86397, 3) = 3.
  EXPECT_LE(std::min(std::llabs(seconds - t), 86400 - std::llabs(seconds - t)), 5);
}

TEST_F(DaemonTest, WatchersHearOfCensusChanges) {
  StartDaemon();
  Client client(daemon->BusAddress());
  SignalCounter changed;
  // An empty service matches the signal from any sender; changed.count is read below.
  ASSERT_TRUE(client.Bus().connect(QString(), kRoot, kCensusIface, QStringLiteral("Changed"), &changed,
                                   SLOT(Count())));
  QString path = client.StartInstance(QStringLiteral("Editor"));
  ASSERT_FALSE(path.isEmpty());
  EXPECT_TRUE(WaitUntil([&] { return changed.count > 0; }));
  client.Release(path);
}

// Runs the daemon in the sandbox host with these arguments and waits for it to give up.
struct Outcome {
  // False when the daemon was still running after 20 seconds and had to be killed.
  bool ended = false;
  int exitCode = 0;
  QString output;
};

Outcome RunDaemon(const SandboxLan& lan, const QStringList& arguments) {
  QProcess p;
  // Merged channels, so output holds both standard output and standard error.
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral(VENDRAKE_SANDBOX_LAN_SCRIPT),
          lan.ExecIn(1, QStringList{QStringLiteral("env"), QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                                    QStringLiteral(VENDRAKE_DAEMON)} +
                            arguments));
  Outcome outcome;
  outcome.ended = p.waitForFinished(20000);
  // A daemon that does not give up is killed rather than left blocking the test.
  if (!outcome.ended) p.kill(), p.waitForFinished();
  outcome.exitCode = p.exitCode();
  outcome.output = QString::fromLocal8Bit(p.readAll());
  return outcome;
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameBusSaysTheNameIsTakenAndFails) {
  StartDaemon();
  // Only --address is given; the fixture's daemon already owns the name on that bus.
  Outcome second = RunDaemon(lan, {QStringLiteral("--address"), daemon->BusAddress()});
  ASSERT_TRUE(second.ended);
  EXPECT_NE(second.exitCode, 0);
  EXPECT_TRUE(second.output.contains(QStringLiteral("com.orvane.Vendrake"))) << second.output.toStdString();
  EXPECT_TRUE(second.output.contains(QStringLiteral("taken"))) << second.output.toStdString();
  EXPECT_TRUE(daemon->Running());
}

TEST_F(DaemonTest, AMissingRegistryFileIsNamedAndTheDaemonFails) {
  StartDaemon();
  // The registry path points into a directory that does not exist, and the daemon must name that
  // path as it fails.
  Outcome bad = RunDaemon(lan, {QStringLiteral("--address"), daemon->BusAddress(),
                                QStringLiteral("--registry"), QStringLiteral("/nonexistent/vendrake.reg")});
  ASSERT_TRUE(bad.ended);
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_TRUE(bad.output.contains(QStringLiteral("/nonexistent/vendrake.reg"))) << bad.output.toStdString();
}

}  // namespace
}  // namespace vendrake::host_test
