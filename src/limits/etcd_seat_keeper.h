// The coordinator's seat keeper (CAP_COORDINATOR): the seats of every capped application are keys
// on an etcd cluster, so that no more instances are admitted than the cap across every machine
// that shares the cluster, and waiters everywhere are served in the order they asked.
//
// The service holds one lease, kept alive a third of its time apart. Each ask is a key under it,
// <prefix>/<folded application>/<service>-<ask>, created in a transaction that also reads the
// application's oldest keys by create revision: an ask whose key is among the `cap` oldest has a
// seat. A waiter's key stays in the line; a watch on deletions (and a check each second besides)
// sees seats freed and the line is read again. Withdraw, a wait that runs out and Release delete
// the key. The lease's id and the keys of admitted seats are kept in a state file, so that after a
// restart of the service refiled instances take their keys again while the lease lives.
//
// Everything runs on the service's thread through its event loop; nothing waits for the network.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "limits/coordinator_settings.h"
#include "limits/seat_keeper.h"

namespace vendrake {

class EtcdGateway;

class EtcdSeatKeeper final : public QObject, public SeatKeeper {
 public:
  struct Options {
    CoordinatorSettings settings;
    // Where the lease and the admitted seats are kept across restarts ("" keeps nothing).
    std::string stateFile;
    // How long a restarted service keeps the seats of the run before for refiles to claim.
    std::chrono::milliseconds reclaimWindow{30000};
    // This machine's name, for the keys' values (what an administrator sees with etcdctl).
    std::string machine;
    // How long one call to a member may take before the next member is tried.
    std::chrono::milliseconds requestTimeout{2000};
  };

  explicit EtcdSeatKeeper(Options options, QObject* parent = nullptr);
  ~EtcdSeatKeeper() override;

  void Ask(SeatRequest request, Answer answer) override;
  void Withdraw(uint64_t id) override;
  void Release(uint64_t id) override;

  // Called when an ask that must wait has its key in the line: from here its place among every
  // machine's waiters is fixed (the order the line is served in is the order keys were made).
  void OnInLine(std::function<void(uint64_t id)> inLine) { inLine_ = std::move(inLine); }

  // What the keeper knows now, for status and tests.
  bool Reachable() const { return reachable_; }
  int64_t Lease() const { return lease_; }
  // Instances running without a seat on the cluster: admitted while it could not be reached, or
  // whose seat went with a lost lease and who are in the line again.
  int HeldWithoutSeat() const;

 private:
  enum class State { kQueued, kCreating, kWaiting, kAdmitted, kHeldOver, kUnchecked };
  struct Seat {
    SeatRequest request;
    Answer answer;  // empty once answered
    uint64_t order = 0;
    std::string segment;  // the application's key segment
    std::string key;      // "" while it has none on the cluster
    int64_t revision = 0;
    uint32_t attempt = 0;  // keys made for it: each gets a name of its own
    State state = State::kQueued;
    bool gone = false;     // withdrawn or timed out while its key was being made
    bool reclaim = false;  // the key is the run before's, taken by a refile
    std::unique_ptr<QTimer> deadline;
  };

  std::string KeyFor(const Seat& seat) const;
  std::string AppPrefix(const std::string& segment) const;
  void Pump();
  void EnsureLease();
  void Create(uint64_t id);
  void OnCreated(uint64_t id, const QJsonObject& body);
  void Recheck(const std::string& segment);
  void RecheckAll();
  void Admit(Seat& seat, SeatAnswer answer);
  void Finish(uint64_t id, SeatAnswer answer);
  void DeleteKey(const std::string& key);
  void MarkAdmitted(const Seat& seat);
  void KeepAlive();
  void Tick();
  void LeaseLost(const QString& why);
  void SetReachable(bool reachable, const QString& why);
  void FailQueued();
  void UpdateWatch();
  void Persist() const;
  void LoadState();
  void DropUnclaimed();
  bool AnyWaiting() const;
  void Problem(const std::string& text, const char* event) const;

  Options options_;
  EtcdGateway* gateway_ = nullptr;
  std::string service_;  // this run's part of every key name
  std::map<uint64_t, Seat> seats_;
  std::deque<uint64_t> toCreate_;
  uint64_t nextOrder_ = 1;
  bool creating_ = false;
  int64_t lease_ = 0;
  bool leasePending_ = false;
  std::chrono::steady_clock::time_point leaseConfirmed_;
  bool keepAlivePending_ = false;
  bool reachable_ = true;
  int64_t revision_ = 0;  // the newest revision any answer carried
  std::set<std::string> toDelete_, deleting_;
  std::set<std::string> checking_, recheckAgain_;
  QTimer tick_;
  std::chrono::steady_clock::time_point lastKeepAlive_, lastRecheck_;
  // The run before's lease and seats, until refiles claim them or the window ends.
  int64_t oldLease_ = 0;
  std::multimap<std::string, std::string> reclaimable_;  // segment -> key
  bool oldLeaseChecked_ = true;
  std::function<void(uint64_t)> inLine_;
};

}  // namespace vendrake
