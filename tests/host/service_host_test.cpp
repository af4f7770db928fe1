// The service host in this process, on a private bus, over the sockets of a machine alone on the
// fake LAN: what clients on the bus see of departures, bounds, properties and a lost bus.
#include "host/service_host.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus_client.h"
#include "dbus/reply_budget.h"
#include "fake_lan.h"
#include "host/census_features.h"
#include "host/classic_rnd.h"
#include "host/dbus_names.h"
#include "lifelist/life_list.h"
#include "private_bus.h"
#include "service/service.h"
#include "service/service_observer.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/trace.h"
#include "trace_lines.h"

namespace vendrake::host_test {
namespace {

const QString kLimitsExceeded = QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded");

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceResetForTesting();
    ResetResTextsForTesting();
    Configure({});
    SetRegistryFile(registry_);
  }

  void TearDown() override {
    clients_.clear();
    host.reset();
    QDBusConnection::disconnectFromBus(kServiceConnection);
    bus_.reset();
    service_.reset();
    TraceResetForTesting();
    SetRegistryFile(std::nullopt);
  }

  // The licence values of the registry file besides the trace level ("LOG_LEVEL" at 3 unless given).
  void Configure(std::vector<std::string> lines) {
    bool levelGiven = false;
    for (const std::string& line : lines) levelGiven = levelGiven || line.rfind("\"LOG_LEVEL\"", 0) == 0;
    if (!levelGiven) lines.emplace_back("\"LOG_LEVEL\"=dword:00000003");
    WriteRegistryFile(registry_, dir_.Path(), lines);
  }

  // Brings up the bus, with limits of its own, and the service on it.
  void StartService(const test::PrivateBus::Limits& limits = {}) {
    try {
      bus_ = std::make_unique<test::PrivateBus>(std::string(), limits);
    } catch (const std::runtime_error& e) {
      GTEST_SKIP() << "no private bus here: " << e.what();
    }
    QDBusConnection serviceBus = QDBusConnection::connectToBus(BusAddress(), kServiceConnection);
    ASSERT_TRUE(serviceBus.isConnected());
    host = std::make_unique<host::ServiceHost>(serviceBus, *service_);
    ASSERT_TRUE(host->Register());
    ASSERT_TRUE(serviceBus.registerService(host::kServiceName));
  }

  Client& NewClient() {
    clients_.push_back(std::make_unique<Client>(BusAddress()));
    return *clients_.back();
  }
  // The client leaves the bus, as when its process ends.
  void Leave(Client& client) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (it->get() == &client) {
        clients_.erase(it);
        return;
      }
  }

  std::vector<std::string> Log() const { return ReadTraceEntries(dir_.File("Vendrake_LOG.txt")); }
  // The service's own connection to the bus.
  QDBusConnection ServiceBus() const { return QDBusConnection(kServiceConnection); }

  int32_t InstanceCount() const { return service_->InstanceCount(); }
  int32_t LifeListCount(const std::string& app) const {
    const LifeList* list = service_->LifeListIfAny();
    return list && list->Item(app) ? list->Item(app)->Count() : 0;
  }

  test_lan::FakeLan lan_;
  // A fresh service for every test, on a machine alone on the fake LAN.
  std::unique_ptr<Service> service_ = std::make_unique<Service>(lan_.HostSockets("10.0.0.5"));
  std::unique_ptr<host::ServiceHost> host;
  QString BusAddress() const { return QString::fromStdString(bus_->Address()); }

  std::unique_ptr<test::PrivateBus> bus_;

 private:
  const QString kServiceConnection = QStringLiteral("service-host-under-test");
  TempDir dir_;
  std::string registry_ = dir_.File("vendrake.reg");
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(ServiceHostTest, DeparturesOfMoreClientsThanTheBusGrantsMatchRulesAreAllHeard) {
  // A bus that grants each connection four match rules: the service keeps to one for departures
  // however many clients there are.
  StartService({{"max_match_rules_per_connection", 4}});
  Client& watcher = NewClient();
  const QString service = watcher.ServiceOwner();
  std::vector<Client*> leaving;
  for (int i = 0; i < 12; ++i) {
    leaving.push_back(&NewClient());
    ASSERT_FALSE(leaving.back()->StartInstance(QStringLiteral("Editor")).isEmpty())
        << leaving.back()->LastError().errorMessage().toStdString();
  }
  ASSERT_EQ(InstanceCount(), 12);
  int peakRules = watcher.MatchRules(service, /*peak=*/true);
  EXPECT_GE(peakRules, 0) << "the bus keeps no statistics";
  EXPECT_LE(peakRules, 2) << "the service's match rules grew with its clients";

  for (Client* client : leaving) Leave(*client);
  EXPECT_TRUE(WaitUntil([&] { return host->ObjectCount() == 0; }))
      << host->ObjectCount() << " objects stayed";
  EXPECT_EQ(InstanceCount(), 0);
  EXPECT_TRUE(WaitUntil([&] { return host->IsIdle(); }));
}

TEST_F(ServiceHostTest, AClientThatLeavesBeforeItsFirstCreationIsAnsweredLeavesNothingBehind) {
  StartService();
  auto client = std::make_unique<Client>(BusAddress());
  QDBusMessage create = QDBusMessage::createMethodCall(host::kServiceName, host::kRootPath, kServer,
                                                       QStringLiteral("CreateObject"));
  create << QStringLiteral("Vendrake.Connection");
  client->Bus().send(create);  // no wait for the answer
  client.reset();
  EXPECT_TRUE(WaitUntil([&] { return host->IsIdle() && InstanceCount() == 0; }))
      << host->ObjectCount() << " objects, instance count " << InstanceCount();
}

struct BoundCase {
  const char* name;
  std::vector<std::string> lines;
  int bound;  // objects one connection may hold
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ConnectionBoundTest : public ServiceHostTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(ConnectionBoundTest, RefusesTheNextCreationWithLimitsExceededUntilOneIsReleased) {
  Configure(GetParam().lines);
  StartService();
  Client& client = NewClient();
  const int bound = GetParam().bound;
  // Connections and Public objects count alike.
  std::vector<QString> held = client.CreateMany(QStringLiteral("Vendrake.Public"), bound - 1);
  ASSERT_EQ(static_cast<int>(held.size()), bound - 1) << client.LastError().errorMessage().toStdString();
  QString last = client.Create(QStringLiteral("Vendrake.Connection"));
  ASSERT_FALSE(last.isEmpty()) << client.LastError().errorMessage().toStdString();

  EXPECT_TRUE(client.Create(QStringLiteral("Vendrake.Public")).isEmpty());
  EXPECT_EQ(client.LastError().errorName(), kLimitsExceeded);
  EXPECT_TRUE(client.LastError().errorMessage().contains(QStringLiteral("MAX_OBJECTS_PER_CONNECTION")))
      << client.LastError().errorMessage().toStdString();
  EXPECT_TRUE(client.Create(QStringLiteral("Vendrake.Connection")).isEmpty());
  EXPECT_EQ(InstanceCount(), 1) << "a refused Connection counted";

  // Another connection has its own bound.
  EXPECT_FALSE(NewClient().Create(QStringLiteral("Vendrake.Public")).isEmpty());
  EXPECT_EQ(client.Release(last), QString());
  EXPECT_FALSE(client.Create(QStringLiteral("Vendrake.Public")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ConnectionBoundTest,
    ::testing::Values(BoundCase{"Default", {}, 1024},
                      BoundCase{"Configured", {"\"MAX_OBJECTS_PER_CONNECTION\"=dword:00000003"}, 3},
                      BoundCase{"ConfiguredAsText", {"\"MAX_OBJECTS_PER_CONNECTION\"=\"5\""}, 5},
                      BoundCase{
                          "UnreadableGivesTheDefault", {"\"MAX_OBJECTS_PER_CONNECTION\"=\"many\""}, 1024},
                      BoundCase{"NegativeGivesTheDefault", {"\"MAX_OBJECTS_PER_CONNECTION\"=\"-3\""}, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceHostTest, ZeroLiftsTheBoundOfAConnection) {
  Configure({"\"MAX_OBJECTS_PER_CONNECTION\"=dword:00000000", "\"MAX_OBJECTS_PER_USER\"=dword:00000000"});
  StartService();
  Client& client = NewClient();
  EXPECT_EQ(client.CreateMany(QStringLiteral("Vendrake.Public"), 1100).size(), 1100u)
      << client.LastError().errorMessage().toStdString();
}

TEST_F(ServiceHostTest, AUsersConnectionsShareTheUsersBound) {
  Configure({"\"MAX_OBJECTS_PER_CONNECTION\"=dword:00000003", "\"MAX_OBJECTS_PER_USER\"=dword:00000005"});
  StartService();
  // Every client of this test runs as the same user.
  Client& first = NewClient();
  Client& second = NewClient();
  ASSERT_EQ(first.CreateMany(QStringLiteral("Vendrake.Public"), 3).size(), 3u);
  ASSERT_EQ(second.CreateMany(QStringLiteral("Vendrake.Public"), 2).size(), 2u);
  EXPECT_TRUE(second.Create(QStringLiteral("Vendrake.Connection")).isEmpty());
  EXPECT_EQ(second.LastError().errorName(), kLimitsExceeded);
  EXPECT_TRUE(second.LastError().errorMessage().contains(QStringLiteral("MAX_OBJECTS_PER_USER")))
      << second.LastError().errorMessage().toStdString();
  EXPECT_TRUE(NewClient().Create(QStringLiteral("Vendrake.Public")).isEmpty());

  // A client that leaves gives its share back at once.
  Leave(first);
  EXPECT_TRUE(WaitUntil([&] { return !second.Create(QStringLiteral("Vendrake.Public")).isEmpty(); }));
}

// Keeps how each instance ended, by application.
class EndingsSeen : public ServiceObserver {
 public:
  void OnInstanceEnded(const InstanceInfo& instance) override {
    endings[instance.application] = instance.ending;
  }
  std::map<std::string, InstanceEnding> endings;
};

// Whoever follows the instances hears how each ended: its client's Terminate, its release, its
// client leaving the bus, or the service stopping under it.
TEST_F(ServiceHostTest, AnInstancesEndSaysHowItEnded) {
  StartService();
  EndingsSeen seen;
  service_->AddServiceObserver(&seen);
  Client& client = NewClient();
  Client& leaving = NewClient();
  const QString terminated = client.StartInstance(QStringLiteral("Terminated"));
  const QString released = client.StartInstance(QStringLiteral("Released"));
  ASSERT_FALSE(client.StartInstance(QStringLiteral("Stopped")).isEmpty());
  ASSERT_FALSE(leaving.StartInstance(QStringLiteral("Left")).isEmpty());
  EXPECT_EQ(client.Call(terminated, kConnectionIface, QStringLiteral("Terminate")).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_EQ(client.Release(terminated), QString());
  EXPECT_EQ(client.Release(released), QString());
  Leave(leaving);
  EXPECT_TRUE(WaitUntil([&] { return seen.endings.count("Left") == 1; }, 10000));
  host->ReleaseAll();
  EXPECT_EQ(seen.endings,
            (std::map<std::string, InstanceEnding>{{"Terminated", InstanceEnding::kTerminate},
                                                   {"Released", InstanceEnding::kRelease},
                                                   {"Left", InstanceEnding::kClientLeft},
                                                   {"Stopped", InstanceEnding::kServiceStopped}}));
  service_->RemoveServiceObserver(&seen);
}

TEST_F(ServiceHostTest, ADepartedClientsObjectsAreReleasedInSlicesWhileOtherCallsAreServed) {
  constexpr int kObjects = 5000;
  Configure({"\"MAX_OBJECTS_PER_CONNECTION\"=dword:00001388", "\"MAX_OBJECTS_PER_USER\"=dword:00000000"});
  StartService();
  Client& greedy = NewClient();
  Client& other = NewClient();
  ASSERT_EQ(greedy.CreateMany(QStringLiteral("Vendrake.Connection"), kObjects).size(),
            static_cast<size_t>(kObjects))
      << greedy.LastError().errorMessage().toStdString();
  ASSERT_FALSE(other.StartInstance(QStringLiteral("Editor")).isEmpty());
  ASSERT_EQ(InstanceCount(), kObjects + 1);

  Leave(greedy);
  // One turn of the loop at a time, until the release has begun.
  QDeadlineTimer deadline(30000);
  while (host->ObjectCount() == kObjects + 1 && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  ASSERT_LT(host->ObjectCount(), kObjects + 1) << "the departure went unheard";
  // The release has begun; the other client is served before it ends.
  EXPECT_EQ(other.GetProperty(host::kRootPath, kPublicIface, QStringLiteral("GetVersion")),
            QStringLiteral("3.61.02"));
  EXPECT_GT(host->ObjectCount(), 1) << "the whole release ran before the other client's call";

  EXPECT_TRUE(WaitUntil([&] { return host->ObjectCount() == 1; }, 30000));
  EXPECT_EQ(InstanceCount(), 1);
  EXPECT_FALSE(host->IsIdle());
}

TEST_F(ServiceHostTest, GetAllListsTheVersionAndDrawsNoIdentifyNumber) {
  StartService();
  Client& client = NewClient();
  QString publicObject = client.Create(QStringLiteral("Vendrake.Public"));
  ASSERT_FALSE(publicObject.isEmpty());
  ClassicRnd next = ProcessRnd();  // the process's generator as it stands
  const int32_t expectedA = IdentifyNumber(next.Next(), 0.0f) % 1000;

  for (const QString& path : {host::kRootPath, publicObject}) {
    QDBusMessage all = client.Call(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("GetAll"), {kPublicIface});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage) << all.errorMessage().toStdString();
    QVariantMap values = qdbus_cast<QVariantMap>(all.arguments().at(0));
    EXPECT_EQ(values.value(QStringLiteral("GetVersion")).toString(), QStringLiteral("3.61.02"));
    EXPECT_FALSE(values.contains(QStringLiteral("Identify")));
  }
  bool ok = false;
  long long identify =
      client.GetProperty(publicObject, kPublicIface, QStringLiteral("Identify")).toLongLong(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(identify % 1000, expectedA) << "GetAll used up a value of the sequence";
}

TEST_F(ServiceHostTest, ACreationWhoseStartUpFailsLeavesTheServiceIdleAndTheNextOneStartsIt) {
  Configure({"\"LOG_LEVEL\"=\"abc\""});
  StartService();
  Client& client = NewClient();
  EXPECT_TRUE(client.Create(QStringLiteral("Vendrake.Connection")).isEmpty());
  EXPECT_EQ(client.LastError().errorName(), QStringLiteral("com.orvane.Vendrake.Error.E0000000D"));
  EXPECT_EQ(InstanceCount(), 0);
  EXPECT_TRUE(host->IsIdle());

  Configure({"\"LOG_LEVEL\"=dword:00000003"});
  QString path = client.StartInstance(QStringLiteral("Editor"));
  ASSERT_FALSE(path.isEmpty()) << client.LastError().errorMessage().toStdString();
  std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty()) << "the service never started its log";
  EXPECT_EQ(log[1], "0||Vendrake V3.61.02");
  EXPECT_EQ(InstanceCount(), 1);
}

TEST_F(ServiceHostTest, ALostBusIsReported) {
  StartService();
  bool lost = false;
  QObject::connect(host.get(), &host::ServiceHost::BusLost, [&] { lost = true; });
  Client& client = NewClient();
  ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty());
  bus_->Kill();
  EXPECT_TRUE(WaitUntil([&] { return lost; }));
}

// The bus drops a connection that sends a message over its limit, and the service lives by its bus:
// a census read-out or a metrics text larger than the reply budget is refused with what to do
// instead, and the service serves on. Here the bus carries 1 MiB and a little more, and the budget
// is 1 MiB.
TEST_F(ServiceHostTest, RepliesLargerThanTheBusCarriesAreRefusedAndTheServiceStaysOnTheBus) {
  constexpr long kBudget = 1 << 20;
  StartService({{"max_message_size", kBudget + 16 * 1024}});
  dbus::SetReplyBudgetForTesting(kBudget);
  struct RestoreBudget {
    ~RestoreBudget() { dbus::SetReplyBudgetForTesting(0); }
  } restore;
  bool lost = false;
  QObject::connect(host.get(), &host::ServiceHost::BusLost, [&] { lost = true; });
  size_t metricsBytes = 0;
  host::CensusFeatures features(ServiceBus(), {},
                                [&] { return [n = metricsBytes] { return std::string(n, 'm'); }; });
  host->ServeOnRoot(features.Interface());
  Client& client = NewClient();

  // Applications of 200-byte names, each on one machine of another site: about 250 bytes each in
  // the read-out, so that 4,000 of them fit and 8,000 take twice what the bus carries.
  auto fill = [&](int applications) {
    for (int i = 0; i < applications; ++i)
      service_->Census().SetRemoteCount(std::to_string(i) + std::string(200, 'n'), "S/10.1.0.1", 1);
  };
  auto snapshot = [&] { return client.Call(kRoot, kCensusIface, QStringLiteral("Snapshot")); };
  fill(4000);
  QDBusMessage fits = snapshot();
  ASSERT_EQ(fits.type(), QDBusMessage::ReplyMessage) << fits.errorMessage().toStdString();
  EXPECT_EQ(qdbus_cast<QList<host::CensusAppRecord>>(fits.arguments().at(0)).size(), 4000);
  fill(8000);
  QDBusMessage over = snapshot();
  EXPECT_EQ(over.errorName(), kLimitsExceeded) << over.errorMessage().toStdString();
  EXPECT_TRUE(over.errorMessage().contains(QStringLiteral("CENSUS_MAX_")))
      << over.errorMessage().toStdString();

  auto metrics = [&](size_t bytes) {
    metricsBytes = bytes;
    return client.Call(kRoot, kCensusIface, QStringLiteral("Metrics"));
  };
  QDBusMessage text = metrics(900 * 1024);
  ASSERT_EQ(text.type(), QDBusMessage::ReplyMessage) << text.errorMessage().toStdString();
  EXPECT_EQ(text.arguments().at(0).toString().size(), 900 * 1024);
  QDBusMessage tooLong = metrics(2 * kBudget);
  EXPECT_EQ(tooLong.errorName(), kLimitsExceeded) << tooLong.errorMessage().toStdString();
  EXPECT_TRUE(tooLong.errorMessage().contains(QStringLiteral("METRICS_LISTEN")))
      << tooLong.errorMessage().toStdString();

  // Still on the bus, under its name, and serving.
  EXPECT_FALSE(client.ServiceOwner().isEmpty());
  EXPECT_EQ(client.Call(kRoot, QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_FALSE(lost);
}

const QString kAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// A call on an object: interface, member, arguments.
struct Member {
  QString interface;
  QString member;
  QVariantList args;
};

TEST_F(ServiceHostTest, EveryMemberOfAnotherClientsObjectIsDeniedAndChangesNothing) {
  StartService();
  Client& owner = NewClient();
  Client& other = NewClient();
  const QString connection = owner.Create(QStringLiteral("Vendrake.Connection"));
  const QString publicObject = owner.Create(QStringLiteral("Vendrake.Public"));
  ASSERT_FALSE(connection.isEmpty());
  ASSERT_FALSE(publicObject.isEmpty());
  owner.Call(connection, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Editor")});

  const QString name = QStringLiteral("LicenseApplicationName");
  const std::vector<Member> onConnection = {
      {kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Thief")}},
      {kConnectionIface, QStringLiteral("StartNetworkValidation"), {}},
      {kConnectionIface, QStringLiteral("Terminate"), {}},
      {kProperties, QStringLiteral("Get"), {kConnectionIface, name}},
      {kProperties, QStringLiteral("GetAll"), {kConnectionIface}},
      {kProperties,
       QStringLiteral("Set"),
       {kConnectionIface, name, QVariant::fromValue(QDBusVariant(QStringLiteral("Thief")))}},
      {QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"), {}},
      {kObjectIface, QStringLiteral("Release"), {}},
  };
  const std::vector<Member> onPublic = {
      {kProperties, QStringLiteral("Get"), {kPublicIface, QStringLiteral("GetVersion")}},
      {kProperties, QStringLiteral("Get"), {kPublicIface, QStringLiteral("Identify")}},
      {kProperties, QStringLiteral("GetAll"), {kPublicIface}},
      {kProperties,
       QStringLiteral("Set"),
       {kPublicIface, QStringLiteral("GetVersion"), QVariant::fromValue(QDBusVariant(QStringLiteral("9")))}},
      {kObjectIface, QStringLiteral("Release"), {}},
  };
  for (const auto& [path, members] :
       {std::pair{connection, onConnection}, std::pair{publicObject, onPublic}}) {
    for (const Member& m : members) {
      QDBusMessage reply = other.Call(path, m.interface, m.member, m.args);
      EXPECT_EQ(reply.errorName(), kAccessDenied) << path.toStdString() << " " << m.member.toStdString();
    }
  }

  // The owner finds its objects as it left them: named, unstarted, still there.
  EXPECT_EQ(owner.GetProperty(connection, kConnectionIface, name), QStringLiteral("Editor"));
  EXPECT_EQ(InstanceCount(), 1);
  EXPECT_EQ(service_->LifeListIfAny()->Count(), 0);
  EXPECT_EQ(host->ObjectCount(), 2);
  EXPECT_EQ(owner.Release(connection), QString());
  EXPECT_EQ(owner.Release(publicObject), QString());
}

// Runs check every few milliseconds while a start waits for its peers, until it returns true.
void WhileAStartWaits(Service& service, QObject* owner, std::function<bool()> check) {
  auto* timer = new QTimer(owner);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [&service, timer, check = std::move(check)] {
    if (service.NetworkIfAny() == nullptr || !service.NetworkIfAny()->StartWaiting()) return;
    if (check()) timer->stop();
  });
  timer->start();
}

// While it lives, the network manager's second is long enough for calls to fall inside its start.
class LongSecond {
 public:
  explicit LongSecond(const char* ms) { qputenv("VENDRAKE_SECOND_MS", ms); }
  ~LongSecond() { qputenv("VENDRAKE_SECOND_MS", "20"); }
};

TEST_F(ServiceHostTest, CallsOnOneObjectRunInTheOrderTheyCameWhileOtherObjectsAreServed) {
  StartService();
  LongSecond second("1500");
  Client& owner = NewClient();
  Client& other = NewClient();
  const QString path = owner.Create(QStringLiteral("Vendrake.Connection"));
  owner.Call(path, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Editor")});
  auto send = [&](const QString& interface, const QString& member, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(host::kServiceName, path, interface, member);
    call.setArguments(args);
    return owner.Bus().asyncCall(call);
  };
  // The start waits for the peers' summary; a rename and a read of the name come behind it.
  QDBusPendingCall start = send(kConnectionIface, QStringLiteral("StartNetworkValidation"));
  QDBusPendingCall rename = send(kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Viewer")});
  QDBusPendingCall read =
      send(kProperties, QStringLiteral("Get"), {kConnectionIface, QStringLiteral("LicenseApplicationName")});
  // Another client's object is served inside the wait; this object's later calls wait.
  QString version;
  bool startDone = true, renameDone = true;
  WhileAStartWaits(*service_, host.get(), [&] {
    version = other.GetProperty(host::kRootPath, kPublicIface, QStringLiteral("GetVersion"));
    startDone = start.isFinished();
    renameDone = rename.isFinished();
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return read.isFinished(); }));
  EXPECT_EQ(version, QStringLiteral("3.61.02"));
  EXPECT_FALSE(startDone);
  EXPECT_FALSE(renameDone) << "a call overtook the object's running call";
  EXPECT_TRUE(start.isFinished());
  EXPECT_FALSE(start.isError()) << start.error().message().toStdString();
  EXPECT_FALSE(rename.isError());
  QDBusPendingReply<QDBusVariant> name = read;
  EXPECT_EQ(name.value().variant().toString(), QStringLiteral("Viewer"));
  // Filed under the name it had when its start ran.
  EXPECT_EQ(LifeListCount("Editor"), 1);
  EXPECT_EQ(owner.Release(path), QString());
}

TEST_F(ServiceHostTest, AnOwnerThatLeavesWhileItsCallRunsLosesThePathAtOnceAndItsInstanceAfterTheCall) {
  StartService();
  LongSecond second("1500");
  auto leaving = std::make_unique<Client>(BusAddress());
  Client& watcher = NewClient();
  const QString path = leaving->Create(QStringLiteral("Vendrake.Connection"));
  leaving->Call(path, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Editor")});
  leaving->Bus().send(QDBusMessage::createMethodCall(host::kServiceName, path, kConnectionIface,
                                                     QStringLiteral("StartNetworkValidation")));
  // Its process ends in the middle of the start. The path goes as soon as the departure is heard,
  // while the start still waits; the instance stays until the start has run.
  bool pathGone = false;
  int32_t instancesThen = 0;
  QString callThen;
  WhileAStartWaits(*service_, host.get(), [&] {
    if (leaving) {
      leaving.reset();
      return false;
    }
    if (host->ObjectCount() != 0) return false;
    pathGone = true;
    instancesThen = InstanceCount();
    callThen = watcher.Call(path, kConnectionIface, QStringLiteral("Terminate")).errorName();
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return pathGone; }));
  EXPECT_EQ(instancesThen, 1) << "the instance ended under its running call";
  EXPECT_EQ(callThen, QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));

  // Once the start has run, the release step ends the instance: nothing stays filed or counted.
  EXPECT_TRUE(WaitUntil([&] { return InstanceCount() == 0 && host->IsIdle(); }));
  EXPECT_EQ(service_->LifeListIfAny(), nullptr);
  std::vector<std::string> log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "3|1|Terminating Vendrake connection, Application=...Editor"),
            log.end());
}

}  // namespace
}  // namespace vendrake::host_test
