// The History interface end to end without a daemon: the adaptor served on a private bus by a
// stand-in root object, read by the client library and by raw sd-bus calls. The signatures of the
// replies are checked against the checked-in introspection XML.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <malloc.h>
#include <pwd.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QXmlStreamReader>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>

#include "dbus/reply_budget.h"
#include "history/dbus/history_adaptor.h"
#include "history/dbus/history_feature.h"
#include "history/dbus/history_readers.h"
#include "history/dbus/history_runtime.h"
#include "history/history_settings.h"
#include "history/process_identity.h"
#include "history/usage_report.h"
#include "history_fixture.h"
#include "private_bus.h"
#include "proc_status.h"
#include "sanitizer.h"
#include "support/registry.h"
#include "support/trace.h"
#include "vendrake/error.h"
#include "vendrake/history.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::kT0;
using testing::TempDir;

const QString kRoot = QStringLiteral("/com/orvane/Vendrake");

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root object as the service's host serves it: History calls go to the adaptor.
class StandInRoot : public QDBusVirtualObject {
 public:
  explicit StandInRoot(HistoryAdaptor& adaptor) : adaptor_(adaptor) {}
  QString introspect(const QString&) const override {
    return "<node>\n" + HistoryAdaptor::IntrospectionXml() + "</node>\n";
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (!HistoryAdaptor::Handles(message)) return false;
    connection.send(adaptor_.Invoke(message));
    return true;
  }

 private:
  HistoryAdaptor& adaptor_;
};

// Runs work on a thread of its own while this thread serves the bus.
template <typename F>
auto Served(F work) {
  auto result = std::async(std::launch::async, work);
  while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return result.get();
}

// The out signatures of each method in the XML.
std::map<std::string, std::string> OutSignatures() {
  std::map<std::string, std::string> out;
  QXmlStreamReader xml("<node>" + HistoryAdaptor::IntrospectionXml() + "</node>");
  std::string method;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("method")) {
      method = xml.attributes().value("name").toString().toStdString();
      out[method];
    } else if (xml.name() == QLatin1String("arg") &&
               xml.attributes().value("direction") == QLatin1String("out")) {
      out[method] += xml.attributes().value("type").toString().toStdString();
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return out;
}

class HistoryDBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "history_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }

  void Serve(const std::string& file) {
    recorder_ = testing::MakeRecorder(file, clock_, notes_);
    adaptor_ =
        std::make_unique<HistoryAdaptor>(*recorder_, [](std::string_view app) -> std::optional<int32_t> {
          if (app == "Editor") return 2;
          return std::nullopt;
        });
    // The tests read as the service's readers do, unless they choose who calls.
    Readers readers;
    readers.callerUid = [this](const QString&) { return callerUid_; };
    readers.readsAll = [this](uint32_t) { return callerReadsAll_; };
    adaptor_->IdentifyCallers(std::move(readers));
    root_ = std::make_unique<StandInRoot>(*adaptor_);
    connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        QString::fromStdString(bus_->Address()), QStringLiteral("history-test")));
    ASSERT_TRUE(connection_->isConnected());
    ASSERT_TRUE(connection_->registerVirtualObject(kRoot, root_.get(), QDBusConnection::SingleNode));
    ASSERT_TRUE(connection_->registerService(QStringLiteral("com.orvane.Vendrake")));
  }

  void TearDown() override {
    if (connection_) {
      connection_->unregisterObject(kRoot);
      connection_.reset();
      QDBusConnection::disconnectFromBus(QStringLiteral("history-test"));
    }
  }

  // A service run: Editor up to 3 on the network, two local instances, one of them ended.
  void Record() {
    recorder_->OnServiceStarted();
    InstanceRecord ann{"Editor", 1, 1001, "ann", 501, "/usr/bin/editor a.txt", 0, 0, InstanceEnd::kRunning};
    InstanceRecord bob{"Calc", 2, 1002, "bob", 502, "calc --x", 0, 0, InstanceEnd::kRunning};
    auto change = [&](int32_t count) {
      CountChange c = testing::NetChange("Editor", count);
      recorder_->OnCensusChanged(std::span<const CountChange>(&c, 1));
    };
    clock_.now = kT0 + 1000;
    change(1);
    clock_.now = kT0 + 2000;
    recorder_->OnInstanceStarted(ann);
    clock_.now = kT0 + 3000;
    recorder_->OnInstanceStarted(bob);
    clock_.now = kT0 + 5000;
    change(3);
    clock_.now = kT0 + 8000;
    recorder_->OnInstanceEnded(2, InstanceEnd::kClientLeft);
    clock_.now = kT0 + 9000;
    change(2);
    recorder_->OnOverdraft({"Editor", 2, kT0 + 5000, kT0 + 9000, 3});
    clock_.now = kT0 + 20000;
    recorder_->Tick(clock_.now);
  }

  Bus ClientBus() { return Bus::AtAddress(bus_->Address()); }

  // "<error name>: <description>" of what call did with the history's client, or "no error".
  template <typename Call>
  std::string ErrorOf(Call call) {
    return Served([&]() -> std::string {
      try {
        call(vendrake::History(ClientBus()));
      } catch (const vendrake::Error& e) {
        return e.Name + ": " + e.Description;
      }
      return "no error";
    });
  }

  // Before Serve: a bus that carries no message over maxMessageSize bytes.
  void NarrowTheBus(long maxMessageSize) {
    bus_ = std::make_unique<test::PrivateBus>(std::string(),
                                              test::PrivateBus::Limits{{"max_message_size", maxMessageSize}});
  }

  std::optional<uint32_t> callerUid_ = 0;
  bool callerReadsAll_ = true;
  std::unique_ptr<test::PrivateBus> bus_ = std::make_unique<test::PrivateBus>();
  TempDir dir_;
  FakeClock clock_;
  std::vector<std::string> notes_;
  std::unique_ptr<HistoryRecorder> recorder_;
  std::unique_ptr<HistoryAdaptor> adaptor_;
  std::unique_ptr<StandInRoot> root_;
  std::unique_ptr<QDBusConnection> connection_;
};

TEST_F(HistoryDBus, AReportReadOverTheBusIsTheReportOfTheFile) {
  Serve(dir_.Path("history.db"));
  Record();
  std::vector<int64_t> b = {kT0 - 1000, kT0 + 4000, kT0 + 8000, kT0 + 20000};
  HistoryReport got = Served([&] { return vendrake::History(ClientBus()).Report(b, {}, false); });

  ReportQuery query;
  query.boundaries = b;
  UsageReport want = BuildUsageReport(*recorder_->Store(), query, clock_.now);
  ASSERT_EQ(want.applications.size(), 1u);
  ASSERT_EQ(got.Steps.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const StepFigures& f = want.applications[0].steps[k];
    EXPECT_EQ(got.Steps[k].Application, "Editor");
    EXPECT_EQ(got.Steps[k].Step, static_cast<int32_t>(k));
    EXPECT_EQ(got.Steps[k].Peak, f.peak);
    EXPECT_DOUBLE_EQ(got.Steps[k].Average, f.average);
    EXPECT_EQ(got.Steps[k].InUseMs, f.inUseMs);
    EXPECT_EQ(got.Steps[k].SeenMs, f.seenMs);
  }
  EXPECT_EQ(got.Steps[1].Peak, 3);
  ASSERT_EQ(got.Unseen.size(), 1u);
  EXPECT_EQ(got.Unseen[0].BeginMs, kT0 - 1000);
  EXPECT_EQ(got.Unseen[0].EndMs, kT0);
  ASSERT_EQ(got.Caps.size(), 1u);
  EXPECT_EQ(got.Caps[0].Cap, 2);
  ASSERT_EQ(got.Overdrafts.size(), 1u);
  EXPECT_EQ(got.Overdrafts[0].Peak, 3);
  EXPECT_EQ(got.Overdrafts[0].EndMs, kT0 + 9000);

  HistoryReport local = Served([&] { return vendrake::History(ClientBus()).Report(b, {"calc"}, true); });
  ASSERT_EQ(local.Steps.size(), 3u);
  EXPECT_EQ(local.Steps[0].Application, "Calc");
  EXPECT_EQ(local.Steps[0].Peak, 1);
  EXPECT_EQ(local.Steps[0].InUseMs, 1000);
  EXPECT_EQ(local.Steps[2].Peak, 0);
}

TEST_F(HistoryDBus, WhoRanWhatIsReadWithUserProcessCommandAndHowItEnded) {
  Serve(dir_.Path("history.db"));
  Record();
  std::vector<HistoryInstance> running = Served([&] { return vendrake::History(ClientBus()).Running(); });
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].User, "ann");
  EXPECT_EQ(running[0].Uid, 1001u);
  EXPECT_EQ(running[0].Pid, 501u);
  EXPECT_EQ(running[0].Command, "/usr/bin/editor a.txt");
  EXPECT_EQ(running[0].StartMs, kT0 + 2000);
  EXPECT_EQ(running[0].EndMs, 0);
  EXPECT_EQ(running[0].How, "");

  std::vector<HistoryInstance> all =
      Served([&] { return vendrake::History(ClientBus()).Instances(kT0, kT0 + 20000); });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].User, "bob");
  EXPECT_EQ(all[1].EndMs, kT0 + 8000);
  EXPECT_EQ(all[1].How, "client left the bus");

  HistoryStatus status = Served([&] { return vendrake::History(ClientBus()).Status(); });
  EXPECT_EQ(status.File, dir_.Path("history.db"));
  EXPECT_TRUE(status.Recording);
  EXPECT_EQ(status.Fault, "");
}

TEST_F(HistoryDBus, RepliesHaveTheSignaturesOfTheIntrospectionData) {
  Serve(dir_.Path("history.db"));
  Record();
  std::map<std::string, std::string> want = OutSignatures();
  ASSERT_EQ(want.size(), 5u);
  auto signatureOf = [&](const char* member, const char* types, auto... args) {
    return Served([&] {
      sd_bus* bus = nullptr;
      sd_bus_new(&bus);
      sd_bus_set_address(bus, bus_->Address().c_str());
      sd_bus_set_bus_client(bus, 1);
      sd_bus_start(bus);
      sd_bus_message* reply = nullptr;
      sd_bus_error error = {};
      int r = sd_bus_call_method(bus, "com.orvane.Vendrake", "/com/orvane/Vendrake",
                                 "com.orvane.Vendrake.History", member, &error, &reply, types, args...);
      std::string signature =
          r >= 0 ? sd_bus_message_get_signature(reply, 1) : std::string("error ") + error.name;
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      sd_bus_flush_close_unref(bus);
      return signature;
    });
  };
  EXPECT_EQ(signatureOf("Report", "axasb", 2, kT0, kT0 + 1000, 0, 0), want["Report"]);
  EXPECT_EQ(signatureOf("Instances", "xx", kT0, kT0 + 1000), want["Instances"]);
  EXPECT_EQ(signatureOf("Running", ""), want["Running"]);
  EXPECT_EQ(signatureOf("Status", ""), want["Status"]);
  EXPECT_EQ(signatureOf("Extent", ""), want["Extent"]);
}

TEST_F(HistoryDBus, TheExtentIsTheFirstSessionsStartAndEveryNamedApplication) {
  Serve(dir_.Path("history.db"));
  recorder_->OnServiceStarted();
  clock_.now = kT0 + 1000;
  recorder_->Tick(clock_.now);
  // A file with a session and no application yet.
  HistoryExtent young = Served([&] { return vendrake::History(ClientBus()).Extent(); });
  EXPECT_EQ(young.FirstMs, kT0);
  EXPECT_TRUE(young.Applications.empty());
  // Names in order of their letters, whatever the case; an application used only long ago counts.
  for (const char* app : {"editor", "Calc", "Draw"}) {
    CountChange c = testing::NetChange(app, 1);
    recorder_->OnCensusChanged(std::span<const CountChange>(&c, 1));
  }
  recorder_->OnServiceStopped();
  clock_.now = kT0 + 60000;
  recorder_->OnServiceStarted();
  recorder_->Tick(clock_.now);
  HistoryExtent later = Served([&] { return vendrake::History(ClientBus()).Extent(); });
  EXPECT_EQ(later.FirstMs, kT0);
  EXPECT_EQ(later.Applications, (std::vector<std::string>{"Calc", "Draw", "editor"}));
}

TEST_F(HistoryDBus, BadArgumentsAndAnUnusableFileAreErrorsOfTheirOwn) {
  Serve(dir_.Path("missing/history.db"));
  std::string unavailable = ErrorOf([](const vendrake::History& h) { h.Report({kT0, kT0 + 1}, {}, false); });
  EXPECT_EQ(unavailable.rfind("com.orvane.Vendrake.History.Error.Unavailable: ", 0), 0u) << unavailable;
  EXPECT_NE(unavailable.find("does not exist"), std::string::npos) << unavailable;
  std::string noExtent = ErrorOf([](const vendrake::History& h) { h.Extent(); });
  EXPECT_EQ(noExtent.rfind("com.orvane.Vendrake.History.Error.Unavailable: ", 0), 0u) << noExtent;
  // Who runs what is known without the file.
  EXPECT_EQ(ErrorOf([](const vendrake::History& h) { h.Running(); }), "no error");

  std::string backwards = ErrorOf([](const vendrake::History& h) { h.Report({kT0 + 5, kT0}, {}, false); });
  EXPECT_EQ(backwards.rfind("org.freedesktop.DBus.Error.InvalidArgs", 0), 0u) << backwards;
  std::string one = ErrorOf([](const vendrake::History& h) { h.Report({kT0}, {}, false); });
  EXPECT_EQ(one.rfind("org.freedesktop.DBus.Error.InvalidArgs", 0), 0u) << one;
  std::string reversed = ErrorOf([](const vendrake::History& h) { h.Instances(kT0 + 5, kT0); });
  EXPECT_EQ(reversed.rfind("org.freedesktop.DBus.Error.InvalidArgs", 0), 0u) << reversed;
}

// The bus drops a connection that sends a message over its limit, and the service lives by its bus:
// a reply larger than the budget is refused with what to ask instead, and the service serves on.
// Here the bus carries 1 MiB and a little more, and the budget is 1 MiB.
TEST_F(HistoryDBus, RepliesLargerThanTheBusCarriesAreRefusedAndTheServiceStaysOnTheBus) {
  constexpr long kBudget = 1 << 20;
  NarrowTheBus(kBudget + 16 * 1024);
  dbus::SetReplyBudgetForTesting(kBudget);
  struct RestoreBudget {
    ~RestoreBudget() { dbus::SetReplyBudgetForTesting(0); }
  } restore;
  Serve(dir_.Path("history.db"));
  recorder_->OnServiceStarted();
  // 400 instances with command lines of 4,000 bytes, as /proc may show them: the first 200 of them
  // take about 800 KiB in a reply, all of them twice that.
  const std::string args(4000, 'x');
  for (int32_t i = 1; i <= 400; ++i) {
    clock_.now = kT0 + i * 1000;
    recorder_->OnInstanceStarted(
        {"Editor", i, 1001, "ann", static_cast<uint32_t>(500 + i), args, 0, 0, InstanceEnd::kRunning});
  }
  clock_.now = kT0 + 500'000;
  recorder_->Tick(clock_.now);

  const std::string kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded: ";
  std::string all = ErrorOf([](const vendrake::History& h) { h.Instances(kT0, kT0 + 500'000); });
  EXPECT_EQ(all.rfind(kLimitsExceeded, 0), 0u) << all;
  EXPECT_NE(all.find("shorter period"), std::string::npos) << all;
  std::string running = ErrorOf([](const vendrake::History& h) { h.Running(); });
  EXPECT_EQ(running.rfind(kLimitsExceeded, 0), 0u) << running;

  // What fits goes out whole, on the same connection.
  std::vector<HistoryInstance> half =
      Served([&] { return vendrake::History(ClientBus()).Instances(kT0, kT0 + 200'500); });
  ASSERT_EQ(half.size(), 200u);
  EXPECT_EQ(half.back().Command, args);

  // A report of this machine's instances in 100,000 steps is refused, one of a tenth of that is not.
  auto steps = [](int n) {
    std::vector<int64_t> b;
    for (int k = 0; k <= n; ++k) b.push_back(kT0 + k * 5);
    return b;
  };
  std::string report = ErrorOf([&](const vendrake::History& h) { h.Report(steps(100'000), {}, true); });
  EXPECT_EQ(report.rfind(kLimitsExceeded, 0), 0u) << report;
  EXPECT_NE(report.find("fewer steps"), std::string::npos) << report;
  HistoryReport tenth =
      Served([&] { return vendrake::History(ClientBus()).Report(steps(10'000), {}, true); });
  EXPECT_EQ(tenth.Steps.size(), 10'000u);
  EXPECT_TRUE(connection_->isConnected());
}

struct ViewerCase {
  const char* who;
  std::optional<uint32_t> uid;
  bool reader;
  bool seesAnn;  // uid 1001
  bool seesBob;  // uid 1002
};

// A caller sees the handle, process and command line of its own instances only, unless it is
// root or in the readers' group; of the others the application, the user and the times. The
// replies keep their signature: the fields left out are 0 and empty.
TEST_F(HistoryDBus, ACallerSeesOnlyItsOwnCommandLinesUnlessItReadsThemAll) {
  Serve(dir_.Path("history.db"));
  Record();
  const ViewerCase cases[] = {
      {"ann", 1001, false, true, false},
      {"bob", 1002, false, false, true},
      {"carol", 1003, false, false, false},
      {"a member of the readers' group", 1003, true, true, true},
      {"a caller the bus cannot name", std::nullopt, true, false, false},
  };
  for (const ViewerCase& c : cases) {
    SCOPED_TRACE(c.who);
    callerUid_ = c.uid;
    callerReadsAll_ = c.reader;
    auto check = [](const HistoryInstance& i, bool whole, int32_t handle, uint32_t pid,
                    const std::string& command) {
      EXPECT_EQ(i.Handle, whole ? handle : 0) << i.User;
      EXPECT_EQ(i.Pid, whole ? pid : 0u) << i.User;
      EXPECT_EQ(i.Command, whole ? command : "") << i.User;
    };
    std::vector<HistoryInstance> running = Served([&] { return vendrake::History(ClientBus()).Running(); });
    ASSERT_EQ(running.size(), 1u);
    check(running[0], c.seesAnn, 1, 501, "/usr/bin/editor a.txt");
    EXPECT_EQ(running[0].Application, "Editor");
    EXPECT_EQ(running[0].User, "ann");
    EXPECT_EQ(running[0].Uid, 1001u);
    EXPECT_EQ(running[0].StartMs, kT0 + 2000);

    std::vector<HistoryInstance> all =
        Served([&] { return vendrake::History(ClientBus()).Instances(kT0, kT0 + 20000); });
    ASSERT_EQ(all.size(), 2u);
    check(all[0], c.seesAnn, 1, 501, "/usr/bin/editor a.txt");
    check(all[1], c.seesBob, 2, 502, "calc --x");
    EXPECT_EQ(all[1].Application, "Calc");
    EXPECT_EQ(all[1].User, "bob");
    EXPECT_EQ(all[1].StartMs, kT0 + 3000);
    // When it ended is no secret: an ended instance must not read as one that runs.
    EXPECT_EQ(all[1].EndMs, kT0 + 8000);
    EXPECT_EQ(all[1].How, "client left the bus");
  }
}

// Who calls is the bus's word; who reads everything is root and the readers' group by name.
TEST_F(HistoryDBus, CallersAreKnownByTheBusAndReadersByTheirGroups) {
  Serve(dir_.Path("history.db"));
  Readers readers = Readers::On(*connection_);
  EXPECT_EQ(readers.callerUid(connection_->baseService()), std::optional<uint32_t>(::geteuid()));
  EXPECT_EQ(readers.callerUid(QStringLiteral(":1.9999")), std::nullopt);

  EXPECT_TRUE(ReadsEveryInstance(0, "no-such-group-here"));
  // getpwnam's entry lasts until its next call.
  const passwd* daemon = ::getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const uint32_t daemonUid = daemon->pw_uid;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uint32_t nobodyUid = nobody->pw_uid;
  EXPECT_TRUE(ReadsEveryInstance(daemonUid, "daemon"));  // its primary group
  EXPECT_FALSE(ReadsEveryInstance(nobodyUid, "daemon"));
  EXPECT_FALSE(ReadsEveryInstance(daemonUid, "no-such-group-here"));
  EXPECT_FALSE(ReadsEveryInstance(4'000'000'000u, "daemon"));  // a uid without a name

  std::string reg = dir_.Path("vendrake.reg");
  auto write = [&](const std::string& values) {
    std::ofstream(reg, std::ios::trunc) << "Windows Registry Editor Version 5.00\r\n\r\n"
                                        << "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n"
                                        << values;
  };
  SetRegistryFile(reg);
  write("");
  EXPECT_EQ(HistoryReadersGroupSetting(), "vendrake");
  write("\"HistoryReadersGroup\"=\"daemon\"\r\n");
  EXPECT_EQ(HistoryReadersGroupSetting(), "daemon");
  EXPECT_TRUE(readers.readsAll(daemonUid));
  EXPECT_FALSE(readers.readsAll(nobodyUid));
  SetRegistryFile(std::nullopt);
}

// The peak of this process's resident memory (VmHWM), in KiB; 0 when it cannot be read.
long PeakResidentKiB() { return host_test::ProcStatusKiB("/proc/self/status", "VmHWM"); }

long ResidentKiB() { return host_test::ProcStatusKiB("/proc/self/status", "VmRSS"); }

// A reply refused for its size is refused before it is built: 10,000 instances with command lines
// of 4,000 bytes (about 40 MiB in a reply, over the 24 MiB budget) cost the service a few records
// at a time, where building them took some 200 MB.
TEST_F(HistoryDBus, AnOversizedInstancesReplyIsRefusedWithoutBeingBuilt) {
  if (VENDRAKE_UNDER_ASAN) GTEST_SKIP() << "the address sanitizer keeps freed memory in its quarantine";
  Serve(dir_.Path("history.db"));
  recorder_->OnServiceStarted();
  clock_.now = kT0 + 1000;
  recorder_->Tick(clock_.now);
  // Written straight into the file: what the recorder keeps of a command line is its own affair.
  WriteBatch batch;
  batch.atMs = kT0 + 2000;
  const std::string args(4000, 'x');
  for (int32_t i = 1; i <= 10'000; ++i) {
    batch.instances.push_back({"Editor", 1000 + i, 1001, "ann", static_cast<uint32_t>(i),
                               args + std::to_string(i), kT0 + 1000 + i, 0, InstanceEnd::kRunning});
  }
  recorder_->Store()->Write(batch);
  batch = {};
  ::malloc_trim(0);

  // The peak is counted from here (writing 5 to clear_refs starts VmHWM again at VmRSS).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = ResidentKiB();
  ASSERT_GT(before, 0);
  if (PeakResidentKiB() > before + 1024) GTEST_SKIP() << "this kernel cannot start the peak again";
  std::string refused = ErrorOf([](const vendrake::History& h) { h.Instances(kT0, kT0 + 100'000); });
  const long grown = PeakResidentKiB() - before;
  EXPECT_EQ(refused.rfind("org.freedesktop.DBus.Error.LimitsExceeded: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("The reply to Instances would take"), std::string::npos) << refused;
  RecordProperty("PeakGrowthKiB", std::to_string(grown));
  std::printf("the refused Instances call grew the peak resident memory by %ld KiB\n", grown);
  // Well under the reply's own size; building it took several times that.
  EXPECT_LT(grown, 16 * 1024) << "KiB";
}

TEST_F(HistoryDBus, AClientIsDescribedByTheBussCredentialsAndItsCommandLine) {
  Serve(dir_.Path("history.db"));
  InstanceInfo mine{"Editor", 7, {connection_->baseService().toStdString(), std::nullopt, std::nullopt}};
  InstanceRecord me = HistoryFeature::Describe(mine, *connection_);
  EXPECT_EQ(me.application, "Editor");
  EXPECT_EQ(me.handle, 7);
  EXPECT_EQ(me.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(me.uid, static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(me.user, UserName(me.uid));
  EXPECT_NE(me.command.find("history_dbus_test"), std::string::npos) << me.command;
  // A client that has left is described by what the service was told of it, here nothing.
  InstanceInfo gone{"Editor", 8, {":1.9999", std::nullopt, std::nullopt}};
  InstanceRecord left = HistoryFeature::Describe(gone, *connection_);
  EXPECT_EQ(left.pid, 0u);
  EXPECT_EQ(left.user, "");
}

TEST_F(HistoryDBus, HistoryIsKeptOnlyWhereHistoryFileIsSetAndTicksOnceASecond) {
  std::string reg = dir_.Path("vendrake.reg");
  auto write = [&](const std::string& values) {
    std::ofstream(reg, std::ios::trunc) << "Windows Registry Editor Version 5.00\r\n\r\n"
                                        << "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n"
                                        << values;
  };
  SetRegistryFile(reg);
  write("");
  EXPECT_EQ(HistoryRuntime::FromSettings(), nullptr);
  write("\"HistoryFile\"=\"" + dir_.Path("history.db") + "\"\r\n");
  std::unique_ptr<HistoryRuntime> runtime = HistoryRuntime::FromSettings();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->recorder().file(), dir_.Path("history.db"));
  EXPECT_NE(runtime->recorder().Store(), nullptr);
  EXPECT_TRUE(runtime->timer().isActive());
  EXPECT_EQ(runtime->timer().interval(), 1000);
  SetRegistryFile(std::nullopt);
}

// A fault found as the daemon starts comes before the trace log is open (the service opens it at
// its first start): it is said on standard error at once and written to the log when it opens.
TEST_F(HistoryDBus, AFaultSaidBeforeTheTraceLogIsOpenReachesTheLogWhenTheServiceStarts) {
  TraceResetForTesting();
  std::string log = dir_.Path("Vendrake_LOG.txt");
  RecorderOptions options;
  options.file = dir_.Path("missing/history.db");
  options.clock = clock_.clock();
  options.historyDays = [] { return 400; };
  ::testing::internal::CaptureStderr();
  HistoryRuntime runtime(options, {});
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("vendrake: history: cannot record into " + options.file, 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);

  TraceOpen("3.61.02", 1, log, "Vendrake");
  EXPECT_EQ(ReadWhole(log).find("history:"), std::string::npos);
  runtime.OnServiceStarted();
  std::string entries = ReadWhole(log);
  size_t at = entries.find("history: cannot record into " + options.file);
  ASSERT_NE(at, std::string::npos) << entries;
  // The level column of that entry.
  size_t line = entries.rfind('\n', at) + 1;
  EXPECT_EQ(entries.substr(line + 28, 7), "1      ") << entries.substr(line, at - line);
  TraceResetForTesting();
}

}  // namespace
}  // namespace vendrake::history
