#include "sim/lan_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "census/protocol.h"
#include "census/running_apps.h"
#include "core/census_protocol.h"
#include "sim/sim_local_counts.h"

namespace vendrake::sim {

namespace {

constexpr int64_t kSecondMs = 1000;
constexpr int64_t kCycleMs = 45 * kSecondMs;
constexpr int64_t kSampleMs = 500;

// One draw in [0, 1) from a position in the run: the same for a datagram and a receiver however
// the run got there, so that loss and duplication do not depend on the order of delivery.
double Draw(uint64_t seed, uint64_t a, uint64_t b) {
  uint64_t z = seed ^ (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

std::string AddressOf(int32_t index) {
  // 10.0.0.1 on: a LAN of up to 2^24 machines in 10.0.0.0/8.
  const uint32_t n = static_cast<uint32_t>(index) + 1;
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

std::string AppName(int32_t app) { return "App" + std::to_string(app + 1); }

}  // namespace

struct LanSim::Impl {
  struct Datagram {
    int32_t from = 0;
    std::string bytes;
    MessageKind kind = MessageKind::kUnknown;
    uint64_t id = 0;
  };

  struct Machine : CensusProtocol::Sink {
    Impl* lan = nullptr;
    int32_t index = 0;
    std::string address;
    bool observer = true;
    bool alive = false;     // the daemon runs
    bool starting = false;  // waits for its first summary
    int64_t startedAt = 0;
    int64_t phaseMs = 0;
    uint64_t life = 0;    // which start of the machine its ticks belong to
    int64_t wakeAt = -1;  // the wake in the queue; -1: none
    bool wakeDirty = false;
    int32_t group = 0;  // the part of a split LAN it is in
    RunningApps census;
    SimLocalCounts local;
    std::unique_ptr<CensusProtocol> core;
    // The burst figure: datagrams in the current ms, and the backlog draining.
    int64_t burstMs = -1;
    int64_t burstCount = 0;
    double backlog = 0;
    int64_t backlogAt = 0;

    // What the core sends waits in the outbox until the simulator takes it (Flush), so that cores
    // may take one datagram on several threads at once.
    void Send(std::string_view scrambled) override { outbox.emplace_back(scrambled); }
    std::vector<std::string> outbox;
    bool Running() const override { return alive; }
    int64_t NowMs() const override { return lan->now; }
    double WallSeconds() const override { return 1.8e9 + static_cast<double>(lan->now) / 1000.0; }
    void WakeChanged() override { wakeDirty = true; }
    std::optional<int32_t> LanMachines() const override {
      if (observer) return std::nullopt;
      return lan->options.machines;
    }
  };

  struct Event {
    int64_t at = 0;
    uint64_t order = 0;
    enum Kind { kTick, kWake, kDeliver, kStartDone, kSample } kind = kTick;
    int32_t machine = 0;
    size_t datagram = 0;  // the datagram delivered; for ticks and starts, the machine's life
    bool operator>(const Event& other) const { return at != other.at ? at > other.at : order > other.order; }
  };

  explicit Impl(const Options& o) : options(o), random(o.seed) {
    if (options.observers <= 0 || options.observers > options.machines) options.observers = options.machines;
    if (options.instances < 0) options.instances = 2 * options.machines;
    machines.resize(static_cast<size_t>(options.machines));
    truth.assign(static_cast<size_t>(options.applications), 0);
    // Observers spread over the LAN's addresses: every stride-th machine.
    const double stride = static_cast<double>(options.machines) / options.observers;
    for (int32_t i = 0; i < options.machines; ++i) {
      Machine& m = machines[static_cast<size_t>(i)];
      m.lan = this;
      m.index = i;
      m.address = AddressOf(i);
      m.observer = options.observers == options.machines;
    }
    for (int32_t k = 0; k < options.observers; ++k)
      machines[static_cast<size_t>(std::min<double>(options.machines - 1, std::floor(k * stride)))].observer =
          true;
    // Instances: instance k runs application k modulo the applications; one on every machine,
    // the rest on random machines.
    std::uniform_int_distribution<int32_t> anyMachine(0, options.machines - 1);
    for (int32_t k = 0; k < options.instances; ++k) {
      const int32_t host = k < options.machines ? k : anyMachine(random);
      const int32_t app = k % options.applications;
      Machine& m = machines[static_cast<size_t>(host)];
      m.local.Set(AppName(app), m.local.LocalCount(AppName(app)) + 1);
    }
  }

  // ---- The LAN -----------------------------------------------------------------------------------

  void Broadcast(int32_t from, std::string_view scrambled) {
    Datagram d;
    d.from = from;
    d.bytes = std::string(scrambled);
    d.id = nextDatagram++;
    std::string text = Crypt(scrambled);
    d.kind = KindOfTag(text.substr(0, text.find('#')));
    if (measuring) {
      ++report->datagrams;
      report->bytes += static_cast<int64_t>(scrambled.size());
      if (d.kind == MessageKind::kAnswer) ++report->answerDatagrams;
    }
    std::uniform_int_distribution<int32_t> jitter(0, std::max(0, options.jitterMs));
    const int64_t arrive = now + options.delayMs + jitter(random);
    datagrams.push_back(std::move(d));
    Push({arrive, 0, Event::kDeliver, from, datagrams.size() - 1});
  }

  // A light machine (no census of its own) hears what its decisions depend on: requests,
  // summaries, and answers only where one could show a request it missed.
  static bool LightHears(const Machine& m, MessageKind kind) {
    switch (kind) {
      case MessageKind::kAnswer:
        return !m.core->RoundOpen() && m.core->SummaryTaken() &&
               m.core->TicksSinceRound() >= CensusProtocol::kMissedRequestAfterTicks;
      case MessageKind::kCountChange:
        return false;
      default:
        return true;
    }
  }

  struct Taken {
    Machine* machine;
    int copies;
  };
  struct Peaks {
    int64_t burstPerMs = 0;
    int64_t backlogPeak = 0;
  };

  void Deliver(const Datagram& d) {
    const Machine& sender = machines[static_cast<size_t>(d.from)];
    takers.clear();
    for (Machine& m : machines) {
      if (!m.alive) continue;
      const bool own = m.index == d.from;
      if (!own) {
        if (m.group != sender.group) continue;
        if (options.loss > 0 && Draw(options.seed, d.id, static_cast<uint64_t>(m.index) * 2) < options.loss)
          continue;
      }
      if (!m.observer && !LightHears(m, d.kind)) continue;
      int copies = 1;
      if (!own && options.duplicate > 0 &&
          Draw(options.seed, d.id, static_cast<uint64_t>(m.index) * 2 + 1) < options.duplicate)
        copies = 2;
      takers.push_back({&m, copies});
    }
    // Each core takes the datagram on its own: the receivers split between the threads, what they
    // send collected afterwards in the receivers' order.
    auto take = [&](size_t from, size_t to, Peaks& peaks) {
      for (size_t i = from; i < to; ++i) {
        Machine& m = *takers[i].machine;
        for (int c = 0; c < takers[i].copies; ++c) {
          if (m.observer && measuring) NoteArrival(m, peaks);
          m.core->OnDatagram(d.bytes, sender.address);
        }
      }
    };
    Peaks first, second;
    if (options.threads > 1 && takers.size() >= 64) {
      const size_t half = takers.size() / 2;
      std::thread other([&] { take(half, takers.size(), second); });
      take(0, half, first);
      other.join();
    } else {
      take(0, takers.size(), first);
    }
    report->burstPerMs = std::max({report->burstPerMs, first.burstPerMs, second.burstPerMs});
    report->backlogPeak = std::max({report->backlogPeak, first.backlogPeak, second.backlogPeak});
    for (const Taken& t : takers) {
      report->delivered += t.copies;
      Machine& m = *t.machine;
      if (m.starting && m.core->SummaryTaken()) FinishStart(m);
      After(m);
    }
  }

  void NoteArrival(Machine& m, Peaks& peaks) {
    if (m.burstMs != now) {
      m.burstMs = now;
      m.burstCount = 0;
    }
    peaks.burstPerMs = std::max(peaks.burstPerMs, ++m.burstCount);
    const double drained = static_cast<double>(now - m.backlogAt) * options.drainPerSecond / 1000.0;
    m.backlog = std::max(0.0, m.backlog - drained) + 1;
    m.backlogAt = now;
    peaks.backlogPeak = std::max(peaks.backlogPeak, static_cast<int64_t>(std::ceil(m.backlog)));
  }

  // After a call into a machine: what it sent goes on the LAN, its next wake into the queue.
  void After(Machine& m) {
    for (const std::string& bytes : m.outbox) Broadcast(m.index, bytes);
    m.outbox.clear();
    Settle(m);
  }

  // ---- Machines ----------------------------------------------------------------------------------

  // announce: the start asks for a summary, as the daemon's does; a settled LAN's machines do not.
  void StartMachine(Machine& m, bool announce = true) {
    m.census = RunningApps();
    m.core = std::make_unique<CensusProtocol>(
        m, [&m]() -> RunningApps& { return m.census; }, [&m] { return &m.local; },
        static_cast<uint32_t>(
            Draw(options.seed, 0xC0DE, static_cast<uint64_t>(m.index) + 1000003 * restarts) * 4294967296.0));
    ++restarts;
    m.core->SetLocalAddress(m.address);
    m.core->SetSecondMs(static_cast<int>(kSecondMs));
    CensusBounds bounds;
    bounds.applications = CensusBounds::kMaxApplications;
    bounds.machinesPerApplication = std::max(bounds.machinesPerApplication, options.machines);
    bounds.machineRecords = CensusBounds::kMaxMachineRecords;
    m.core->SetBounds(bounds);
    m.alive = true;
    m.starting = true;
    m.startedAt = now;
    m.group = 0;
    // As the daemon starts: its own counts filed, the summary asked for, a second waited at most.
    for (const auto& [app, count] : m.local.Counts()) FileOwnCount(m.census, m.address, app, count);
    m.core->Restart();
    std::uniform_int_distribution<int64_t> phase(0, kSecondMs - 1);
    m.phaseMs = phase(random);
    ++m.life;
    Push({now + kSecondMs + m.phaseMs, 0, Event::kTick, m.index, m.life});
    if (!announce) return After(m);
    m.core->SendAppReqSummary();
    Push({now + kSecondMs, 0, Event::kStartDone, m.index, m.life});
    After(m);
  }

  void FinishStart(Machine& m) {
    if (!m.starting || !m.alive) return;
    m.starting = false;
    m.core->SetSummaryTaken(true);
    m.core->SendAppReq();
    After(m);
  }

  void Kill(Machine& m) {
    m.alive = false;
    m.starting = false;
    m.core->StopPendingSends();
    m.outbox.clear();
    m.wakeAt = -1;
  }

  void StopInOrder(Machine& m) {
    m.core->StopPendingSends();
    m.core->SendMachineDown();
    After(m);
    m.alive = false;
    m.starting = false;
    m.wakeAt = -1;
  }

  // After a call into a machine: its next wake queued when it moved.
  void Settle(Machine& m) {
    if (!m.wakeDirty && m.wakeAt >= 0) return;
    m.wakeDirty = false;
    std::optional<int64_t> next = m.core->NextWakeMs();
    if (!next || !m.alive) {
      m.wakeAt = -1;
      return;
    }
    if (*next == m.wakeAt) return;
    m.wakeAt = std::max(*next, now);
    Push({m.wakeAt, 0, Event::kWake, m.index, 0});
  }

  void Push(Event e) {
    e.order = nextOrder++;
    events.push(e);
  }

  // ---- The run -----------------------------------------------------------------------------------

  void RunUntil(int64_t until, const std::function<bool()>& stop = nullptr) {
    while (!events.empty() && events.top().at <= until) {
      Event e = events.top();
      events.pop();
      now = std::max(now, e.at);
      Machine& m = machines[static_cast<size_t>(e.machine)];
      switch (e.kind) {
        case Event::kTick:
          if (!m.alive || e.datagram != m.life) break;
          m.core->OnTick();
          After(m);
          Push({now + kSecondMs, 0, Event::kTick, m.index, m.life});
          break;
        case Event::kWake:
          if (!m.alive || e.at != m.wakeAt) break;
          m.wakeAt = -1;
          m.core->OnWake();
          m.wakeDirty = true;
          After(m);
          break;
        case Event::kDeliver:
          Deliver(datagrams[e.datagram]);
          datagrams[e.datagram].bytes.clear();
          datagrams[e.datagram].bytes.shrink_to_fit();
          break;
        case Event::kStartDone:
          if (m.starting && e.datagram == m.life) FinishStart(m);
          break;
        case Event::kSample:
          if (sampling) Sample();
          Push({now + kSampleMs, 0, Event::kSample, 0, 0});
          break;
      }
      if (stop && stop()) return;
    }
    now = std::max(now, until);
  }

  // ---- Measuring ---------------------------------------------------------------------------------

  // What really runs: the instances of every application on machines that are alive.
  std::vector<int64_t> Truth() const {
    std::vector<int64_t> total(static_cast<size_t>(options.applications), 0);
    for (const Machine& m : machines) {
      if (!m.alive) continue;
      for (const auto& [app, count] : m.local.Counts()) total[static_cast<size_t>(AppIndex(app))] += count;
    }
    return total;
  }

  static int32_t AppIndex(const std::string& name) { return std::stoi(name.substr(3)) - 1; }

  // The census's totals by application; those it names beyond the known applications go to extra.
  std::vector<int64_t> Seen(const Machine& m) const {
    std::vector<int64_t> seen(static_cast<size_t>(options.applications), 0);
    for (const RunningApp& app : m.census) seen[static_cast<size_t>(AppIndex(app.name))] += app.NetCount();
    return seen;
  }

  void Sample() {
    const std::vector<int64_t> truthNow = Truth();
    bool allRight = true;
    for (const Machine& m : machines) {
      if (!m.alive || !m.observer || m.starting) continue;
      const std::vector<int64_t> seen = Seen(m);
      bool right = true;
      for (size_t a = 0; a < seen.size(); ++a) {
        report->instancesSeen += truthNow[a];
        if (seen[a] < truthNow[a]) report->instancesMissing += truthNow[a] - seen[a];
        if (seen[a] > truthNow[a]) report->instancesExtra += seen[a] - truthNow[a];
        right = right && seen[a] == truthNow[a];
      }
      ++report->samples;
      report->samplesRight += right;
      allRight = allRight && right;
    }
    ++report->instants;
    report->instantsAllRight += allRight;
  }

  // Every observer's census holds exactly what runs.
  bool EveryCensusRight() const { return EveryCensusRight(Truth()); }
  bool EveryCensusRight(const std::vector<int64_t>& truthNow) const {
    for (const Machine& m : machines)
      if (m.alive && m.observer && !m.starting && Seen(m) != truthNow) return false;
    return true;
  }

  // Every observer's census holds the count of app on the machine at address (no record for 0).
  bool EveryCensusHas(const std::string& app, const std::string& address, int32_t count) const {
    for (const Machine& m : machines) {
      if (!m.alive || !m.observer || m.starting) continue;
      int32_t seen = 0;
      for (const RunningApp& a : m.census)
        if (a.name == app)
          if (auto record = a.Machines().Item(address)) seen = record->appCount;
      if (seen != count) return false;
    }
    return true;
  }

  // No observer's census holds a record of the machine.
  bool NobodyCounts(const Machine& dead) const {
    for (const Machine& m : machines) {
      if (!m.alive || !m.observer) continue;
      for (const RunningApp& app : m.census)
        if (app.Machines().Item(dead.address)) return false;
    }
    return true;
  }

  int32_t Requester() const {
    for (const Machine& m : machines)
      if (m.alive && m.core->RequestIsMine()) return m.index;
    return -1;
  }

  Options options;
  std::mt19937_64 random;
  std::vector<Machine> machines;
  std::vector<int64_t> truth;
  std::vector<Datagram> datagrams;
  std::vector<Taken> takers;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  int64_t now = 0;
  uint64_t nextOrder = 0;
  uint64_t nextDatagram = 1;
  uint64_t restarts = 0;
  bool measuring = false;
  bool sampling = false;
  Report* report = nullptr;
};

LanSim::LanSim(const Options& options) : impl_(std::make_unique<Impl>(options)) { impl_->report = &report_; }

LanSim::~LanSim() = default;

double LanSim::Now() const { return static_cast<double>(impl_->now) / 1000.0; }

void LanSim::Start(double warmSeconds) {
  Impl& s = *impl_;
  std::uniform_real_distribution<double> at(0, s.options.startSpreadSeconds * 1000);
  std::vector<std::pair<int64_t, int32_t>> starts;
  for (int32_t i = 0; i < s.options.machines; ++i) starts.emplace_back(static_cast<int64_t>(at(s.random)), i);
  std::sort(starts.begin(), starts.end());
  for (const auto& [t, i] : starts) {
    s.RunUntil(t);
    s.StartMachine(s.machines[static_cast<size_t>(i)]);
  }
  s.Push({s.now + kSampleMs, 0, Impl::Event::kSample, 0, 0});
  s.RunUntil(static_cast<int64_t>(warmSeconds * 1000));
}

void LanSim::StartSettled(double warmSeconds) {
  Impl& s = *impl_;
  // Each machine's answer, as its records would arrive, filed into every census kept.
  std::vector<std::string> bodies;
  for (const Impl::Machine& m : s.machines) {
    std::string body;
    for (const auto& [app, count] : m.local.Counts())
      body += (body.empty() ? "" : "#") + BuildRecord(app, kAnswerFigure, count);
    bodies.push_back(body);
  }
  for (Impl::Machine& m : s.machines) {
    s.StartMachine(m, false);
    m.starting = false;
    m.core->SetSummaryTaken(true);
    if (!m.observer) continue;
    for (const Impl::Machine& other : s.machines)
      if (other.index != m.index)
        ApplyRecords(m.census, other.address, bodies[static_cast<size_t>(other.index)]);
  }
  // The summary requests of those starts are answered and forgotten; then one machine asks.
  s.RunUntil(s.now + 2 * kSecondMs);
  s.machines.front().core->SendAppReq();
  s.After(s.machines.front());
  s.Push({s.now + kSampleMs, 0, Impl::Event::kSample, 0, 0});
  s.RunUntil(s.now + static_cast<int64_t>(warmSeconds * 1000));
}

void LanSim::SetLoss(double loss) { impl_->options.loss = loss; }

void LanSim::Run(double seconds) { impl_->RunUntil(impl_->now + static_cast<int64_t>(seconds * 1000)); }

void LanSim::Measure(double cycles) {
  Impl& s = *impl_;
  s.measuring = s.sampling = true;
  s.RunUntil(s.now + static_cast<int64_t>(cycles * kCycleMs));
  s.measuring = s.sampling = false;
  report_.cycles += cycles;
  report_.simulatedSeconds = Now();
}

void LanSim::Changes(int32_t changes, double limitSeconds) {
  Impl& s = *impl_;
  std::uniform_int_distribution<int32_t> anyMachine(0, s.options.machines - 1);
  std::uniform_int_distribution<int32_t> anyApp(0, s.options.applications - 1);
  for (int32_t c = 0; c < changes; ++c) {
    Impl::Machine* m = nullptr;
    while (m == nullptr || !m->alive || m->starting)
      m = &s.machines[static_cast<size_t>(anyMachine(s.random))];
    const std::string app = AppName(anyApp(s.random));
    const int32_t count = m->local.LocalCount(app);
    // Starts an instance, or ends one where some run.
    const int32_t next = count > 0 && c % 2 == 1 ? count - 1 : count + 1;
    m->local.Set(app, next);
    m->core->RefreshAppInfo(app, 0, next);
    s.After(*m);
    const int64_t from = s.now;
    const int64_t until = from + static_cast<int64_t>(limitSeconds * 1000);
    // Checked once a ms of simulated time at most: a census is right as soon as a datagram made it.
    int64_t lastCheck = -1;
    auto seen = [&] { return s.EveryCensusHas(app, m->address, next); };
    s.RunUntil(until, [&] {
      if (s.now == lastCheck) return false;
      lastCheck = s.now;
      return seen();
    });
    report_.changeSeconds.push_back(seen() ? static_cast<double>(s.now - from) / 1000.0 : -1);
    s.RunUntil(s.now + 5000);
  }
  report_.simulatedSeconds = Now();
}

void LanSim::Deaths(double limitSeconds) {
  Impl& s = *impl_;
  for (const char* kind : {"peer", "requester"}) {
    const int32_t requester = s.Requester();
    int32_t victim = -1;
    if (std::string_view(kind) == "requester") {
      victim = requester;
    } else {
      // The observer furthest from the requester in the list, so that it is not the requester.
      for (int32_t i = s.options.machines - 1; i >= 0 && victim < 0; --i)
        if (i != requester && s.machines[static_cast<size_t>(i)].alive &&
            !s.machines[static_cast<size_t>(i)].starting)
          victim = i;
    }
    if (victim < 0) continue;
    Impl::Machine& m = s.machines[static_cast<size_t>(victim)];
    s.Kill(m);
    const int64_t from = s.now;
    int64_t lastCheck = -1;
    s.RunUntil(from + static_cast<int64_t>(limitSeconds * 1000), [&] {
      if (s.now - lastCheck < 100) return false;
      lastCheck = s.now;
      return s.NobodyCounts(m);
    });
    const double seconds = s.NobodyCounts(m) ? static_cast<double>(s.now - from) / 1000.0 : -1;
    report_.deathSeconds.push_back(seconds);
    report_.deathKinds.push_back(kind);
    // The bounds of the loss-and-scale notes: a peer is gone when the round of the next request
    // closes (45 + 1.5 s, 90 + 1.5 s where that request was missed), a requester after the
    // takeover (92.5 s, 137.5 s where the takeover was missed). Checked at the samples' 0.1 s.
    const double bound = std::string_view(kind) == "requester" ? 137.5 : 91.5;
    if (seconds < 0 || seconds > bound + 0.1 + 2 * std::min(1.0, s.options.machines / 2000.0))
      report_.violations.push_back(std::string("a dead ") + kind + " still counted after " +
                                   std::to_string(seconds < 0 ? limitSeconds : seconds) + " s (bound " +
                                   std::to_string(bound) + " s)");
    // It starts again, as a machine does after its service is restarted.
    s.StartMachine(m);
    s.RunUntil(s.now + 2 * kCycleMs);
  }
  report_.simulatedSeconds = Now();
}

void LanSim::Partition(double seconds) {
  Impl& s = *impl_;
  for (Impl::Machine& m : s.machines) m.group = m.index < s.options.machines / 2 ? 0 : 1;
  s.RunUntil(s.now + static_cast<int64_t>(seconds * 1000));
  for (Impl::Machine& m : s.machines) m.group = 0;
  report_.simulatedSeconds = Now();
}

void LanSim::Restart(double seconds) {
  Impl& s = *impl_;
  std::uniform_int_distribution<int32_t> anyMachine(0, s.options.machines - 1);
  Impl::Machine* m = nullptr;
  while (m == nullptr || !m->alive || m->starting) m = &s.machines[static_cast<size_t>(anyMachine(s.random))];
  s.StopInOrder(*m);
  s.RunUntil(s.now + static_cast<int64_t>(seconds * 1000));
  s.StartMachine(*m);
  report_.simulatedSeconds = Now();
}

void LanSim::CheckWhole() {
  Impl& s = *impl_;
  const std::vector<int64_t> truthNow = s.Truth();
  for (const Impl::Machine& m : s.machines) {
    if (!m.alive || !m.observer || m.starting) continue;
    // Every live machine's every instance in this census, under its own address.
    for (const Impl::Machine& other : s.machines) {
      if (!other.alive) continue;
      for (const auto& [app, count] : other.local.Counts()) {
        int32_t seen = 0;
        for (const RunningApp& a : m.census)
          if (a.name == app)
            if (auto record = a.Machines().Item(other.address)) seen = record->appCount;
        if (seen != count) {
          report_.violations.push_back(m.address + " counts " + std::to_string(seen) + " of " + app + " on " +
                                       other.address + ", which runs " + std::to_string(count));
          return;
        }
      }
    }
  }
  (void)truthNow;
}

std::string Describe(const Options& o, const Report& r) {
  char line[256];
  std::ostringstream out;
  auto pct = [](int64_t part, int64_t whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
  std::snprintf(line, sizeof line,
                "machines %d (observed %d), applications %d, loss %.1f %%, duplicates %.1f %%, seed %llu\n",
                o.machines, o.observers > 0 && o.observers < o.machines ? o.observers : o.machines,
                o.applications, 100 * o.loss, 100 * o.duplicate, static_cast<unsigned long long>(o.seed));
  out << line;
  std::snprintf(
      line, sizeof line, "census samples exactly right: %.2f %% of %lld; all right at once: %.1f %%\n",
      pct(r.samplesRight, r.samples), static_cast<long long>(r.samples), pct(r.instantsAllRight, r.instants));
  out << line;
  std::snprintf(line, sizeof line, "instances missing: %.3f %%; counted beyond: %.3f %%\n",
                pct(r.instancesMissing, r.instancesSeen), pct(r.instancesExtra, r.instancesSeen));
  out << line;
  const double cycles = r.cycles > 0 ? r.cycles : 1;
  std::snprintf(line, sizeof line, "per cycle: %.1f datagrams (%.1f answers), %.0f bytes\n",
                r.datagrams / cycles, r.answerDatagrams / cycles, r.bytes / cycles);
  out << line;
  std::snprintf(line, sizeof line, "largest burst: %lld datagrams in one ms; backlog at %.0f/s: %lld\n",
                static_cast<long long>(r.burstPerMs), o.drainPerSecond,
                static_cast<long long>(r.backlogPeak));
  out << line;
  if (!r.changeSeconds.empty()) {
    std::vector<double> s = r.changeSeconds;
    std::sort(s.begin(), s.end());
    std::snprintf(line, sizeof line,
                  "a change seen everywhere: median %.3f s, longest %.3f s (%zu changes)\n", s[s.size() / 2],
                  s.back(), s.size());
    out << line;
  }
  for (size_t i = 0; i < r.deathSeconds.size(); ++i) {
    std::snprintf(line, sizeof line, "a dead %s forgotten everywhere after %.1f s\n", r.deathKinds[i].c_str(),
                  r.deathSeconds[i]);
    out << line;
  }
  for (const std::string& v : r.violations) out << "VIOLATION: " << v << "\n";
  std::snprintf(line, sizeof line, "simulated %.0f s, %lld datagrams delivered\n", r.simulatedSeconds,
                static_cast<long long>(r.delivered));
  out << line;
  return out.str();
}

}  // namespace vendrake::sim
