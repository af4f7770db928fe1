// Feeds received datagrams through the parser and the record loop of a census, as a machine that
// hears them would, and checks the census after each one against a plain model of the same rules
// and against the census's invariants: no machine record with count 0 (except the one an overflowing
// update leaves behind), and no negative total after an update that named a machine.
//
// Input: a sequence of [selector][length, 2 bytes little-endian][datagram]. The selector's low bits
// choose the sender; with its high bit set the datagram is given as plain text and scrambled here
// first (when it can be), so that the fuzzer's mutations reach the records as well as the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "census/protocol.h"
#include "support/keyed_collection.h"
#include "support/vb_error.h"

namespace vendrake {
namespace {

constexpr std::string_view kLocalIp = "10.0.0.1";
constexpr std::string_view kSenders[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.17.254"};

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

  // The error number that ends the body, or 0.
  int Apply(std::string_view ip, std::string_view body) {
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
      App& app = FindOrAdd(fields[0]);
      int64_t figure = 0, count = 0;
      if (int e = Read(fields[1], figure)) return e;
      if (int e = Read(fields[2], count)) return e;
      if (int e = SetValue(app, ip, static_cast<int32_t>(count))) return e;
      if (app.net == 0) RemoveApp(fields[0]);
      if (hash == std::string_view::npos) return 0;
      pos = hash + 1;
    }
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
  size_t a = 0;
  for (const RunningApp& app : census) {
    const Model::App& m = model.apps[a++];
    if (app.Name != m.name || app.NetCount() != m.net) Fail("application", app.Name);
    if (m.lastUpdateNamedMachine && app.NetCount() < 0)
      Fail("negative total after a machine's count", app.Name);
    if (app.Machines().Count() != static_cast<int32_t>(m.machines.size())) Fail("machine count", app.Name);
    size_t i = 0;
    for (const Machine& machine : app.Machines()) {
      const Model::MachineRecord& r = m.machines[i++];
      if (machine.IPAddress != r.ip || machine.AppCount != r.count) Fail("machine", app.Name + " " + r.ip);
      if (machine.AppCount == 0 && !r.leftByOverflow) Fail("machine record with count 0", app.Name);
      if (app.Machines().Item(machine.IPAddress).get() != &machine) Fail("machine lookup", machine.IPAddress);
    }
    if (census.Item(app.Name).get() != &app) Fail("application lookup", app.Name);
  }
}

// Builds this machine's three answers and checks them against the records the model expects.
void CheckAnswers(const RunningApps& census, Model& model) {
  for (AnswerKind kind : {AnswerKind::kAppRes, AnswerKind::kAppResSummary, AnswerKind::kMachineDown}) {
    const std::string prefix(kind == AnswerKind::kAppResSummary ? tag::kAppResSummary : tag::kAppRes);
    std::string expected;
    bool tooLong = false;
    for (const Model::App& app : model.apps) {
      const Model::MachineRecord* local = nullptr;
      for (const Model::MachineRecord& r : app.machines)
        if (r.ip == kLocalIp) local = &r;
      if (!local) continue;
      int32_t count = kind == AnswerKind::kAppRes          ? local->count
                      : kind == AnswerKind::kAppResSummary ? app.net
                                                           : 0;
      std::string record = "#" + BuildRecord(app.name, kAnswerFigure, count);
      if (prefix.size() + record.size() > kMaxMessageLength)
        tooLong = true;
      else
        expected += record;
    }
    AnswerTexts answers = BuildAnswers(census, kLocalIp, kind);
    if (answers.error.has_value() != tooLong) Fail("answer error");
    if (answers.error && answers.error->Number != err::kInvalidProcedureCall) Fail("answer error number");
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

// What a machine does with one received datagram, census-wise.
void Receive(RunningApps& census, Model& model, std::string_view sender, std::string_view datagram) {
  if (datagram.size() <= kMaxMessageLength && Crypt(Crypt(datagram)) != datagram) Fail("Crypt round trip");
  auto parsed = ParseDatagram(datagram);
  if (!parsed) return;
  if (parsed->text.size() != datagram.size() ||
      parsed->tag.size() + 1 + parsed->body.size() != datagram.size())
    Fail("parse split");

  std::string_view applyAs;
  if (parsed->tag == tag::kAppRes) {
    applyAs = sender;
  } else if (parsed->tag == tag::kAppInf) {
    if (sender == kLocalIp) return;
    applyAs = sender;
  } else if (parsed->tag == tag::kAppResSummary) {
    applyAs = "";
  } else if (parsed->tag == tag::kAppReq) {
    CheckAnswers(census, model);
    census.Reset();
    model.apps.clear();
    return;
  } else {
    return;
  }

  int error = 0;
  try {
    ApplyRecords(census, applyAs, parsed->body);
  } catch (const VbError& e) {
    error = e.Number;
  }
  if (error != model.Apply(applyAs, parsed->body)) Fail("error of the record loop", std::to_string(error));
}

}  // namespace
}  // namespace vendrake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrake;
  RunningApps census;
  Model model;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 3) {
    const unsigned char selector = static_cast<unsigned char>(input[0]);
    std::string_view sender = kSenders[(selector & 0x7f) % std::size(kSenders)];
    size_t length =
        static_cast<unsigned char>(input[1]) | static_cast<size_t>(static_cast<unsigned char>(input[2])) << 8;
    input.remove_prefix(3);
    std::string_view datagram = input.substr(0, length);
    input.remove_prefix(datagram.size());
    if ((selector & 0x80) && datagram.size() <= kMaxMessageLength)
      Receive(census, model, sender, Crypt(datagram));
    else
      Receive(census, model, sender, datagram);
    CheckAgainstModel(census, model);
  }
  CheckAnswers(census, model);
  return 0;
}
