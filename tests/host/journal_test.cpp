// The service's life events as the journal receives them, through a fake sink that keeps each
// entry's fields (the test machine has no journald to read back): a service on the fake LAN with
// the journal and the caps attached starts, joins the exchange, refuses a start at the cap, and
// stops and leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_lan.h"
#include "host/connection.h"
#include "host/journal_feature.h"
#include "limits/service_limits.h"
#include "service/service.h"
#include "start_now.h"
#include "support/journal.h"
#include "support/registry.h"
#include "support/service_error.h"
#include "support/trace.h"
#include "trace_lines.h"

namespace vendrake {
namespace {

using Entry = std::vector<std::string>;

// Matches a whole field such as "VENDRAKE_CAP=1" exactly; a field that merely contains the text
// does not count.
bool Has(const Entry& entry, const std::string& field) {
  return std::find(entry.begin(), entry.end(), field) != entry.end();
}

class JournalTest : public ::testing::Test {
 protected:
  // Every test starts from an empty trace, a registry file that sets the limit action to refuse
  // and gives Editor a cap of 1 (the refusal below expects VENDRAKE_CAP=1), and a sink that
  // appends each journal entry to entries_ instead of sending it to journald.
  void SetUp() override {
    TraceResetForTesting();
    host_test::WriteRegistryFile(
        registry_, dir_.Path(),
        {"\"LIMIT_ACTION\"=\"refuse\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\r\n\"Editor\"=dword:00000001"});
    SetRegistryFile(registry_);
    journal::SetSinkForTesting([this](const Entry& entry) { entries_.push_back(entry); });
  }
  // The sink is cleared before the fixture is destroyed, because its lambda captures this and
  // would otherwise write into a vector that no longer exists.
  void TearDown() override {
    journal::SetSinkForTesting({});
    SetRegistryFile(std::nullopt);
    TraceResetForTesting();
  }
  // The entries of one event, in order.
  std::vector<Entry> Of(const std::string& event) const {
    // Selection is by the exact VENDRAKE_EVENT field, so "service-started" does not also pick up
    // an event whose name merely begins with it.
    std::vector<Entry> found;
    for (const Entry& e : entries_)
      if (Has(e, "VENDRAKE_EVENT=" + event)) found.push_back(e);
    return found;
  }

  std::vector<Entry> entries_;

 private:
  host_test::TempDir dir_;
  // Declared after dir_, so dir_ is constructed first and its path exists when the file name is
  // built.
  std::string registry_ = dir_.File("vendrake.reg");
};

TEST_F(JournalTest, AnEntryCarriesTheMessageThePriorityTheEventAndItsOwnFields) {
  // PRIORITY=5 is what kNotice yields here; each own field is prefixed VENDRAKE_ and upper-cased
  // with '-' turned to '_' ("cap-2" becomes VENDRAKE_CAP_2), and the message keeps its newline.
  EXPECT_EQ(journal::Entry(journal::kNotice, "start-refused", "refused\nat the cap",
                           {{"APPLICATION", "Editor"}, {"cap-2", "2"}}),
            (Entry{"MESSAGE=refused\nat the cap", "PRIORITY=5", "SYSLOG_IDENTIFIER=vendrake",
                   "VENDRAKE_EVENT=start-refused", "VENDRAKE_APPLICATION=Editor", "VENDRAKE_CAP_2=2"}));
}

TEST_F(JournalTest, TheServicesLifeAndARefusalAtTheCapReachTheJournalWithTheirFields) {
  {
    // Everything lives in this block so that leaving it destroys the connections, limits, feature
    // and service, and their stop events are journaled before the checks run.
    test_lan::FakeLan lan;
    Service service{lan.HostSockets("10.0.0.5")};
    host::JournalFeature feature(service);
    ServiceLimits limits(service);
    auto first = std::make_unique<host::Connection>(service);
    first->Initialize("Editor");
    // The first Editor takes the single seat the cap allows.
    StartNow(*first);
    host::Connection second(service);
    second.Initialize("Editor");
    // A second Editor at cap 1 is refused with a ServiceError, and the refusal is journaled with
    // RUNNING=1 and CAP=1.
    EXPECT_THROW(StartNow(second), ServiceError);
    second.Release();
    first->Release();
  }
  ASSERT_EQ(Of("service-started").size(), 1u);
  ASSERT_EQ(Of("network-joined").size(), 1u);
  EXPECT_TRUE(Has(Of("network-joined")[0], "VENDRAKE_LOCAL_ADDRESS=10.0.0.5"));
  ASSERT_EQ(Of("start-refused").size(), 1u);
  const Entry refused = Of("start-refused")[0];
  EXPECT_TRUE(Has(refused, "VENDRAKE_APPLICATION=Editor"));
  EXPECT_TRUE(Has(refused, "VENDRAKE_CAP=1"));
  EXPECT_TRUE(Has(refused, "VENDRAKE_RUNNING=1"));
  EXPECT_TRUE(Has(refused, "PRIORITY=5"));
  EXPECT_EQ(Of("network-left").size(), 1u);
  EXPECT_EQ(Of("service-stopped").size(), 1u);
  // In the order they happened.
  std::vector<std::string> order;
  // Index 3 is the VENDRAKE_EVENT field, since an entry puts MESSAGE, PRIORITY and
  // SYSLOG_IDENTIFIER first, as the first test shows.
  for (const Entry& e : entries_) order.push_back(e[3]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"VENDRAKE_EVENT=service-started", "VENDRAKE_EVENT=network-joined",
                                      "VENDRAKE_EVENT=start-refused", "VENDRAKE_EVENT=network-left",
                                      "VENDRAKE_EVENT=service-stopped"}));
}

TEST_F(JournalTest, WithoutSystemdOrASinkNothingIsSent) {
  // Without a sink, Write can only reach journald; the systemd variables below mean journald is
  // reachable, so the test cannot check that nothing is sent.
  journal::SetSinkForTesting({});
  if (std::getenv("JOURNAL_STREAM") != nullptr || std::getenv("INVOCATION_ID") != nullptr)
    GTEST_SKIP() << "the tests run under systemd";
  // With neither a sink nor those variables, the journal is off and Write leaves entries_ empty.
  EXPECT_FALSE(journal::Enabled());
  journal::Write(journal::kInfo, "service-started", "nothing");
  EXPECT_TRUE(entries_.empty());
}

}  // namespace
}  // namespace vendrake
