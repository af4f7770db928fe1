// The client library against a stand-in service on a private bus: what it sends, and how it reads
// replies, errors and signals.
#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include "fake_service.h"
#include "private_bus.h"
#include "vendrake/client.h"

namespace vendrake {
namespace {

using test::FakeService;
using test::PrivateBus;
using Calls = std::vector<std::string>;

struct ErrorNameCase {
  const char* name;
  std::optional<int32_t> number;
};

// ErrorNumberOf takes exactly eight upper-case hex digits after the prefix and reads them as a
// 32-bit two's-complement number, so EFFFFFFFF gives -1; a trailing character, seven digits, a
// lower-case digit, a sign, an empty tail or another error namespace all give nullopt.
TEST(ServiceErrorName, CarriesTheNumberAsEightUpperCaseHexDigitsAndNothingElse) {
  const ErrorNameCase cases[] = {
      {"com.orvane.Vendrake.Error.E80040204", static_cast<int32_t>(0x80040204u)},
      {"com.orvane.Vendrake.Error.E00000006", 6},
      {"com.orvane.Vendrake.Error.E80040154", static_cast<int32_t>(0x80040154u)},
      {"com.orvane.Vendrake.Error.EFFFFFFFF", -1},
      {"com.orvane.Vendrake.Error.E80040204x", std::nullopt},
      {"com.orvane.Vendrake.Error.E8004020", std::nullopt},
      {"com.orvane.Vendrake.Error.E8004020a", std::nullopt},
      {"com.orvane.Vendrake.Error.E-0000006", std::nullopt},
      {"com.orvane.Vendrake.Error.", std::nullopt},
      {"org.freedesktop.DBus.Error.ServiceUnknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const ErrorNameCase& c : cases) EXPECT_EQ(Error::ErrorNumberOf(c.name), c.number) << c.name;
}

// Programs written against the first releases still build for one more release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same_v<client::Error, Error>, "the old name of the error stays an alias of it");
static_assert(client::kServiceErrorPrefix == kServiceErrorPrefix, "the old prefix's name stays too");
#pragma GCC diagnostic pop

// Each test gets its own private bus with the service on it; bus_ is declared first, so it is
// built before the service and destroyed after it.
class ClientTest : public ::testing::Test {
 protected:
  PrivateBus bus_;
  // The service is held in an optional so that a test can reset it and leave the bus with no
  // service at all.
  std::optional<FakeService> service_{std::in_place, bus_.Address()};
  Bus Connect() { return Bus::AtAddress(bus_.Address()); }
};

TEST_F(ClientTest, ConnectionCreatesItsObjectAndReleasesItWhenDestroyed) {
  {
    // Constructing a Connection creates the service object, and leaving the scope destroys it,
    // which sends Release; on a fresh service the first object path ends in 1.
    Connection connection(Connect());
    EXPECT_EQ(connection.ObjectPath(), "/com/orvane/Vendrake/Connection/1");
    connection.Initialize("Editor");
    connection.StartNetworkValidation();
    EXPECT_EQ(service_->LiveObjects(), 1u);
  }
  EXPECT_EQ(service_->Calls(), (Calls{"CreateObject Vendrake.Connection", "Initialize Editor",
                                      "StartNetworkValidation", "Release"}));
  EXPECT_EQ(service_->LiveObjects(), 0u);
}

TEST_F(ClientTest, LicenseApplicationNameIsTheNameAsPassed) {
  Connection connection(Connect());
  // The name is empty before Initialize and afterwards comes back exactly as passed, letter case
  // included.
  EXPECT_EQ(connection.LicenseApplicationName(), "");
  connection.Initialize("eDitor Pro");
  EXPECT_EQ(connection.LicenseApplicationName(), "eDitor Pro");
}

TEST_F(ClientTest, MovedConnectionIsReleasedOnceByItsNewOwner) {
  Connection first(Connect());
  {
    // After the move only the new owner holds the object path, so Release is sent once, by the
    // second connection; a call through the moved-from connection throws Error.
    Connection second(std::move(first));
    EXPECT_TRUE(first.ObjectPath().empty());
    second.Terminate();
  }
  EXPECT_EQ(service_->Calls(), (Calls{"CreateObject Vendrake.Connection", "Terminate", "Release"}));
  EXPECT_THROW(first.Initialize("Editor"), Error);
}

TEST_F(ClientTest, ServiceErrorArrivesWithNumberSourceAndDescription) {
  service_->FailNext("StartNetworkValidation",
                     {static_cast<int32_t>(0x80040204u), "Vendrake", "Network start failed\r\nport in use"});
  Connection connection(Connect());
  connection.Initialize("Editor");
  try {
    connection.StartNetworkValidation();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.FromService());
    EXPECT_EQ(e.Name, "com.orvane.Vendrake.Error.E80040204");
    // The number is compared as unsigned because 0x80040204 does not fit in a positive int32.
    EXPECT_EQ(static_cast<uint32_t>(e.Number), 0x80040204u);
    EXPECT_EQ(e.Source, "Vendrake");
    EXPECT_EQ(e.Description, "Network start failed\r\nport in use");
    // what() returns the description unchanged, CR LF included.
    EXPECT_STREQ(e.what(), "Network start failed\r\nport in use");
  }
}

// A start refused at the cap throws StartRefused, whose number is StartRefused::kNumber; the
// connection stays initialized, so the next start succeeds.
TEST_F(ClientTest, StartRefusedAtTheCapIsItsOwnErrorAndTheConnectionMayTryAgain) {
  service_->FailNext("StartNetworkValidation",
                     {static_cast<int32_t>(0x80040205u), "Vendrake.StartNetworkValidation",
                      "Editor may run 2 instances at a time on the network and 2 are running"});
  Connection connection(Connect());
  connection.Initialize("Editor");
  try {
    connection.StartNetworkValidation();
    FAIL() << "no error";
  } catch (const StartRefused& e) {
    EXPECT_EQ(e.Number, StartRefused::kNumber);
    EXPECT_EQ(static_cast<uint32_t>(StartRefused::kNumber), 0x80040205u);
    EXPECT_EQ(e.Name, "com.orvane.Vendrake.Error.E80040205");
    EXPECT_EQ(e.Source, "Vendrake.StartNetworkValidation");
    EXPECT_NE(e.Description.find("2 are running"), std::string::npos);
  }
  // Logged on still: the next try goes through.
  EXPECT_NO_THROW(connection.StartNetworkValidation());
}

// Every other failure, of the service or the bus, stays a plain Error, so a refusal is told apart
// by the catch clause alone; a refusal is still an Error for programs that catch only that.
TEST_F(ClientTest, OnlyTheRefusalNumberIsThrownAsStartRefused) {
  const test::ServiceError other[] = {
      {static_cast<int32_t>(0x80040204u), "Vendrake", "The network validation could not be started"},
      {static_cast<int32_t>(0x80040206u), "Vendrake", "a neighbour of the refusal"},
      {0x0205, "Vendrake", "the refusal's low half alone"},
  };
  Connection connection(Connect());
  // One connection serves every case; each FailNext makes only the next call of that method fail.
  for (const test::ServiceError& error : other) {
    service_->FailNext("StartNetworkValidation", error);
    try {
      connection.StartNetworkValidation();
      FAIL() << "no error";
    } catch (const StartRefused&) {
      ADD_FAILURE() << std::hex << error.number << " taken for a refusal";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number, error.number);
    }
  }
  service_->FailNext("Initialize", {static_cast<int32_t>(0x80040205u), "Vendrake", "refused"});
  EXPECT_THROW(connection.Initialize("Editor"), Error);
}

TEST_F(ClientTest, LimitsReadEveryApplicationAndFindIgnoresLetterCase) {
  CensusLimits limits;
  limits.Action = "refuse";
  // The values are, in order, name, cap, overdraft, refused starts, overdrafts and overdraft
  // seconds, as the checks below read them.
  limits.Applications = {{"Editor", 2, true, 3, 1, 12.5}, {"Calc", std::nullopt, false, 0, 4, 60}};
  service_->SetLimits(limits);

  CensusLimits read = Limits(Connect());
  EXPECT_EQ(read.Action, "refuse");
  ASSERT_EQ(read.Applications.size(), 2u);
  const ApplicationLimit& editor = read.Applications[0];
  EXPECT_EQ(editor.Name, "Editor");
  EXPECT_EQ(editor.Cap, 2);
  EXPECT_TRUE(editor.Overdraft);
  EXPECT_EQ(editor.RefusedStarts, 3u);
  EXPECT_EQ(editor.Overdrafts, 1u);
  EXPECT_DOUBLE_EQ(editor.OverdraftSeconds, 12.5);
  EXPECT_EQ(read.Applications[1].Cap, std::nullopt);  // the cap was taken away, the figures stay
  // Find compares the whole name without regard to letter case and returns a pointer into read's
  // vector, so "Edito" finds nothing and the pointers last only as long as read does.
  EXPECT_EQ(read.Find("EDITOR"), &read.Applications[0]);
  EXPECT_EQ(read.Find("calc"), &read.Applications[1]);
  EXPECT_EQ(read.Find("Edito"), nullptr);
}

TEST_F(ClientTest, AServiceWithoutLimitsReadsAsNoCaps) {
  // A service that has no limits reads as an empty action and no applications, not as an error.
  service_->SetLimits(std::nullopt);
  CensusLimits read = Limits(Connect());
  EXPECT_EQ(read.Action, "");
  EXPECT_TRUE(read.Applications.empty());
  // Any other failure is still a failure.
  service_->SetLimits(CensusLimits{});
  service_->FailNext("Limits", {6, "Vendrake", "Overflow"});
  EXPECT_THROW(Limits(Connect()), Error);
}

TEST_F(ClientTest, MetricsIsTheServicesTextAsItIs) {
  const std::string text = "# TYPE vendrake_machines gauge\nvendrake_machines 3\n";
  service_->SetMetrics(text);
  EXPECT_EQ(Metrics(Connect()), text);
}

// When CreateObject fails, the constructor throws, and no Release follows because no object was
// ever created.
TEST_F(ClientTest, FailedCreationThrowsAndLeavesNothingToRelease) {
  service_->FailNext("CreateObject", {6, "Vendrake", "Overflow"});
  try {
    Connection connection(Connect());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number, 6);
  }
  EXPECT_EQ(service_->Calls(), (Calls{"CreateObject Vendrake.Connection"}));
}

TEST_F(ClientTest, MissingServiceIsABusErrorWithoutNumber) {
  // With the service gone, the bus answers with its own error name; it is not from the service, so
  // the number is 0 and the source is empty.
  service_.reset();
  try {
    Connection connection(Connect());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.FromService());
    EXPECT_EQ(e.Name, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(e.Number, 0);
    EXPECT_EQ(e.Source, "");
  }
}

TEST_F(ClientTest, BusThatIsNotThereFailsOnConnecting) {
  try {
    // AtAddress already fails while connecting; the error's source names the client library, and
    // its description includes the missing socket path.
    Bus::AtAddress("unix:path=" + bus_.Directory() + "/nothing-here");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Source, "vendrake-client");
    EXPECT_NE(e.Description.find("nothing-here"), std::string::npos);
  }
}

// Public reads the version and the identification without creating an object, so the service
// records no calls.
TEST_F(ClientTest, PublicReadsVersionAndIdentificationWithoutCreatingAnObject) {
  Public global(Connect());
  EXPECT_EQ(global.GetVersion(), "3.61.02");
  EXPECT_EQ(global.Identify(), "42042");
  EXPECT_TRUE(service_->Calls().empty());
}

TEST_F(ClientTest, SnapshotKeepsTheOrderOfApplicationsAndMachines) {
  CensusSnapshot census;
  census.Applications = {{"Edit", 3, {{"10.77.1.2", 1}, {"10.77.1.1", 2}}}, {"Calc", 7, {}}};
  census.LocalAddress = "10.77.1.1";
  census.Running = true;
  census.RequestCountdown = 44;
  // The last counter is 2^40, to show that counters are carried in more than 32 bits.
  census.Counters = {1, 2, 3, 5, 6, int64_t{1} << 40};  // a long run counts beyond 32 bits
  service_->SetCensus(census);

  CensusSnapshot read = Snapshot(Connect());
  ASSERT_EQ(read.Applications.size(), 2u);
  EXPECT_EQ(read.Applications[0].Name, "Edit");
  EXPECT_EQ(read.Applications[0].NetCount, 3);
  ASSERT_EQ(read.Applications[0].Machines.size(), 2u);
  EXPECT_EQ(read.Applications[0].Machines[0].IPAddress, "10.77.1.2");
  EXPECT_EQ(read.Applications[0].Machines[0].AppCount, 1);
  EXPECT_EQ(read.Applications[0].Machines[1].IPAddress, "10.77.1.1");
  EXPECT_EQ(read.Applications[1].Name, "Calc");
  EXPECT_EQ(read.Applications[1].NetCount, 7);
  EXPECT_TRUE(read.Applications[1].Machines.empty());
  EXPECT_EQ(read.LocalAddress, "10.77.1.1");
  EXPECT_TRUE(read.Running);
  EXPECT_EQ(read.RequestCountdown, 44);
  EXPECT_EQ(read.Counters, census.Counters);
}

TEST_F(ClientTest, SnapshotPassesOverCounterNamesItDoesNotKnow) {
  CensusSnapshot census;
  census.Counters = {1, 2, 3, 4, 5, 6};
  // Counter names the client does not know, and an empty name, are skipped, so the known counters
  // read back unchanged.
  service_->SetCensus(census, {{"appFooSent", 99}, {"", -1}});
  EXPECT_EQ(Snapshot(Connect()).Counters, census.Counters);
}

TEST_F(ClientTest, EmptyCensusReadsAsNoApplications) {
  CensusSnapshot read = Snapshot(Connect());
  EXPECT_TRUE(read.Applications.empty());
  EXPECT_FALSE(read.Running);
}

TEST_F(ClientTest, WatchReportsABurstOfChangesOnce) {
  Bus bus = Connect();
  CensusWatch watch(bus);
  // The three change signals are reported as one kChanged; a second Wait with a zero timeout finds
  // nothing left.
  service_->EmitChanged(3);
  // The service sends this reply after the three signals, so they are all here when it arrives.
  Snapshot(bus);
  EXPECT_EQ(watch.Wait(), CensusWatch::Event::kChanged);
  EXPECT_EQ(watch.Wait(std::chrono::milliseconds(0)), CensusWatch::Event::kTimeout);
}

TEST_F(ClientTest, WatchReportsTheServiceLeavingAndComingBack) {
  CensusWatch watch(Connect());
  // Releasing and then taking back the bus name is reported as kServiceGone and then kServiceBack.
  service_->ReleaseName();
  EXPECT_EQ(watch.Wait(), CensusWatch::Event::kServiceGone);
  service_->AcquireName();
  EXPECT_EQ(watch.Wait(), CensusWatch::Event::kServiceBack);
}

TEST_F(ClientTest, WatchWithoutEventsTimesOut) {
  CensusWatch watch(Connect());
  EXPECT_EQ(watch.Wait(std::chrono::milliseconds(0)), CensusWatch::Event::kTimeout);
}

}  // namespace
}  // namespace vendrake
