/*
 * Provides the fixture the census tests run on. Each test gets a temporary directory holding a
 * registry file, published through VENDRAKE_REGISTRY, and a trace log that is read back by fixed
 * columns. Each Host owns its own census and local counts, plus a NetworkManager wired to the
 * FakeLan sockets for its address. Start joins one host under a short second, drains the LAN and
 * closes the round. StartAll closes every round once more, because later starts open rounds on the
 * hosts already running. FakeView writes the view's life into a ViewRecord that tests inspect.
 */
#include "netmgr_test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "join_now.h"
#include "support/config.h"
#include "support/trace.h"

namespace vendrake::netmgr_test {

namespace {

class FakeView : public StatusView {
 public:
  // Each construction counts itself in made and alive and resets shown, minimised and counters;
  // the destructor lowers alive, so alive at 0 shows the manager destroyed its view.
  explicit FakeView(ViewRecord& record) : record_(record) {
    ++record_.made;
    ++record_.alive;
    record_.shown = false;
    record_.minimised = false;
    record_.counters = {};
  }
  ~FakeView() override { --record_.alive; }
  void ShowCounters(const NetworkCounters& counters) override { record_.counters = counters; }
  void SetShown(bool shown) override { record_.shown = shown; }
  // minimised is only reset here and read here, so it stays false unless a test sets it in the
  // record.
  bool IsVisibleAndNotMinimised() const override { return record_.shown && !record_.minimised; }
  void ShowInfo() override { ++record_.showInfoCalls; }

 private:
  ViewRecord& record_;
};

std::string Trim(const std::string& s) {
  // Drops trailing spaces only, for the padded source column; an all-space field becomes empty,
  // which TraceTexts matches with source "".
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace

StatusViewFactory FakeViewFactory(ViewRecord& record) {
  // The lambda holds record by reference, so the ViewRecord must outlive every manager built
  // through this factory.
  return [&record](NetworkManager&) -> std::unique_ptr<StatusView> {
    return std::make_unique<FakeView>(record);
  };
}

// The manager reaches census and local through lambdas capturing this, so it sees the Host's
// current data, and the Host must stay at one address.
Host::Host(FakeLan& lan, std::string address, StatusViewFactory view)
    : ip(std::move(address)),
      manager([this]() -> RunningApps& { return census; }, [this]() -> const LocalCounts* { return &local; },
              lan.HostSockets(ip), std::move(view), this) {}

void Host::Refresh(const std::string& app, int32_t count) {
  // local is set before the manager is told, so whatever the manager then reads from local already
  // holds the new count.
  local.Set(app, count);
  manager.RefreshAppInfo(app, 0, count);
}

// Puts the count straight into this host's local counts and census without sending anything; an
// application whose net count ends at 0 is removed.
void Host::RunsHere(const std::string& app, int32_t count) {
  local.Set(app, count);
  Put(census, app, ip, count);
  if (census.Item(app) && census.Item(app)->NetCount() == 0) census.Remove(app);
}

std::string Dump(const RunningApps& census) {
  std::ostringstream out;
  for (const RunningApp& app : census) {
    out << app.name << "=" << app.NetCount() << "[";
    bool first = true;
    for (const Machine& machine : app.Machines()) {
      out << (first ? "" : ",") << machine.ipAddress << ":" << machine.appCount;
      first = false;
    }
    out << "];";
  }
  return out.str();
}

void Put(RunningApps& census, const std::string& app, const std::string& ip, int32_t count) {
  census.Add(app);
  census.Item(app)->SetValue(ip, count);
}

void NetMgrTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "netmgr-XXXXXX").string();
  // mkdtemp fills in XXXXXX in place; the registry path and the idle second are set in the
  // environment before any manager is built.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir = pattern;
  setenv("VENDRAKE_REGISTRY", (dir + "/vendrake.reg").c_str(), 1);
  setenv("VENDRAKE_SECOND_MS", kIdleSecondMs, 1);
  WriteRegistry();
  TraceResetForTesting();
  TraceOpen(VersionString(), level::kDetail, kLogFileName, kAppTitle);
}

void NetMgrTest::TearDown() {
  // Hosts go first, while the directory and trace are still in place.
  hosts.clear();
  TraceResetForTesting();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// An empty localIp or displayValue leaves its line out; LogFilesDir points at the temporary
// directory.
void NetMgrTest::WriteRegistry(const std::string& localIp, const std::string& displayValue,
                               const std::vector<std::string>& licenseLines) {
  std::ofstream reg(dir + "/vendrake.reg", std::ios::trunc);
  reg << "Windows Registry Editor Version 5.00\r\n\r\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n"
      << "\"LogFilesDir\"=\"" << dir << "/\"\r\n\r\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n";
  if (!localIp.empty()) reg << "\"LOCAL_IP_ADDRESS\"=\"" << localIp << "\"\r\n";
  if (!displayValue.empty()) reg << "\"DISPLAY_LICENSEMONITOR\"=" << displayValue << "\r\n";
  for (const std::string& line : licenseLines) reg << line << "\r\n";
}

std::vector<TraceLine> NetMgrTest::Trace() const {
  // Columns: title 16, clock 12, level 7, source 16, then the text; lines end with CR LF.
  std::ifstream log(TraceFilePath(), std::ios::binary);
  std::vector<TraceLine> lines;
  std::string line;
  while (std::getline(log, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines shorter than 51 characters have no text column and are skipped.
    if (line.size() < 51) continue;
    TraceLine entry;
    entry.level = std::atoi(line.substr(28, 7).c_str());
    entry.source = Trim(line.substr(35, 16));
    entry.text = line.substr(51);
    lines.push_back(std::move(entry));
  }
  return lines;
}

std::vector<TraceLine> NetMgrTest::TraceFrom(size_t first) const {
  std::vector<TraceLine> all = Trace();
  // A start past the end gives an empty list, so TraceCount taken before an action and TraceFrom
  // after it return only that action's lines.
  if (first >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

std::vector<std::string> NetMgrTest::TraceTexts(int32_t level, const std::string& source) const {
  std::vector<std::string> texts;
  for (const TraceLine& line : Trace())
    if ((level < 0 || line.level == level) && (source == "*" || line.source == source))
      texts.push_back(line.text);
  return texts;
}

Host& NetMgrTest::AddHost(const std::string& ip, StatusViewFactory view) {
  // unique_ptr keeps each Host at one address as hosts grows, which the manager's lambdas
  // capturing this depend on.
  hosts.push_back(std::make_unique<Host>(lan, ip, std::move(view)));
  return *hosts.back();
}

void NetMgrTest::Start(Host& host) {
  // The join runs under the short second, set back to kIdleSecondMs when this returns.
  ShortSecond second;
  JoinNow(host.manager);
  lan.Drain();
  host.manager.CloseRound();
}

ShortSecond::ShortSecond(const char* ms) { setenv("VENDRAKE_SECOND_MS", ms, 1); }
// Sets kIdleSecondMs back, not whatever value was there before.
ShortSecond::~ShortSecond() { setenv("VENDRAKE_SECOND_MS", kIdleSecondMs, 1); }

void NetMgrTest::StartAll() {
  for (auto& host : hosts) Start(*host);
  // Each start opened a round on the machines already running.
  for (auto& host : hosts) host->manager.CloseRound();
}

}  // namespace vendrake::netmgr_test
