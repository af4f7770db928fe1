// One service's seats in the randomized run of strict caps (scripts/etcd-caps-run.sh): a seat keeper
// on etcd driven by a seeded stream of asks, waits, ends and clients that leave, on one sandbox
// host. Every step is a line in its log, with the wall clock in milliseconds, for the run's checks:
//   T ask ID APP WAIT_MS | T answer ID admitted|none|unchecked|unreachable | T release ID
//   T withdraw ID | T refile ID APP | T event NAME | T line ID (its key made, it waits)
// Killed with -9 and started again with the same state file, it files again the seats it held.
//
// With --watch it is the run's eye on the cluster instead: it reads every seat under the prefix
// each 20 ms and writes "T seats APP ADMITTED" whenever a count changes, until FILE --until exists.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "limits/coordinator_settings.h"
#include "limits/etcd_gateway.h"
#include "limits/etcd_seat_keeper.h"
#include "support/journal.h"

using namespace vendrake;
using namespace std::chrono_literals;

namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, std::string> Args(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  return args;
}

FILE* logFile = nullptr;
void Log(const std::string& text) {
  std::fprintf(logFile, "%lld %s\n", static_cast<long long>(Now()), text.c_str());
  std::fflush(logFile);
}

const char* Word(SeatAnswer answer) {
  switch (answer) {
    case SeatAnswer::kAdmitted:
      return "admitted";
    case SeatAnswer::kNoSeat:
      return "none";
    case SeatAnswer::kAdmittedUnchecked:
      return "unchecked";
    case SeatAnswer::kUnreachable:
      return "unreachable";
  }
  return "?";
}

int Watch(std::map<std::string, std::string>& args) {
  CoordinatorValues values;
  values.coordinator = args["--etcd"];
  CoordinatorSettings settings = ParseCoordinatorSettings(values);
  auto* gateway = new EtcdGateway(settings.endpoints, QSslConfiguration::defaultConfiguration(), 1000ms);
  const QByteArray prefix = QByteArray::fromStdString(args["--prefix"] + "/");
  const std::string until = args["--until"];
  auto counts = std::make_shared<std::map<std::string, int>>();
  auto* timer = new QTimer;
  auto busy = std::make_shared<bool>(false);
  QObject::connect(timer, &QTimer::timeout, [=]() {
    if (std::filesystem::exists(until)) QCoreApplication::quit();
    if (*busy) return;
    *busy = true;
    gateway->Call("/v3/kv/range",
                  QJsonObject{{"key", EtcdBytes(prefix)}, {"range_end", EtcdBytes(EtcdPrefixEnd(prefix))}},
                  [=](const EtcdGateway::Result& result) {
                    *busy = false;
                    if (!result.reached || result.code != 0) return;
                    std::map<std::string, int> now;
                    for (const auto& app : *counts) now[app.first] = 0;
                    for (const QJsonValue& kv : result.body.value("kvs").toArray()) {
                      QByteArray key = EtcdRaw(kv.toObject().value("key")).mid(prefix.size());
                      const std::string app = key.left(key.indexOf('/')).toStdString();
                      QJsonObject value =
                          QJsonDocument::fromJson(EtcdRaw(kv.toObject().value("value"))).object();
                      now[app] += value.value("state").toString() == "admitted" ? 1 : 0;
                    }
                    for (const auto& [app, n] : now)
                      if ((*counts)[app] != n) Log("seats " + app + " " + std::to_string(n));
                    *counts = now;
                  });
  });
  timer->start(20);
  return QCoreApplication::exec();
}

void Percentiles(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return Log(what + " none");
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  char text[200];
  std::snprintf(text, sizeof text, "%s n %zu p50 %.1f p99 %.1f", what.c_str(), ms.size(), at(0.5), at(0.99));
  Log(text);
}

// The baseline: the transaction that makes a seat's key, alone, one after the other.
int TxnLoop(std::map<std::string, std::string>& args) {
  CoordinatorValues values;
  values.coordinator = args["--etcd"];
  CoordinatorSettings settings = ParseCoordinatorSettings(values);
  auto* gateway = new EtcdGateway(settings.endpoints, QSslConfiguration::defaultConfiguration(), 2000ms);
  const int count = std::stoi(args["--txnloop"]);
  const std::string prefix = args["--prefix"] + "/app/";
  auto times = std::make_shared<std::vector<double>>();
  auto next = std::make_shared<std::function<void(int)>>();
  *next = [=](int i) {
    if (i >= count) {
      Percentiles("txn", *times);
      QCoreApplication::quit();
      return;
    }
    const QByteArray key = QByteArray::fromStdString(prefix + std::to_string(i));
    const QByteArray start = QByteArray::fromStdString(prefix);
    QJsonObject txn{
        {"compare",
         QJsonArray{QJsonObject{
             {"key", EtcdBytes(key)}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}}}},
        {"success",
         QJsonArray{QJsonObject{{"request_put", QJsonObject{{"key", EtcdBytes(key)}, {"value", ""}}}},
                    QJsonObject{{"request_range", QJsonObject{{"key", EtcdBytes(start)},
                                                              {"range_end", EtcdBytes(EtcdPrefixEnd(start))},
                                                              {"keys_only", true},
                                                              {"limit", "3"}}}}}}};
    const auto sent = std::chrono::steady_clock::now();
    gateway->Call("/v3/kv/txn", txn, [=](const EtcdGateway::Result& result) {
      if (result.reached && result.code == 0)
        times->push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      (*next)(i + 1);
    });
  };
  QTimer::singleShot(0, [=]() { (*next)(0); });
  return QCoreApplication::exec();
}

// Hand-off: one keeper holds the one seat, another waits; the time from the release to the
// waiter's admission, again and again.
int Handoff(std::map<std::string, std::string>& args) {
  CoordinatorValues values;
  values.coordinator = args["--etcd"];
  values.prefix = args["--prefix"];
  values.lease = 5;
  EtcdSeatKeeper::Options options;
  options.settings = ParseCoordinatorSettings(values);
  options.requestTimeout = 2000ms;
  auto* a = new EtcdSeatKeeper(options);
  auto* b = new EtcdSeatKeeper(options);
  const int count = std::stoi(args["--handoff"]);
  auto times = std::make_shared<std::vector<double>>();
  auto next = std::make_shared<std::function<void(int, EtcdSeatKeeper*, EtcdSeatKeeper*)>>();
  // The waiter asks; 300 ms later, its key long in the line, the holder lets go.
  *next = [=](int i, EtcdSeatKeeper* holder, EtcdSeatKeeper* waiter) {
    if (i >= count) {
      Percentiles("handoff", *times);
      QCoreApplication::quit();
      return;
    }
    const uint64_t mine = static_cast<uint64_t>(i) + 2;  // the holder holds mine - 1
    auto released = std::make_shared<std::chrono::steady_clock::time_point>();
    waiter->Ask(SeatRequest{mine, "app", 1, "tester", 20s, false}, [=](SeatAnswer answer) {
      if (answer == SeatAnswer::kAdmitted)
        times->push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *released).count());
      else
        Log(std::string("handoff-miss ") + Word(answer));
      // The roles turn: the waiter now holds, and the holder waits next.
      (*next)(i + 1, waiter, holder);
    });
    QTimer::singleShot(300, [=]() {
      *released = std::chrono::steady_clock::now();
      holder->Release(mine - 1);
    });
  };
  a->Ask(SeatRequest{1, "app", 1, "tester", 5s, false}, [=](SeatAnswer answer) {
    if (answer != SeatAnswer::kAdmitted) {
      Log(std::string("handoff-start ") + Word(answer));
      QCoreApplication::exit(1);
      return;
    }
    (*next)(0, a, b);
  });
  return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto args = Args(argc, argv);
  logFile = std::fopen(args["--log"].c_str(), "a");
  if (logFile == nullptr) return 2;
  if (args.count("--watch") != 0) return Watch(args);
  if (args.count("--txnloop") != 0) return TxnLoop(args);
  if (args.count("--handoff") != 0) return Handoff(args);

  const int host = std::stoi(args["--host"]);
  const int ops = std::stoi(args["--ops"]);
  const int cap = std::stoi(args["--cap"]);
  const int apps = std::stoi(args["--apps"]);
  const std::string heldFile = args["--state"] + ".held";
  std::mt19937_64 random(std::stoull(args["--seed"]) * 1000003ull + static_cast<uint64_t>(host) * 7919ull +
                         static_cast<uint64_t>(Now() % 100000));

  CoordinatorValues values;
  values.coordinator = args["--etcd"];
  values.lease = 3;
  values.prefix = args["--prefix"];
  EtcdSeatKeeper::Options options;
  options.settings = ParseCoordinatorSettings(values);
  options.stateFile = args["--state"];
  options.reclaimWindow = 5s;
  options.machine = "host" + std::to_string(host);
  options.requestTimeout = 1000ms;
  journal::SetSinkForTesting([](const std::vector<std::string>& entry) {
    for (const auto& field : entry)
      if (field.rfind("VENDRAKE_EVENT=", 0) == 0) Log("event " + field.substr(15));
  });
  EtcdSeatKeeper keeper(options);
  keeper.OnInLine([](uint64_t id) { Log("line " + std::to_string(id)); });

  // Ids go on from the run before (a restart), so that no id is used twice on this host.
  uint64_t nextId =
      static_cast<uint64_t>(host) * 1000000000ull + static_cast<uint64_t>(Now() % 1000000) * 1000;
  std::map<uint64_t, std::string> held;  // id -> app, admitted and not yet released
  std::set<uint64_t> waiting;
  auto saveHeld = [&]() {
    std::ofstream out(heldFile, std::ios::trunc);
    for (const auto& [id, application] : held) out << application << "\n";
  };
  auto holdFor = [&](uint64_t id) {
    QTimer::singleShot(static_cast<int>(100 + random() % 1400), &keeper, [&, id]() {
      if (held.erase(id) == 0) return;
      keeper.Release(id);
      Log("release " + std::to_string(id));
      saveHeld();
    });
  };
  auto answerFor = [&](uint64_t id, std::string application) {
    return [&, id, application](SeatAnswer answer) {
      waiting.erase(id);
      Log("answer " + std::to_string(id) + " " + Word(answer));
      if (answer == SeatAnswer::kAdmitted || answer == SeatAnswer::kAdmittedUnchecked) {
        held[id] = application;
        saveHeld();
        holdFor(id);
      }
    };
  };

  // Seats held by the run before: filed again, as the clients of a restarted service do.
  {
    std::ifstream in(heldFile);
    std::vector<std::string> before;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) before.push_back(line);
    for (const std::string& application : before) {
      uint64_t id = nextId++;
      Log("refile " + std::to_string(id) + " " + application);
      SeatRequest request{id, application, cap, "tester", 0ms, true};
      keeper.Ask(request, answerFor(id, application));
    }
  }

  int done = 0;
  QTimer step;
  QObject::connect(&step, &QTimer::timeout, [&]() {
    if (done >= ops) {
      if (waiting.empty() && held.empty()) QCoreApplication::quit();
      return;
    }
    ++done;
    step.setInterval(static_cast<int>(20 + random() % 80));
    const int roll = static_cast<int>(random() % 100);
    if (roll < 8 && !waiting.empty()) {  // a waiting client leaves
      auto it = waiting.begin();
      std::advance(it, static_cast<long>(random() % waiting.size()));
      uint64_t id = *it;
      waiting.erase(it);
      keeper.Withdraw(id);
      Log("withdraw " + std::to_string(id));
      return;
    }
    uint64_t id = nextId++;
    std::string application = "app" + std::to_string(random() % static_cast<uint64_t>(apps));
    const int64_t wait = roll < 30 ? 0 : static_cast<int64_t>(300 + random() % 3700);
    Log("ask " + std::to_string(id) + " " + application + " " + std::to_string(wait));
    waiting.insert(id);
    SeatRequest request{id, application, cap, "tester", std::chrono::milliseconds(wait), false};
    keeper.Ask(request, answerFor(id, application));
  });
  // Steps begin once the keeper holds its lease, as a service's starts come after its start.
  QTimer ready;
  QElapsedTimer since;
  since.start();
  QObject::connect(&ready, &QTimer::timeout, [&]() {
    if (keeper.Lease() == 0 && since.elapsed() < 5000) return;
    ready.stop();
    step.start(50);
  });
  ready.start(10);
  const int code = QCoreApplication::exec();
  std::filesystem::remove(heldFile);
  Log("done");
  return code;
}
