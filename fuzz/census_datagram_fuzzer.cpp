// Feeds received datagrams through the parser and the record loop of a census, as a machine that
// hears them would (its own address and life list at hand, the census within small bounds), and
// checks the census after each one against a plain model of the same rules and against the
// census's invariants: no machine record with count 0 (except the one an overflowing update leaves
// behind), no negative count, no negative total after an update that named a machine, the machine
// records counted right, and this machine's own records untouched by every other machine's
// datagram and equal to the life list after every request.
//
// Input: a sequence of [selector][length, 2 bytes little-endian][datagram]. The selector's low bits
// choose the sender, or (the fifth choice) a change of a local count, given as "name|count"; with
// the high bit set the datagram is given as plain text and scrambled here first (when it can be),
// so that the fuzzer's mutations reach the records as well as the bytes.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "census/dispatch.h"
#include "census/protocol.h"
#include "local_count_table.h"
#include "support/keyed_collection.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

constexpr std::string_view kLocalIp = "10.0.0.1";
constexpr std::string_view kSenders[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.17.254"};
// The fifth choice of the selector: a local count changes.
constexpr size_t kChoices = std::size(kSenders) + 1;

// Small bounds, so that the fuzzer reaches them.
CensusBounds FuzzBounds() {
  CensusBounds bounds;
  bounds.applications = 8;
  bounds.machinesPerApplication = 3;
  bounds.machineRecords = 12;
  return bounds;
}
const CensusBounds kBounds = FuzzBounds();

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "census invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

// The census rules written out the slow and obvious way, with 64-bit arithmetic.
class Model {
 public:
  struct MachineRecord {
    std::string ip;
    int32_t count = 0;
    bool leftByOverflow = false;  // appended by an update whose sum overflowed
  };
  struct App {
    std::string name;
    int32_t net = 0;
    std::vector<MachineRecord> machines;
    bool lastUpdateNamedMachine = false;
  };

  std::vector<App> apps;
  // This machine's life list: the authority on its own counts.
  const LocalCountTable* local = nullptr;
  int32_t overBound = 0;

  // The error number that ends the body, or 0. sender is empty for a summary.
  int Apply(std::string_view sender, std::string_view body) {
    size_t pos = 0;
    for (;;) {
      size_t hash = body.find('#', pos);
      std::string_view record = body.substr(pos, hash == std::string_view::npos ? hash : hash - pos);
      std::vector<std::string_view> fields;
      for (size_t start = 0;;) {
        size_t bar = record.find('|', start);
        fields.push_back(record.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      if (fields.size() < 3) return 0;
      if (int e = ApplyOne(sender, fields[0], fields[1], fields[2])) return e;
      if (hash == std::string_view::npos) return 0;
      pos = hash + 1;
    }
  }

  // A local count of this machine, filed as the network manager's refresh files it.
  int FileOwn(std::string_view name, int32_t count) {
    App& app = FindOrAdd(name);
    if (int e = SetValue(app, kLocalIp, count)) return e;
    if (app.net == 0) RemoveApp(name);
    return 0;
  }

  // What a request leaves: this machine's records as the life list has them, in the census's order
  // and spelling, then the life list's other applications in its order.
  void Refile() {
    std::vector<App> fresh;
    for (const App& app : apps) {
      int32_t n = local->LocalCount(app.name);
      if (n > 0) fresh.push_back(App{app.name, n, {MachineRecord{std::string(kLocalIp), n, false}}, true});
    }
    local->ForEachLocalCount([&](std::string_view name, int32_t n) {
      for (const App& app : fresh)
        if (EqualsFoldedKey(app.name, name)) return;
      fresh.push_back(App{std::string(name), n, {MachineRecord{std::string(kLocalIp), n, false}}, true});
    });
    apps = std::move(fresh);
  }

  int64_t Records() const {
    int64_t records = 0;
    for (const App& app : apps) records += static_cast<int64_t>(app.machines.size());
    return records;
  }

  const MachineRecord* Own(const App& app) const {
    for (const MachineRecord& r : app.machines)
      if (r.ip == kLocalIp) return &r;
    return nullptr;
  }

  App* Find(std::string_view name) {
    for (App& a : apps)
      if (EqualsFoldedKey(a.name, name)) return &a;
    return nullptr;
  }

 private:
  static int Read(std::string_view field, int64_t& value) {
    size_t i = !field.empty() && field[0] == '-' ? 1 : 0;
    if (i == field.size()) return err::kTypeMismatch;
    bool big = false;
    value = 0;
    for (; i < field.size(); ++i) {
      if (field[i] < '0' || field[i] > '9') return err::kTypeMismatch;
      value = value * 10 + (field[i] - '0');
      if (value > (int64_t{1} << 32)) {
        big = true;
        value = int64_t{1} << 32;
      }
    }
    if (field[0] == '-') value = -value;
    if (big || value < INT32_MIN || value > INT32_MAX) return err::kOverflow;
    return 0;
  }

  App& FindOrAdd(std::string_view name) {
    if (App* a = Find(name)) return *a;
    apps.push_back(App{std::string(name), 0, {}, false});
    return apps.back();
  }

  int ApplyOne(std::string_view sender, std::string_view name, std::string_view figureField,
               std::string_view countField) {
    const bool fromSelf = sender == kLocalIp;
    const bool bounded = !fromSelf;
    App* app = Find(name);
    const bool roomForApp = !bounded || apps.size() < static_cast<size_t>(kBounds.applications);
    int64_t figure = 0, wide = 0;
    int e = Read(figureField, figure);
    if (e == 0) e = Read(countField, wide);
    if (e != 0) {
      if (!app && roomForApp) FindOrAdd(name);
      return e;
    }
    if (wide < 0) return err::kInvalidProcedureCall;
    // Another machine's record over the plausible count (a total: that times the machines an
    // application may have) is dropped with the same error.
    if (bounded && wide > (sender.empty() ? int64_t{kBounds.count} * kBounds.machinesPerApplication
                                          : int64_t{kBounds.count}))
      return err::kInvalidProcedureCall;
    int32_t count = static_cast<int32_t>(wide);
    if (fromSelf) count = local->LocalCount(name);

    if (!app) {
      if (count == 0) return 0;
      if (!roomForApp || (!sender.empty() && bounded && Records() >= kBounds.machineRecords)) {
        ++overBound;
        return 0;
      }
      app = &FindOrAdd(name);
    }
    bool known = false;
    for (const MachineRecord& r : app->machines) known = known || EqualsFoldedKey(r.ip, sender);
    const bool room =
        !bounded || (app->machines.size() < static_cast<size_t>(kBounds.machinesPerApplication) &&
                     Records() < kBounds.machineRecords);
    if (!sender.empty() && count != 0 && !known && !room) {
      ++overBound;
    } else {
      if (int e = SetValue(*app, sender, count)) return e;
      if (!fromSelf && (sender.empty() || app->net == 0)) {
        if (const MachineRecord* own = Own(*app)) {
          int64_t sum = 0;
          for (const MachineRecord& r : app->machines) sum += r.count;
          int32_t floor =
              sender.empty() ? own->count : static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
          if (app->net < floor) {
            app->net = floor;
            app->lastUpdateNamedMachine = false;
          }
        }
      }
    }
    if (app->net == 0) RemoveApp(name);
    return 0;
  }

  void RemoveApp(std::string_view name) {
    for (size_t i = 0; i < apps.size(); ++i)
      if (EqualsFoldedKey(apps[i].name, name)) {
        apps.erase(apps.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }

  static int SetValue(App& app, std::string_view ip, int32_t count) {
    if (ip.empty()) {
      app.net = count;
      app.lastUpdateNamedMachine = false;
      return 0;
    }
    size_t i = 0;
    while (i < app.machines.size() && !EqualsFoldedKey(app.machines[i].ip, ip)) ++i;
    int32_t previous;
    MachineRecord* kept = nullptr;
    if (count != 0) {
      if (i == app.machines.size()) app.machines.push_back(MachineRecord{std::string(ip), 0, false});
      kept = &app.machines[i];
      previous = kept->count;
    } else {
      if (i == app.machines.size()) return 0;
      previous = app.machines[i].count;
      app.machines.erase(app.machines.begin() + static_cast<std::ptrdiff_t>(i));
    }
    int64_t difference = int64_t{count} - previous;
    int64_t total = app.net + difference;
    if (difference < INT32_MIN || difference > INT32_MAX || total < INT32_MIN || total > INT32_MAX) {
      if (kept && kept->count == 0) kept->leftByOverflow = true;
      return err::kOverflow;
    }
    app.net = total < 0 ? 0 : static_cast<int32_t>(total);
    if (kept) {
      kept->count = count;
      kept->leftByOverflow = false;
    }
    app.lastUpdateNamedMachine = true;
    return 0;
  }
};

void CheckAgainstModel(const RunningApps& census, Model& model) {
  if (census.Count() != static_cast<int32_t>(model.apps.size())) Fail("application count");
  if (census.MachineRecordCount() != model.Records()) Fail("machine records in all");
  size_t a = 0;
  for (const RunningApp& app : census) {
    const Model::App& m = model.apps[a++];
    if (app.name != m.name || app.NetCount() != m.net) Fail("application", app.name);
    if (m.lastUpdateNamedMachine && app.NetCount() < 0)
      Fail("negative total after a machine's count", app.name);
    if (app.Machines().Count() != static_cast<int32_t>(m.machines.size())) Fail("machine count", app.name);
    size_t i = 0;
    for (const Machine& machine : app.Machines()) {
      const Model::MachineRecord& r = m.machines[i++];
      if (machine.ipAddress != r.ip || machine.appCount != r.count) Fail("machine", app.name + " " + r.ip);
      if (machine.appCount == 0 && !r.leftByOverflow) Fail("machine record with count 0", app.name);
      if (machine.appCount < 0) Fail("negative count", app.name);
      if (app.Machines().Item(machine.ipAddress).get() != &machine) Fail("machine lookup", machine.ipAddress);
    }
    if (census.Item(app.name).get() != &app) Fail("application lookup", app.name);
  }
}

// Builds this machine's three answers and checks them against the records the model expects.
void CheckAnswers(const RunningApps& census, Model& model) {
  const LocalCountTable& local = *model.local;
  for (AnswerKind kind : {AnswerKind::kAppRes, AnswerKind::kAppResSummary, AnswerKind::kMachineDown}) {
    const std::string prefix(kind == AnswerKind::kAppResSummary ? tag::kAppResSummary : tag::kAppRes);
    std::string expected;
    bool tooLong = false;
    auto expect = [&](const std::string& name, int32_t count) {
      std::string record = "#" + BuildRecord(name, kAnswerFigure, count);
      if (prefix.size() + record.size() > kMaxMessageLength)
        tooLong = true;
      else
        expected += record;
    };
    for (const Model::App& app : model.apps) {
      const int32_t n = local.LocalCount(app.name);
      if (n > 0)
        expect(app.name, kind == AnswerKind::kAppRes          ? n
                         : kind == AnswerKind::kAppResSummary ? std::max(app.net, n)
                                                              : 0);
      else if (kind == AnswerKind::kMachineDown && model.Own(app))
        expect(app.name, 0);
    }
    local.ForEachLocalCount([&](std::string_view name, int32_t n) {
      if (!model.Find(name)) expect(std::string(name), kind == AnswerKind::kMachineDown ? 0 : n);
    });
    AnswerTexts answers = BuildAnswers(census, kLocalIp, &local, kind);
    if (answers.error.has_value() != tooLong) Fail("answer error");
    if (answers.error && answers.error->number != err::kInvalidProcedureCall) Fail("answer error number");
    std::string records;
    for (const std::string& text : answers.texts) {
      if (text.size() > kMaxMessageLength) Fail("answer longer than 255");
      if (text.compare(0, prefix.size(), prefix) != 0 || text.size() <= prefix.size() ||
          text[prefix.size()] != '#')
        Fail("answer tag");
      auto parsed = ParseDatagram(Crypt(text));
      if (!parsed || parsed->tag != prefix) Fail("answer does not parse");
      records += text.substr(prefix.size());
    }
    if (records != expected) Fail("answer records");
  }
}

// This machine's own records: (folded name, count).
std::vector<std::pair<std::string, int32_t>> OwnRecords(const RunningApps& census) {
  std::vector<std::pair<std::string, int32_t>> own;
  for (const RunningApp& app : census)
    if (Machines::Ptr m = app.Machines().Item(kLocalIp)) own.emplace_back(FoldKey(app.name), m->appCount);
  return own;
}

// What a machine does with each kind of message, census-wise, checked against the model.
class FuzzReceiver : public MessageHandler {
 public:
  FuzzReceiver(RunningApps& census, Model& model) : census_(census), model_(model) {}

  void OnRequest(std::string_view) override {
    CheckAnswers(census_, model_);
    RefileOwnRecords(census_, kLocalIp, model_.local);
    model_.Refile();
    // Right after a request the census holds exactly what runs here.
    std::vector<std::pair<std::string, int32_t>> expected;
    model_.local->ForEachLocalCount(
        [&](std::string_view name, int32_t n) { expected.emplace_back(FoldKey(name), n); });
    std::vector<std::pair<std::string, int32_t>> own = OwnRecords(census_);
    std::sort(own.begin(), own.end());
    std::sort(expected.begin(), expected.end());
    if (own != expected || census_.Count() != static_cast<int32_t>(expected.size()))
      Fail("refiled own records");
  }
  void OnSummaryRequest(std::string_view) override {}
  void OnAnswer(std::string_view sender, std::string_view records) override {
    Apply(sender, sender, records);
  }
  void OnSummaryAnswer(std::string_view sender, std::string_view records) override {
    Apply(sender, "", records);
  }
  void OnCountChange(std::string_view sender, std::string_view records) override {
    if (sender == kLocalIp) return;
    Apply(sender, sender, records);
  }

 private:
  void Apply(std::string_view sender, std::string_view applyAs, std::string_view records) {
    const std::vector<std::pair<std::string, int32_t>> ownBefore = OwnRecords(census_);
    ApplyContext context;
    context.sender = applyAs;
    context.localIp = kLocalIp;
    context.local = model_.local;
    context.bounds = &kBounds;
    std::vector<CountChange> changes;
    context.changes = &changes;
    ApplyOutcome outcome;
    int error = 0;
    try {
      ApplyRecords(census_, context, records, outcome);
    } catch (const ServiceError& e) {
      error = e.number;
    }
    model_.overBound = 0;
    if (error != model_.Apply(applyAs, records)) Fail("error of the record loop", std::to_string(error));
    if (outcome.overBound != model_.overBound) Fail("records dropped over the bounds");
    // Another machine's datagram never changes or removes this machine's own records.
    if (sender != kLocalIp && OwnRecords(census_) != ownBefore)
      Fail("own records changed by another machine");
    // Every change reported is one, and the last one reported of a machine is what the census holds.
    for (const CountChange& c : changes) {
      if (c.oldCount == c.newCount && c.machine.empty()) Fail("a change that changed nothing");
      RunningApps::Ptr app = census_.Item(c.application);
      if (!app) continue;  // a later record may have taken it out
      if (c.machine.empty()) continue;
      Machines::Ptr m = app->Machines().Item(c.machine);
      const int32_t now = m ? m->appCount : 0;
      bool later = false;
      for (const CountChange& d : changes)
        later =
            later || (&d > &c && FoldKey(d.application) == FoldKey(c.application) && d.machine == c.machine);
      if (!later && now != c.newCount) Fail("reported count differs from the census", c.application);
    }
  }

  RunningApps& census_;
  Model& model_;
};

// What a machine does with one received datagram, census-wise.
void Receive(RunningApps& census, Model& model, std::string_view sender, std::string_view datagram) {
  if (datagram.size() <= kMaxMessageLength && Crypt(Crypt(datagram)) != datagram) Fail("Crypt round trip");
  auto parsed = ParseDatagram(datagram);
  if (!parsed) return;
  if (parsed->text.size() != datagram.size() ||
      parsed->tag.size() + 1 + parsed->body.size() != datagram.size())
    Fail("parse split");

  // The kinds are told apart by the dispatch the network manager uses.
  FuzzReceiver receiver(census, model);
  Dispatch(*parsed, sender, receiver);
}

// A local count changes, as a connection starts or ends: "name|count" in the datagram's place.
void ChangeLocalCount(RunningApps& census, Model& model, LocalCountTable& local, std::string_view change) {
  size_t bar = change.rfind('|');
  if (bar == std::string_view::npos) return;
  std::string_view name = change.substr(0, bar);
  std::string_view digits = change.substr(bar + 1);
  if (!IsWireSafeAppName(name) || digits.empty() || digits.size() > 2) return;
  int32_t count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return;
    count = count * 10 + (c - '0');
  }
  local.Set(name, count);
  int error = 0;
  try {
    FileOwnCount(census, kLocalIp, name, count);
  } catch (const ServiceError& e) {
    error = e.number;
  }
  if (error != model.FileOwn(name, count)) Fail("error of a local count", std::to_string(error));
}

}  // namespace
}  // namespace vendrake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrake;
  RunningApps census;
  LocalCountTable local;
  Model model;
  model.local = &local;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 3) {
    const unsigned char selector = static_cast<unsigned char>(input[0]);
    const size_t choice = (selector & 0x7f) % kChoices;
    size_t length =
        static_cast<unsigned char>(input[1]) | static_cast<size_t>(static_cast<unsigned char>(input[2])) << 8;
    input.remove_prefix(3);
    std::string_view datagram = input.substr(0, length);
    input.remove_prefix(datagram.size());
    if (choice == std::size(kSenders)) {
      ChangeLocalCount(census, model, local, datagram);
    } else if ((selector & 0x80) && datagram.size() <= kMaxMessageLength) {
      Receive(census, model, kSenders[choice], Crypt(datagram));
    } else {
      Receive(census, model, kSenders[choice], datagram);
    }
    CheckAgainstModel(census, model);
  }
  CheckAnswers(census, model);
  return 0;
}
