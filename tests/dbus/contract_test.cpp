// One D-Bus contract: the interface files are the description; the names header, the daemon's
// Introspect and Snapshot, and the test stand-in must agree with them, member for member.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbus/contract.h"
#include "fake_service.h"
#include "history/dbus/history_adaptor.h"
#include "history/history_recorder.h"
#include "host/census_features.h"
#include "host/introspection.h"
#include "host/service_host.h"
#include "interface_files.h"
#include "private_bus.h"
#include "service/service.h"
#include "vendrake/census.h"
#include "vendrake/keyring.h"
#include "vendrake/limits.h"
#include "vendrake/metrics.h"
#include "vendrake/sites.h"

namespace vendrake::contract_test {
namespace {

using namespace contract;

// What the names header says of each interface.
struct HeaderInterface {
  // The interface's D-Bus name as the names header spells it; the file looked up for it and the
  // node checked against it both use this name.
  const char* name;
  // Methods as the header declares them, each with its in and out signatures.
  std::vector<Method> methods;
  // Properties compared as read-only: ShapeOf gives each one the access "read", so a file
  // declaring another access fails the match.
  std::vector<Property> properties;
  // Signals; ShapeOf puts their arguments in the out slot and leaves in empty, the same form the
  // file's shape is compared in.
  std::vector<Signal> events;
};

// One entry per interface of kInterfaces; the size check in the header test below fails when an
// interface is left out here.
const HeaderInterface kHeader[] = {
    {kServerInterface, {kCreateObject}, {}, {}},
    {kPublicInterface, {}, {kGetVersion, kIdentify}, {}},
    {kCensusInterface, {kSnapshot, kLimits, kLine, kMetrics, kSites, kPendingSettings, kKeyring}, {}, {kChanged}},
    {kConnectionInterface,
     {kInitialize, kStartNetworkValidation, kStartWaiting, kTerminate, kRefile, kRunsProcess},
     {kLicenseApplicationName},
     {}},
    {kObjectInterface, {kRelease}, {}, {}},
    {kHistoryInterface,
     {kHistoryReport, kHistoryInstances, kHistoryRunning, kHistoryStatus, kHistoryExtent},
     {},
     {}},
};

// Builds the shape ReadNode would give for the header's members. Keys carry the member's kind, so
// a method and a signal of one name stay apart. Access is empty for methods and signals.
InterfaceShape ShapeOf(const HeaderInterface& header) {
  InterfaceShape shape;
  for (const Method& m : header.methods) shape[std::string("method ") + m.name] = {m.in, m.out, ""};
  for (const Property& p : header.properties) shape[std::string("property ") + p.name] = {"", p.type, "read"};
  for (const Signal& s : header.events) shape[std::string("signal ") + s.name] = {"", s.args, ""};
  return shape;
}

// Renders a shape one member per line, so a failed EXPECT_EQ prints both member lists side by side
// instead of two opaque containers.
std::string Describe(const InterfaceShape& shape) {
  std::ostringstream text;
  for (const auto& [member, s] : shape)
    text << member << " (" << s.in << ") -> (" << s.out << ") " << s.access << "\n";
  return text.str();
}

// Parses the interface file that InterfaceFile finds for this name.
NodeShape FileOf(const std::string& interface) { return ReadNode(InterfaceFile(interface)); }

// Only the interface names of a node, to compare which interfaces it has without their members.
std::set<std::string> InterfaceNames(const NodeShape& node) {
  std::set<std::string> names;
  for (const auto& [name, shape] : node.interfaces) names.insert(name);
  return names;
}

// Interfaces the bus library adds to every exported object; the service has no file for them, so
// member checks skip them and expected sets get them through WithStandard.
const std::set<std::string> kStandard = {"org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer",
                                         "org.freedesktop.DBus.Properties"};

// Takes the set by value and returns the enlarged copy, so callers can pass a braced list.
std::set<std::string> WithStandard(std::set<std::string> names) {
  names.insert(kStandard.begin(), kStandard.end());
  return names;
}

// Each of the service's own interfaces on the node has exactly the members of its file.
void ExpectOwnInterfacesAsInTheirFiles(const NodeShape& node) {
  for (const auto& [name, shape] : node.interfaces) {
    // Standard interfaces have no file of the service to be checked against.
    if (kStandard.count(name)) continue;
    NodeShape file = FileOf(name);
    // An ASSERT in this void helper returns only from the helper, so the calling test still goes
    // on to its later checks.
    ASSERT_TRUE(file.interfaces.count(name)) << name << " has no file";
    EXPECT_EQ(Describe(shape), Describe(file.interfaces.at(name))) << name;
  }
}

// Each file must parse without error, hold just the one interface it is named after and declare no
// child nodes.
TEST(DbusContract, EveryInterfaceFileDescribesExactlyTheInterfaceItIsNamedAfter) {
  for (const char* interface : kInterfaces) {
    NodeShape file = FileOf(interface);
    EXPECT_EQ(file.error, "") << interface;
    EXPECT_EQ(InterfaceNames(file), std::set<std::string>{interface});
    EXPECT_TRUE(file.children.empty()) << interface;
  }
}

TEST(DbusContract, TheNamesHeaderNamesEveryMemberOfTheFilesWithItsSignatureAndNothingElse) {
  // Equal sizes mean no interface of kInterfaces is missing from kHeader. The loop then matches
  // each header entry's members and signatures against its file.
  ASSERT_EQ(std::size(kHeader), std::size(kInterfaces));
  for (const HeaderInterface& header : kHeader) {
    NodeShape file = FileOf(header.name);
    ASSERT_TRUE(file.interfaces.count(header.name)) << header.name;
    EXPECT_EQ(Describe(ShapeOf(header)), Describe(file.interfaces.at(header.name))) << header.name;
  }
}

// The Snapshot counters argument carries an annotation listing the counter names; it must equal
// kCounterNames in order, joined by single spaces.
TEST(DbusContract, SnapshotsCounterNamesAreTheOnesItsFileAnnounces) {
  NodeShape file = FileOf(kCensusInterface);
  std::string names;
  // The separator goes before every name but the first, so there is no leading or trailing space.
  for (const char* name : kCounterNames) names += (names.empty() ? "" : " ") + std::string(name);
  EXPECT_EQ(file.argumentAnnotations[std::string(kCensusInterface) + ".Snapshot.counters " +
                                     "com.orvane.Vendrake.CounterNames"],
            names);
}

// An object's expected XML, made without a bus: its interfaces excluding the standard ones, and
// its child node names in the order the XML gives them.
struct ServedNode {
  const char* what;
  std::function<QString()> introspect;
  std::set<std::string> interfaces;
  std::vector<std::string> children;
};

// Checks the host's generated introspection directly. Passing the history adaptor's XML to
// RootIntrospection adds the history interface to the root and nothing else.
TEST(DbusContract, TheDaemonServesEachObjectTheFilesOfItsClass) {
  const ServedNode nodes[] = {
      {"root",
       [] { return host::RootIntrospection(); },
       {kServerInterface, kPublicInterface, kCensusInterface},
       {"Connection", "Public"}},
      {"root keeping a history",
       [] { return host::RootIntrospection(history::HistoryAdaptor::IntrospectionXml()); },
       {kServerInterface, kPublicInterface, kCensusInterface, kHistoryInterface},
       {"Connection", "Public"}},
      {"Connection", host::ConnectionIntrospection, {kConnectionInterface, kObjectInterface}, {}},
      {"Public", host::PublicIntrospection, {kPublicInterface, kObjectInterface}, {}},
  };
  for (const ServedNode& served : nodes) {
    SCOPED_TRACE(served.what);
    // The XML comes back as a QString and is parsed as UTF-8 bytes like the files.
    NodeShape node = ReadNode(served.introspect().toStdString());
    EXPECT_EQ(node.error, "");
    EXPECT_EQ(InterfaceNames(node), WithStandard(served.interfaces));
    EXPECT_EQ(node.children, served.children);
    ExpectOwnInterfacesAsInTheirFiles(node);
  }
}

// A plain sd-bus client of the test bus, as programs outside the service see it.
class RawClient {
 public:
  // Each step runs only if the one before succeeded. set_bus_client makes the connection greet the
  // bus as a client, so calls to the service name can be routed. A failure is recorded, and
  // construction still completes.
  explicit RawClient(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      ADD_FAILURE() << "cannot connect to " << address;
    }
  }
  // Flushes anything queued before closing and dropping the connection.
  ~RawClient() { sd_bus_flush_close_unref(bus_); }

  // The reply's signature and, for a string or path reply, its value; the error name on failure.
  std::string Call(const std::string& path, const char* interface, const char* member,
                   std::string* value = nullptr, const char* argument = nullptr) {
    // Zero-filled, as sd-bus requires of an error before a call fills it.
    sd_bus_error error = {};
    sd_bus_message* reply = nullptr;
    // The only argument ever passed is one string; without it the call has an empty signature.
    int r = argument
                ? sd_bus_call_method(bus_, kServiceName, path.c_str(), interface, member, &error, &reply, "s",
                                     argument)
                : sd_bus_call_method(bus_, kServiceName, path.c_str(), interface, member, &error, &reply, "");
    // On failure the result is "error " plus the D-Bus error name, or "?" when sd-bus gave none.
    std::string result = r < 0 ? std::string("error ") + (error.name ? error.name : "?") : "";
    if (r >= 0) {
      // The full signature of the reply, so "" for a method returning nothing and "o" for a path.
      result = sd_bus_message_get_signature(reply, 1);
      const char* text = nullptr;
      // Reads the first value only when the whole reply is one string or path. result[0] is then
      // the type character sd-bus expects.
      if (value && (result == "s" || result == "o") &&
          sd_bus_message_read_basic(reply, result[0], &text) > 0) {
        *value = text;
      }
    }
    // On failure reply stays null, which sd-bus's unref accepts.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
  }

  // The value of a string property, or the error name.
  std::string GetProperty(const std::string& path, const char* interface, const char* name) {
    sd_bus_error error = {};
    char* value = nullptr;
    // On success sd-bus hands back a malloc'ed copy of the string, released with free below.
    int r = sd_bus_get_property_string(bus_, kServiceName, path.c_str(), interface, name, &error, &value);
    std::string result = r < 0 ? std::string("error ") + (error.name ? error.name : "?") : value;
    // free of the null left by a failed get does nothing.
    free(value);
    sd_bus_error_free(&error);
    return result;
  }

  // The reply signature is ignored; a failed call leaves xml empty for ReadNode to report.
  NodeShape Introspect(const std::string& path) {
    std::string xml;
    Call(path, "org.freedesktop.DBus.Introspectable", "Introspect", &xml);
    return ReadNode(xml);
  }

 private:
  sd_bus* bus_ = nullptr;
};

TEST(DbusContract, TheStandInOffersTheMembersOfTheFiles) {
  test::PrivateBus bus;
  test::FakeService service(bus.Address());
  RawClient client(bus.Address());

  NodeShape root = client.Introspect(kRootPath);
  for (const char* interface : {kServerInterface, kPublicInterface, kCensusInterface})
    EXPECT_TRUE(root.interfaces.count(interface)) << interface;
  ExpectOwnInterfacesAsInTheirFiles(root);

  std::string path;
  // CreateObject with the Connection id must reply with exactly one object path, which lands in
  // path for the next introspection.
  ASSERT_EQ(client.Call(kRootPath, kServerInterface, kCreateObject.name, &path, kConnectionProgId), "o");
  NodeShape object = client.Introspect(path);
  EXPECT_EQ(InterfaceNames(object), WithStandard({kConnectionInterface, kObjectInterface}));
  ExpectOwnInterfacesAsInTheirFiles(object);
}

// The daemon's bus side in this process, on a private bus; a client thread calls it while the
// event loop here serves it. Nothing of it reaches the network: no Connection is made.
class HostOnPrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A named connection, so TearDown can disconnect this same one by name.
    qt_ = QDBusConnection::connectToBus(QString::fromStdString(bus_.Address()),
                                        QStringLiteral("contract-host"));
    ASSERT_TRUE(qt_.isConnected());
    host_ = std::make_unique<host::ServiceHost>(qt_, service_);
    // Objects are registered before the service name is claimed, so a client reaching the name
    // finds them in place.
    ASSERT_TRUE(host_->Register());
    ASSERT_TRUE(qt_.registerService(QString::fromLatin1(kServiceName)));
  }
  // The host is dropped first, while the connection it registered on still exists.
  void TearDown() override {
    host_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("contract-host"));
  }

  // Runs calls on a thread of their own and serves the event loop until they are done.
  void RunClient(const std::function<void(RawClient&)>& calls) {
    // Written by the client thread and read by this loop, hence atomic.
    std::atomic<bool> done{false};
    std::thread client([&] {
      RawClient raw(bus_.Address());
      calls(raw);
      done = true;
    });
    // Events are served in 10 ms slices; if the deadline passes, join still waits for the client
    // thread to end.
    QDeadlineTimer deadline(20000);  // only bounds a failing run
    while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    client.join();
  }

  // Declared first, so the bus outlives the connection, service and host built on it; members are
  // destroyed in reverse order.
  test::PrivateBus bus_;
  // A placeholder with no name until SetUp connects.
  QDBusConnection qt_{QString()};
  // No socket is ever made: no Connection starts here.
  Service service_{[]() -> std::unique_ptr<DatagramSocket> { return nullptr; }};
  std::unique_ptr<host::ServiceHost> host_;
};

// The raw call checks the wire signature against the file; the library call checks that it decodes
// it. With no Connection the census is not running and every counter is zero.
TEST_F(HostOnPrivateBus, SnapshotRepliesWithTheSignatureOfTheFileAndTheLibraryReadsIt) {
  std::string signature;
  CensusSnapshot census;
  RunClient([&](RawClient& raw) {
    signature = raw.Call(kRootPath, kCensusInterface, kSnapshot.name);
    census = Snapshot(Bus::AtAddress(bus_.Address()));
  });
  EXPECT_EQ(signature, kSnapshot.out);
  EXPECT_FALSE(census.Running);
  EXPECT_EQ(census.Counters, MessageCounters{});
}

// Limits and Metrics come from features of the service, served under the census interface; the
// metrics text is written on a worker and answered from there.
TEST_F(HostOnPrivateBus, TheCensusFeaturesAnswerLimitsAndMetricsAsTheFileSaysAndTheLibraryReadsThem) {
  LimitFigures editor;
  editor.application = "Editor";
  editor.cap = 2;
  editor.overdraft = true;
  editor.refusedStarts = 3;
  editor.overdrafts = 1;
  editor.overdraftSeconds = 4.5;
  // An entry with no cap set, read back as no cap; its name is UTF-8 bytes that must come through
  // unchanged.
  LimitFigures removed;
  removed.application = "Caf\xc3\xa9";
  removed.overdrafts = 2;
  host::CensusFeatures features(
      qt_,
      [&] {
        return host::LimitsReadout{"refuse", {editor, removed}};
      },
      [] { return [] { return std::string("vendrake_machines 3\n"); }; });
  // Adds the features' interface to the root; the check at the end shows that the root's
  // introspection still names the census interface only once.
  host_->ServeOnRoot(features.Interface());

  std::string limitsSignature, metricsSignature, text;
  CensusLimits limits;
  RunClient([&](RawClient& raw) {
    limitsSignature = raw.Call(kRootPath, kCensusInterface, kLimits.name);
    metricsSignature = raw.Call(kRootPath, kCensusInterface, kMetrics.name);
    Bus bus = Bus::AtAddress(bus_.Address());
    limits = Limits(bus);
    text = Metrics(bus);
  });
  EXPECT_EQ(limitsSignature, kLimits.out);
  EXPECT_EQ(metricsSignature, kMetrics.out);
  EXPECT_EQ(limits.Action, "refuse");
  ASSERT_EQ(limits.Applications.size(), 2u);
  EXPECT_EQ(limits.Applications[0].Name, "Editor");
  EXPECT_EQ(limits.Applications[0].Cap, 2);
  EXPECT_TRUE(limits.Applications[0].Overdraft);
  EXPECT_EQ(limits.Applications[0].RefusedStarts, 3u);
  EXPECT_DOUBLE_EQ(limits.Applications[0].OverdraftSeconds, 4.5);
  EXPECT_EQ(limits.Applications[1].Name, "Caf\xc3\xa9");
  EXPECT_EQ(limits.Applications[1].Cap, std::nullopt);
  EXPECT_EQ(text, "vendrake_machines 3\n");
  // The host's own description of the census interface stays the one on the root.
  EXPECT_EQ(host_->introspect(QString::fromLatin1(kRootPath)).count(QString::fromLatin1(kCensusInterface)),
            1);
}

// With no features served, Limits, Sites and Keyring are unknown methods, and the library turns
// that answer into empty state.
TEST_F(HostOnPrivateBus, AServiceWithoutTheFeaturesAnswersLimitsAndSitesAsUnknownSoTheLibraryReadsNone) {
  std::string answer, sitesAnswer, keyringAnswer;
  CensusLimits limits;
  SiteLinkState sites;
  // Set beforehand so an unconfigured result proves the library overwrote it instead of leaving it
  // as it was.
  sites.State = "connected";
  LanKeyringState ring;
  ring.Mode = "sealed";
  RunClient([&](RawClient& raw) {
    answer = raw.Call(kRootPath, kCensusInterface, kLimits.name);
    sitesAnswer = raw.Call(kRootPath, kCensusInterface, kSites.name);
    keyringAnswer = raw.Call(kRootPath, kCensusInterface, kKeyring.name);
    limits = Limits(Bus::AtAddress(bus_.Address()));
    sites = Sites(Bus::AtAddress(bus_.Address()));
    ring = Keyring(Bus::AtAddress(bus_.Address()));
  });
  EXPECT_EQ(keyringAnswer, "error org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_FALSE(ring.Configured());
  EXPECT_EQ(answer, "error org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_TRUE(limits.Applications.empty());
  EXPECT_EQ(limits.Action, "");
  EXPECT_EQ(sitesAnswer, "error org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_FALSE(sites.Configured());
}

// Sites answers the link's state as the file says; a service whose features know no link answers
// "off", which the library reads as no link, as it reads an older service's UnknownMethod.
TEST_F(HostOnPrivateBus, TheCensusFeaturesAnswerSitesAsTheFileSaysAndTheLibraryReadsIt) {
  // Fields by position; the checks below show where each lands: state, site, broker, error, state
  // time, retry time, remote machines, stale machines and stale time.
  host::SitesReadout readout{
      kSitesWaiting, "B", "mqtts://broker-b.example.com:8883", "Connection refused", 1'500, 7'200, 3, 2,
      41'000};
  host::CensusFeatures features(
      qt_, [] { return host::LimitsReadout{}; }, [] { return [] { return std::string(); }; },
      [&] { return readout; });
  host_->ServeOnRoot(features.Interface());
  std::string signature;
  SiteLinkState link;
  RunClient([&](RawClient& raw) {
    signature = raw.Call(kRootPath, kCensusInterface, kSites.name);
    link = Sites(Bus::AtAddress(bus_.Address()));
  });
  EXPECT_EQ(signature, kSites.out);
  EXPECT_EQ(link.State, "waiting");
  EXPECT_EQ(link.Site, "B");
  EXPECT_EQ(link.Broker, "mqtts://broker-b.example.com:8883");
  EXPECT_EQ(link.Error, "Connection refused");
  EXPECT_EQ(link.StateMilliseconds, 1'500);
  EXPECT_EQ(link.RetryInMilliseconds, 7'200);
  EXPECT_EQ(link.RemoteMachines, 3u);
  EXPECT_EQ(link.StaleMachines, 2u);
  EXPECT_EQ(link.StaleForMilliseconds, 41'000);
}

// Built without a sites readout, so Sites answers "off".
TEST_F(HostOnPrivateBus, CensusFeaturesWithoutALinkAnswerSitesOffAndTheLibraryReadsNoLink) {
  host::CensusFeatures features(
      qt_, [] { return host::LimitsReadout{}; }, [] { return [] { return std::string(); }; });
  host_->ServeOnRoot(features.Interface());
  std::string signature;
  SiteLinkState link;
  // Set beforehand, so Configured() turning false proves "off" was read over it.
  link.State = "connected";
  RunClient([&](RawClient& raw) {
    signature = raw.Call(kRootPath, kCensusInterface, kSites.name);
    link = Sites(Bus::AtAddress(bus_.Address()));
  });
  EXPECT_EQ(signature, kSites.out);
  EXPECT_FALSE(link.Configured());
  EXPECT_EQ(link.Site, "");
}

// Keyring answers the seal of the LAN as the file says, and the library reads it; without a keyring
// it answers "off", which the library reads as none, as it reads an older service's UnknownMethod.
TEST_F(HostOnPrivateBus, TheCensusFeaturesAnswerKeyringAsTheFileSaysAndTheLibraryReadsIt) {
  host::KeyringReadout readout;
  readout.mode = kKeyringMigration;
  readout.file = "/etc/vendrake/lan.keys";
  readout.sealingKey = "0be71d55";
  readout.keys = {{"0be71d55", "next", 7}, {"3f2a9c10", "Caf\xc3\xa9", 40}};
  // One count per drop reason in kKeyringDropReasons order, checked below as count i+1 for reason
  // i.
  readout.dropped = {1, 2, 3, 4, 5, 6};
  readout.error = "line 2: not a key";
  // Switched off between the two client runs, so the second Keyring call gets a default readout
  // and must read as no keyring.
  bool on = true;
  // The two empty arguments leave the two callables before the keyring one unset.
  host::CensusFeatures features(
      qt_, [] { return host::LimitsReadout{}; }, [] { return [] { return std::string(); }; }, {}, {},
      [&] { return on ? readout : host::KeyringReadout{}; });
  host_->ServeOnRoot(features.Interface());
  std::string signature;
  LanKeyringState ring, off;
  RunClient([&](RawClient& raw) {
    signature = raw.Call(kRootPath, kCensusInterface, kKeyring.name);
    ring = Keyring(Bus::AtAddress(bus_.Address()));
  });
  on = false;
  RunClient([&](RawClient&) { off = Keyring(Bus::AtAddress(bus_.Address())); });
  EXPECT_EQ(signature, kKeyring.out);
  EXPECT_EQ(ring.Mode, "migration");
  EXPECT_EQ(ring.File, "/etc/vendrake/lan.keys");
  EXPECT_EQ(ring.SealingKey, "0be71d55");
  ASSERT_EQ(ring.Keys.size(), 2u);
  EXPECT_EQ(ring.Keys[1].Label, "Caf\xc3\xa9");
  EXPECT_EQ(ring.Keys[1].Opened, 40u);
  // All reasons come back, even those the file may list in another order.
  ASSERT_EQ(ring.Dropped.size(), std::size(kKeyringDropReasons));
  // The reasons by name, each with its count, whatever order the map arrives in.
  for (size_t i = 0; i < std::size(kKeyringDropReasons); ++i) {
    auto it = std::find_if(ring.Dropped.begin(), ring.Dropped.end(),
                           [&](const auto& d) { return d.first == kKeyringDropReasons[i]; });
    ASSERT_NE(it, ring.Dropped.end()) << kKeyringDropReasons[i];
    EXPECT_EQ(it->second, i + 1) << kKeyringDropReasons[i];
  }
  EXPECT_EQ(ring.Error, "line 2: not a key");
  EXPECT_FALSE(off.Configured());
  EXPECT_TRUE(off.Keys.empty());
}

// Each fixture builds a new host, so the first created Public object is numbered 1.
TEST_F(HostOnPrivateBus, IntrospectionOverTheBusShowsTheFilesOnTheRootAndOnACreatedObject) {
  NodeShape root, object;
  std::string created, path;
  RunClient([&](RawClient& raw) {
    root = raw.Introspect(kRootPath);
    created = raw.Call(kRootPath, kServerInterface, kCreateObject.name, &path, kPublicProgId);
    object = raw.Introspect(path);
  });
  EXPECT_EQ(InterfaceNames(root), WithStandard({kServerInterface, kPublicInterface, kCensusInterface}));
  ExpectOwnInterfacesAsInTheirFiles(root);
  EXPECT_EQ(created, kCreateObject.out);
  EXPECT_EQ(path, std::string(kPublicPathPrefix) + "1");
  EXPECT_EQ(InterfaceNames(object), WithStandard({kPublicInterface, kObjectInterface}));
  ExpectOwnInterfacesAsInTheirFiles(object);
}

// The members a Public object has, called by the header's names, answer as the files say.
TEST_F(HostOnPrivateBus, APublicObjectAnswersItsPropertiesAndIsReleasedByTheContractsNames) {
  // released and gone are the replies to two Release calls on the same object.
  std::string path, version, identify, released, gone;
  RunClient([&](RawClient& raw) {
    raw.Call(kRootPath, kServerInterface, kCreateObject.name, &path, kPublicProgId);
    version = raw.GetProperty(path, kPublicInterface, kGetVersion.name);
    identify = raw.GetProperty(kRootPath, kPublicInterface, kIdentify.name);
    released = raw.Call(path, kObjectInterface, kRelease.name);
    // The second Release reaches an object already removed, so the bus answers UnknownObject.
    gone = raw.Call(path, kObjectInterface, kRelease.name);
  });
  EXPECT_EQ(version, "3.61.02");
  // Identify must be a non-empty string of decimal digits only.
  EXPECT_EQ(identify.find_first_not_of("0123456789"), std::string::npos) << identify;
  EXPECT_FALSE(identify.empty());
  EXPECT_EQ(released, kRelease.out);
  EXPECT_EQ(gone, "error org.freedesktop.DBus.Error.UnknownObject");
}

// A service that keeps a history serves its interface on the root as the file says; one that keeps
// none answers its members as unknown, as it always has.
TEST_F(HostOnPrivateBus, TheRootServesTheHistoryInterfaceOnlyWhereAHistoryIsKept) {
  std::string unknown;
  // Before any history is served, the root answers the history members as unknown.
  RunClient([&](RawClient& raw) { unknown = raw.Call(kRootPath, kHistoryInterface, kHistoryStatus.name); });
  EXPECT_EQ(unknown, "error org.freedesktop.DBus.Error.UnknownMethod");

  // mkdtemp replaces the X's in place, giving a new directory for the recorder's file.
  char dir[] = "/tmp/vendrake-contract-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  history::RecorderOptions options;
  options.file = std::string(dir) + "/history.db";
  // The recorder is given a fixed number of history days and a notify callback that does nothing.
  options.historyDays = [] { return 400; };
  options.notify = [](const std::string&) {};
  history::HistoryRecorder recorder(options);
  history::HistoryAdaptor adaptor(recorder);
  // The interface name, its XML and an invoker that passes each call to the adaptor; after this
  // the root's introspection also lists the history interface.
  host_->ServeOnRoot({QString::fromLatin1(kHistoryInterface), history::HistoryAdaptor::IntrospectionXml(),
                      [&](const QDBusMessage& call) { return adaptor.Invoke(call); }});

  NodeShape root;
  std::string status, report, running;
  RunClient([&](RawClient& raw) {
    root = raw.Introspect(kRootPath);
    status = raw.Call(kRootPath, kHistoryInterface, kHistoryStatus.name);
    running = raw.Call(kRootPath, kHistoryInterface, kHistoryRunning.name);
  });
  EXPECT_EQ(InterfaceNames(root),
            WithStandard({kServerInterface, kPublicInterface, kCensusInterface, kHistoryInterface}));
  ExpectOwnInterfacesAsInTheirFiles(root);
  EXPECT_EQ(status, kHistoryStatus.out);
  EXPECT_EQ(running, kHistoryRunning.out);
  // Removes the temporary directory and the recorder's file inside it.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vendrake::contract_test
