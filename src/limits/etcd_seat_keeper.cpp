/*
 * Keeps seat keys in an etcd prefix, one key per instance of an application, and admits a start
 * only when its key ranks within the application's cap, by creation order. Ask queues a seat in
 * toCreate_. Pump then creates the keys one at a time under a shared lease, using a transaction
 * that puts the key only where it is absent and reads the application's line. OnCreated admits the
 * seat, holds it over, refuses it or leaves it waiting. Waiters are admitted later by Recheck,
 * which is driven by a watch on deletions and by Tick, and Tick also keeps the lease alive,
 * notices its loss, probes an unreachable cluster and retries deletions. A state file keeps the
 * lease and the held keys so that refiled instances can reclaim their seats after a restart.
 */
#include "limits/etcd_seat_keeper.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslKey>
#include <algorithm>

#include "limits/etcd_gateway.h"
#include "support/journal.h"
#include "support/keyed_collection.h"
#include "support/trace.h"

namespace vendrake {

namespace {

using Clock = std::chrono::steady_clock;
// This is the Tick period: every timer-driven step below happens at most this often.
constexpr auto kTick = std::chrono::milliseconds(250);
// This is the least time between full rechecks of every waiting line. They are a fallback for
// watch events that were missed.
constexpr auto kRecheckEvery = std::chrono::seconds(1);
// This is the least time between probes while the cluster is unreachable: keep-alives when a lease
// is held, lease grants when none is.
constexpr auto kProbeEvery = std::chrono::milliseconds(500);

// An application's part of a key: its folded name with every byte but [a-z0-9._-] as %XX, so that
// no name can reach into another's keys.
std::string Segment(std::string_view application) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string folded = FoldKey(application), out;
  for (char c : folded) {
    auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += c;
    } else {
      // Example: a space byte becomes %20 and '/' becomes %2F, so a name can never add a path
      // level to a key.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// An absent header gives an empty object, and its revision then reads as 0.
QJsonObject Header(const QJsonObject& body) { return body.value(QStringLiteral("header")).toObject(); }

// Asks for the first limit keys under the prefix, in creation order and keys only. That order is
// the line, so a key's index in the answer is its place. A limit below 1 is raised to 1, because
// etcd reads 0 as no limit.
QJsonObject RangeRequest(const std::string& prefix, int limit) {
  QByteArray key = QByteArray::fromStdString(prefix);
  return QJsonObject{{"key", EtcdBytes(key)},  {"range_end", EtcdBytes(EtcdPrefixEnd(key))},
                     {"sort_order", "ASCEND"}, {"sort_target", "CREATE"},
                     {"keys_only", true},      {"limit", QString::number(std::max(limit, 1))}};
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
  return out;
}

}  // namespace

EtcdSeatKeeper::EtcdSeatKeeper(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // A random 64-bit number, written as 16 hex digits, sets this service run's keys apart from
  // those of other runs.
  service_ =
      QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0').toStdString();
  auto& settings = options_.settings;
  for (const std::string& problem : settings.problems) Problem(problem, "coordinator-setting");

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  bool usable = settings.Usable();
  if (usable && !settings.caFile.empty()) {
    QList<QSslCertificate> cas = QSslCertificate::fromPath(QString::fromStdString(settings.caFile));
    // An unreadable CA file makes the settings unusable. The CA list is still set, but no gateway
    // is made afterwards.
    if (cas.isEmpty()) {
      Problem("CAP_COORDINATOR_CA " + settings.caFile + " cannot be read as PEM certificates",
              "coordinator-setting");
      usable = false;
    }
    tls.setCaCertificates(cas);
  }
  if (usable && !settings.certFile.empty()) {
    QList<QSslCertificate> certs = QSslCertificate::fromPath(QString::fromStdString(settings.certFile));
    QFile keyFile(QString::fromStdString(settings.keyFile));
    QByteArray keyData = keyFile.open(QIODevice::ReadOnly) ? keyFile.readAll() : QByteArray();
    // The key is tried as RSA and then as EC. No passphrase is given, so an encrypted key reads as
    // null.
    QSslKey key(keyData, QSsl::Rsa);
    if (key.isNull()) key = QSslKey(keyData, QSsl::Ec);
    if (certs.isEmpty()) {
      Problem("CAP_COORDINATOR_CERT " + settings.certFile + " cannot be read as a PEM certificate",
              "coordinator-setting");
      usable = false;
    } else if (key.isNull()) {
      Problem("CAP_COORDINATOR_KEY " + settings.keyFile + " cannot be read as an unencrypted PEM key",
              "coordinator-setting");
      usable = false;
    } else {
      tls.setLocalCertificate(certs.front());
      tls.setPrivateKey(key);
    }
  }
  // Without a gateway, asks are answered from the event loop by admitWhenUnreachable or refiled
  // alone. Pump, Recheck, DeleteKey, Persist and UpdateWatch then return early.
  if (!usable) {
    reachable_ = false;
    return;
  }
  // The gateway is a child of the keeper, so it is destroyed with it.
  gateway_ = new EtcdGateway(settings.endpoints, tls, options_.requestTimeout, this);
  // LoadState must run before the first EnsureLease, which reads oldLease_ and oldLeaseChecked_.
  LoadState();
  connect(&tick_, &QTimer::timeout, this, &EtcdSeatKeeper::Tick);
  tick_.start(kTick);
  // The lease is taken at once, so that the first start does not wait for it (and a cluster out
  // of reach is said when the service starts).
  QTimer::singleShot(0, this, &EtcdSeatKeeper::EnsureLease);
}

// The cluster is left as it is: the lease ends by itself after its time unless a restarted
// service takes it again, so that refiled instances keep their seats.
EtcdSeatKeeper::~EtcdSeatKeeper() {
  // Aborting the watch first means its handlers, which call into the keeper, do not run while the
  // keeper is torn down.
  if (gateway_ != nullptr) gateway_->AbortStream();
}

void EtcdSeatKeeper::Problem(const std::string& text, const char* event) const {
  TraceWrite(level::kError, text);
  journal::Write(journal::kWarning, event, text);
}

// Example: prefix "/caps" and segment "app" give "/caps/app/". The trailing slash keeps "app" from
// matching keys of "app2".
std::string EtcdSeatKeeper::AppPrefix(const std::string& segment) const {
  return options_.settings.prefix + "/" + segment + "/";
}

std::string EtcdSeatKeeper::KeyFor(const Seat& seat) const {
  char number[40];
  // Example: order 7 and attempt 1 give "000000000007.1", so the full key is
  // "/caps/app/<service>-000000000007.1". The attempt tells apart the keys a seat gets when it is
  // named anew.
  std::snprintf(number, sizeof number, "%012llu.%u", static_cast<unsigned long long>(seat.order),
                seat.attempt);
  return AppPrefix(seat.segment) + service_ + "-" + number;
}

int EtcdSeatKeeper::HeldWithoutSeat() const {
  return static_cast<int>(std::count_if(seats_.begin(), seats_.end(), [](const auto& entry) {
    return entry.second.state == State::kHeldOver;
  }));
}

// Only seats that have a key stand in a line on the cluster, and only they need the watch.
bool EtcdSeatKeeper::AnyWaiting() const {
  return std::any_of(seats_.begin(), seats_.end(), [](const auto& entry) {
    return (entry.second.state == State::kWaiting || entry.second.state == State::kHeldOver) &&
           !entry.second.key.empty();
  });
}

void EtcdSeatKeeper::Ask(SeatRequest request, Answer answer) {
  const uint64_t id = request.id;
  // operator[] creates the seat, and each ask takes the next place in nextOrder_.
  Seat& seat = seats_[id];
  seat.request = std::move(request);
  seat.answer = std::move(answer);
  seat.order = nextOrder_++;
  seat.segment = Segment(seat.request.application);
  // Without a gateway the answer still comes from the event loop, never from inside Ask.
  if (gateway_ == nullptr) {
    QTimer::singleShot(0, this, [this, id]() {
      auto it = seats_.find(id);
      // The seat may have been withdrawn before the timer fired.
      if (it == seats_.end()) return;
      const bool admit = options_.settings.admitWhenUnreachable || it->second.request.refiled;
      TraceWrite(level::kError, "Start of " + it->second.request.application +
                                    ": the cap coordinator's settings cannot be used (" +
                                    Joined(options_.settings.problems) + "); " +
                                    (admit ? "admitted as an overdraft" : "refused"));
      Finish(id, admit ? SeatAnswer::kAdmittedUnchecked : SeatAnswer::kUnreachable);
    });
    return;
  }
  // A refiled instance takes over the key named in the state file for its application. The
  // transaction then finds that key already made and ranks it where it stood.
  if (seat.request.refiled) {
    auto claim = reclaimable_.find(seat.segment);
    if (claim != reclaimable_.end()) {
      seat.key = claim->second;
      seat.reclaim = true;
      reclaimable_.erase(claim);
    }
  } else if (seat.request.wait.count() > 0) {
    seat.deadline = std::make_unique<QTimer>();
    seat.deadline->setSingleShot(true);
    connect(seat.deadline.get(), &QTimer::timeout, this, [this, id]() {
      auto it = seats_.find(id);
      if (it == seats_.end()) return;
      Seat& waiting = it->second;
      if (waiting.state == State::kCreating) {
        // The key may exist by now: it goes when its transaction answers.
        waiting.gone = true;
        // The answer is taken out before it is called, so it cannot be called twice. The seat
        // stays behind for the transaction's handler to settle.
        Answer answer = std::move(waiting.answer);
        waiting.answer = nullptr;
        if (answer) answer(SeatAnswer::kNoSeat);
        return;
      }
      // Admitted or held-over seats have already been answered, so the deadline does nothing for
      // them.
      if (waiting.state != State::kQueued && waiting.state != State::kWaiting) return;
      DeleteKey(waiting.key);
      Finish(id, SeatAnswer::kNoSeat);
    });
    seat.deadline->start(seat.request.wait);
  }
  // Every ask, refiled or not, goes through the same queue, which Pump works through one
  // transaction at a time.
  toCreate_.push_back(id);
  QTimer::singleShot(0, this, &EtcdSeatKeeper::Pump);
}

void EtcdSeatKeeper::Withdraw(uint64_t id) {
  auto it = seats_.find(id);
  if (it == seats_.end()) return;
  Seat& seat = it->second;
  seat.answer = nullptr;
  // While a transaction is in flight the seat is only marked gone. Pump, FailQueued or the
  // transaction's handler then deletes its key and drops it.
  if (seat.state == State::kCreating) {
    seat.gone = true;
    return;
  }
  // DeleteKey ignores an empty key, which a seat that was never named has.
  DeleteKey(seat.key);
  seats_.erase(it);
  Persist();
}

// Releasing a running instance is the same as withdrawing an ask: its key goes, which frees the
// place for the next seat in line.
void EtcdSeatKeeper::Release(uint64_t id) { Withdraw(id); }

void EtcdSeatKeeper::Finish(uint64_t id, SeatAnswer answer) {
  auto it = seats_.find(id);
  if (it == seats_.end()) return;
  Answer call = std::move(it->second.answer);
  // Admitted answers keep the seat, since its key still holds the place, and drop only the answer
  // and the deadline. Any other answer erases the seat.
  const bool keep = answer == SeatAnswer::kAdmitted || answer == SeatAnswer::kAdmittedUnchecked;
  if (keep) {
    it->second.answer = nullptr;
    it->second.deadline.reset();
  } else {
    seats_.erase(it);
  }
  Persist();
  // The callback runs last, after Persist, so the keeper's state is settled when it runs.
  if (call) call(answer);
}

void EtcdSeatKeeper::Admit(Seat& seat, SeatAnswer answer) {
  seat.state = State::kAdmitted;
  // MarkAdmitted rewrites the key's value before the answer goes out.
  MarkAdmitted(seat);
  Finish(seat.request.id, answer);
}

void EtcdSeatKeeper::Pump() {
  // At most one creation transaction runs at a time. Its handler calls Pump again when it
  // finishes.
  if (gateway_ == nullptr || creating_) return;
  // Withdrawn or gone seats at the head of the queue are dropped without any transaction.
  while (!toCreate_.empty() && (seats_.count(toCreate_.front()) == 0 || seats_[toCreate_.front()].gone)) {
    auto it = seats_.find(toCreate_.front());
    if (it != seats_.end()) seats_.erase(it);
    toCreate_.pop_front();
  }
  if (toCreate_.empty()) return;
  // While the cluster is unreachable, queued asks are decided at once rather than left waiting.
  if (!reachable_) {
    FailQueued();
    return;
  }
  // With no lease yet, EnsureLease calls Pump again once it is answered.
  if (lease_ == 0) {
    EnsureLease();
    return;
  }
  uint64_t id = toCreate_.front();
  toCreate_.pop_front();
  Create(id);
}

void EtcdSeatKeeper::EnsureLease() {
  // Only one lease request runs at a time. The first one after a restart with a saved lease asks
  // whether that lease still lives instead of granting a new one.
  if (leasePending_ || lease_ != 0) return;
  leasePending_ = true;
  // sent is taken before the call, so the lease counts as confirmed from the moment it was asked.
  // The member's countdown can only have started later than that.
  const auto sent = Clock::now();
  if (!oldLeaseChecked_) {
    gateway_->Call("/v3/lease/timetolive", QJsonObject{{"ID", QString::number(oldLease_)}},
                   [this, sent](const EtcdGateway::Result& result) {
                     leasePending_ = false;
                     if (!result.reached) {
                       SetReachable(false, result.error);
                       FailQueued();
                       return;
                     }
                     SetReachable(true, {});
                     oldLeaseChecked_ = true;
                     // A TTL above 0 means the old lease lives and its keys still hold seats. They
                     // stay reclaimable for reclaimWindow, and the lease is kept alive from now
                     // on.
                     if (EtcdInt(result.body.value("TTL")) > 0) {
                       lease_ = oldLease_;
                       leaseConfirmed_ = sent;
                       TraceWrite(level::kLifeCycle, "Cap coordinator: lease " + std::to_string(lease_) +
                                                         " of the run before still lives; " +
                                                         std::to_string(reclaimable_.size()) +
                                                         " seats are kept for instances filed again");
                       QTimer::singleShot(options_.reclaimWindow, this, &EtcdSeatKeeper::DropUnclaimed);
                       KeepAlive();
                     } else {
                       if (!reclaimable_.empty())
                         TraceWrite(level::kLifeCycle,
                                    "Cap coordinator: the lease of the run before has ended; "
                                    "instances filed again ask for their seats anew");
                       // A dead lease took its keys with it, so there is nothing left to reclaim.
                       reclaimable_.clear();
                     }
                     // Either way the old lease is settled. If lease_ is still 0, the next call
                     // grants a fresh lease.
                     oldLease_ = 0;
                     Pump();
                   });
    return;
  }
  const qint64 ttl = options_.settings.lease.count();
  gateway_->Call("/v3/lease/grant", QJsonObject{{"TTL", QString::number(ttl)}},
                 [this, sent](const EtcdGateway::Result& result) {
                   leasePending_ = false;
                   const qint64 id = EtcdInt(result.body.value("ID"));
                   // A member that answers with an error code, or with no ID, also counts as
                   // unreachable, and queued asks are then decided without the cluster.
                   if (!result.reached || result.code != 0 || id == 0) {
                     SetReachable(false,
                                  result.error.isEmpty() ? QStringLiteral("no lease granted") : result.error);
                     FailQueued();
                     return;
                   }
                   SetReachable(true, {});
                   lease_ = id;
                   leaseConfirmed_ = sent;
                   lastKeepAlive_ = sent;
                   // The new lease is saved so that a restart can check it.
                   Persist();
                   Pump();
                 });
}

void EtcdSeatKeeper::Create(uint64_t id) {
  Seat& seat = seats_[id];
  // A seat keeps its key across retries and reclaims. Only a seat without a key gets a new name,
  // with attempt raised so that the name differs from any earlier key of that seat.
  if (seat.key.empty()) {
    ++seat.attempt;
    seat.key = KeyFor(seat);
  }
  seat.revision = 0;
  const State before = seat.state;
  seat.state = State::kCreating;
  creating_ = true;
  // A seat with no answer pending is running already, so its value says held rather than waiting.
  const bool answered = !seat.answer;
  const QByteArray key = QByteArray::fromStdString(seat.key);
  QJsonObject value{{"machine", QString::fromStdString(options_.machine)},
                    {"user", QString::fromStdString(seat.request.user)},
                    {"application", QString::fromStdString(seat.request.application)},
                    {"state", answered ? "held" : "waiting"}};
  // The range is limited to the cap, because all that matters is whether the key is among the
  // first cap keys.
  QJsonObject range{{"request_range", RangeRequest(AppPrefix(seat.segment), seat.request.cap)}};
  QJsonObject put{
      {"request_put", QJsonObject{{"key", EtcdBytes(key)},
                                  {"value", EtcdBytes(QJsonDocument(value).toJson(QJsonDocument::Compact))},
                                  {"lease", QString::number(lease_)}}}};
  // The transaction puts the key only where it does not exist (create_revision 0) and reads the
  // line either way. After a put the range is the second response, and OnCreated relies on that
  // position.
  QJsonObject txn{
      {"compare",
       QJsonArray{QJsonObject{
           {"key", EtcdBytes(key)}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}}}},
      {"success", QJsonArray{put, range}},
      {"failure", QJsonArray{range}}};
  // The lease is captured so that the handler can tell whether it was lost while the transaction
  // ran.
  const int64_t lease = lease_;
  gateway_->Call("/v3/kv/txn", txn, [this, id, lease, before](const EtcdGateway::Result& result) {
    creating_ = false;
    auto it = seats_.find(id);
    if (it == seats_.end()) return Pump();
    Seat& seat = it->second;
    // An answer with code 5 is handled the same way as a lease that has changed.
    if (lease != lease_ || (result.reached && result.code == 5)) {
      // The lease ended meanwhile: the key, if made, went with it. Asked again under the next.
      if (lease == lease_) LeaseLost(QStringLiteral("the cluster no longer knows lease %1").arg(lease));
      // A reclaimed key keeps its name so the next try finds it again. Any other seat gets a new
      // key.
      seat.key = seat.reclaim ? seat.key : std::string();
      seat.state = before == State::kHeldOver ? State::kHeldOver : State::kQueued;
      // LeaseLost rebuilt the queue without this seat, which was still creating. Pushing it to the
      // front gives it back its turn.
      toCreate_.push_front(id);
      return Pump();
    }
    if (!result.reached || result.code != 0) {
      if (result.reached)
        Problem("Cap coordinator: a seat's transaction failed: " + result.error.toStdString(),
                "coordinator-unreachable");
      SetReachable(false, result.error);
      // Whether the key was made is unknown: the next try finds it by its name (the transaction
      // makes it only where it is not), and an ask that ends deletes it.
      seat.state = before == State::kHeldOver ? State::kHeldOver : State::kQueued;
      // A seat that went meanwhile is not retried. Its key, if it was made, is deleted on a later
      // tick.
      if (seat.gone) {
        toDelete_.insert(seat.key);
        seats_.erase(it);
      } else {
        toCreate_.push_front(id);
      }
      // This seat is back in toCreate_, so FailQueued also decides it if it still has an answer
      // pending.
      FailQueued();
      return;
    }
    SetReachable(true, {});
    OnCreated(id, result.body);
    Pump();
  });
}

void EtcdSeatKeeper::OnCreated(uint64_t id, const QJsonObject& body) {
  Seat& seat = seats_[id];
  // revision_ is the highest cluster revision seen, and the watch starts just after it.
  revision_ = std::max<int64_t>(revision_, EtcdInt(Header(body).value("revision")));
  const bool made = body.value("succeeded").toBool();
  // When the put succeeded, the header's revision is the key's creation revision.
  if (made) seat.revision = EtcdInt(Header(body).value("revision"));
  const QJsonArray responses = body.value("responses").toArray();
  // The range is the second response after a put, and the only response after a failed compare.
  const QJsonArray kvs =
      responses.at(made ? 1 : 0).toObject().value("response_range").toObject().value("kvs").toArray();
  // rank is the key's place in the line, or -1 when the key lies beyond the keys that were read.
  int rank = -1;
  for (int i = 0; i < kvs.size(); ++i) {
    if (EtcdRaw(kvs[i].toObject().value("key")).toStdString() == seat.key) {
      rank = i;
      // A key that existed already, from a retry or a reclaim, takes its creation revision from
      // the range.
      if (seat.revision == 0) seat.revision = EtcdInt(kvs[i].toObject().value("create_revision"));
      break;
    }
  }
  // A seat withdrawn during the transaction is dropped only now, once it is known whether its key
  // exists.
  if (seat.gone) {
    DeleteKey(seat.key);
    seats_.erase(id);
    return;
  }
  // Example: cap 2, keys A and B created before this seat's C. The range holds only A and B, so
  // rank stays -1 and the seat is not in the cap.
  const bool inCap = rank >= 0 && rank < seat.request.cap;
  const bool answered = !seat.answer;
  if (inCap) {
    if (answered)
      TraceWrite(level::kLifeCycle,
                 "Cap coordinator: an instance of " + seat.request.application + " holds a seat again");
    Admit(seat, SeatAnswer::kAdmitted);
    return;
  }
  // Refiled or already running instances are never refused for want of a seat. They keep their key
  // in the line instead.
  if (seat.request.refiled || answered) {
    // A running instance without a seat stays in the line and takes the first one that frees.
    seat.state = State::kHeldOver;
    if (!answered)
      TraceWrite(level::kError,
                 "Cap coordinator: " + seat.request.application +
                     " filed again after a restart of the service finds no free seat; it runs as an "
                     "overdraft and waits in the line for one");
    Finish(id, SeatAnswer::kAdmittedUnchecked);
    return;
  }
  // A start that may not wait gives up its key at once.
  if (seat.request.wait.count() <= 0) {
    DeleteKey(seat.key);
    Finish(id, SeatAnswer::kNoSeat);
    return;
  }
  // The waiting seat is admitted later by the watch and rechecks, and inLine_, when set, is told
  // that it waits.
  seat.state = State::kWaiting;
  UpdateWatch();
  if (inLine_) inLine_(id);
}

void EtcdSeatKeeper::Recheck(const std::string& segment) {
  if (gateway_ == nullptr || !reachable_) return;
  // Only one range per application runs at a time. A recheck asked for meanwhile runs once more
  // after it finishes.
  if (checking_.count(segment) != 0) {
    recheckAgain_.insert(segment);
    return;
  }
  // The range reaches the largest cap among this application's waiters, so every waiter's place
  // can be judged. Example: caps 2 and 3 read 3 keys.
  int limit = 0;
  for (const auto& [id, seat] : seats_)
    if (seat.segment == segment && (seat.state == State::kWaiting || seat.state == State::kHeldOver) &&
        !seat.key.empty())
      limit = std::max(limit, seat.request.cap);
  // With no waiter holding a key there is nothing to read.
  if (limit == 0) return;
  checking_.insert(segment);
  gateway_->Call(
      "/v3/kv/range", RangeRequest(AppPrefix(segment), limit),
      [this, segment](const EtcdGateway::Result& result) {
        checking_.erase(segment);
        if (!result.reached || result.code != 0) {
          SetReachable(false, result.error);
          return;
        }
        SetReachable(true, {});
        revision_ = std::max<int64_t>(revision_, EtcdInt(Header(result.body).value("revision")));
        std::vector<std::string> keys;
        for (const QJsonValue& kv : result.body.value("kvs").toArray())
          keys.push_back(EtcdRaw(kv.toObject().value("key")).toStdString());
        std::vector<Seat*> line;
        for (auto& [id, seat] : seats_)
          if (seat.segment == segment && (seat.state == State::kWaiting || seat.state == State::kHeldOver) &&
              !seat.key.empty())
            line.push_back(&seat);
        // Seats are taken in ask order, so admission answers go out in the order of the asks.
        std::sort(line.begin(), line.end(), [](const Seat* a, const Seat* b) { return a->order < b->order; });
        std::vector<uint64_t> admitted;
        for (Seat* seat : line) {
          auto at = std::find(keys.begin(), keys.end(), seat->key);
          // A key that is missing from the range, or that sits at or beyond this seat's own cap,
          // keeps the seat waiting.
          if (at == keys.end() || at - keys.begin() >= seat->request.cap) continue;
          // A held-over instance is running already. It now holds a real seat, and no answer is
          // owed.
          if (seat->state == State::kHeldOver) {
            seat->state = State::kAdmitted;
            MarkAdmitted(*seat);
            TraceWrite(level::kLifeCycle, "Cap coordinator: an instance of " + seat->request.application +
                                              " holds a seat again");
            Persist();
          } else {
            admitted.push_back(seat->request.id);
          }
        }
        // Admissions run after the loop, outside the pointer list. Each id is looked up again and
        // must still be waiting.
        for (uint64_t id : admitted) {
          auto it = seats_.find(id);
          if (it != seats_.end() && it->second.state == State::kWaiting)
            Admit(it->second, SeatAnswer::kAdmitted);
        }
        // A recheck that was asked for during this read runs now, against the newer state.
        if (recheckAgain_.erase(segment) != 0) Recheck(segment);
        // Admitted seats may have left no waiter, in which case the watch closes.
        UpdateWatch();
      });
}

void EtcdSeatKeeper::RecheckAll() {
  std::set<std::string> segments;
  // Each application with a waiting, keyed seat is read once.
  for (const auto& [id, seat] : seats_)
    if ((seat.state == State::kWaiting || seat.state == State::kHeldOver) && !seat.key.empty())
      segments.insert(seat.segment);
  for (const std::string& segment : segments) Recheck(segment);
}

void EtcdSeatKeeper::MarkAdmitted(const Seat& seat) {
  // Without a known creation revision the compare cannot pin the key, so its value is left
  // unchanged.
  if (seat.revision == 0 || seat.key.empty()) return;
  const QByteArray key = QByteArray::fromStdString(seat.key);
  QJsonObject value{{"machine", QString::fromStdString(options_.machine)},
                    {"user", QString::fromStdString(seat.request.user)},
                    {"application", QString::fromStdString(seat.request.application)},
                    {"state", "admitted"}};
  // Only the key as it was made: a key deleted meanwhile is not made again.
  QJsonObject txn{
      {"compare", QJsonArray{QJsonObject{{"key", EtcdBytes(key)},
                                         {"target", "CREATE"},
                                         {"result", "EQUAL"},
                                         {"create_revision", QString::number(seat.revision)}}}},
      {"success", QJsonArray{QJsonObject{
                      {"request_put",
                       QJsonObject{{"key", EtcdBytes(key)},
                                   {"value", EtcdBytes(QJsonDocument(value).toJson(QJsonDocument::Compact))},
                                   {"lease", QString::number(lease_)}}}}}}};
  // Its answer is not awaited, and the seat counts as admitted either way.
  gateway_->Call("/v3/kv/txn", txn, [](const EtcdGateway::Result&) {});
}

void EtcdSeatKeeper::DeleteKey(const std::string& key) {
  if (key.empty() || gateway_ == nullptr) return;
  // toDelete_ holds each key until the cluster confirms its deletion. deleting_ keeps at most one
  // request per key in flight.
  toDelete_.insert(key);
  if (deleting_.count(key) != 0) return;
  deleting_.insert(key);
  gateway_->Call("/v3/kv/deleterange", QJsonObject{{"key", EtcdBytes(QByteArray::fromStdString(key))}},
                 [this, key](const EtcdGateway::Result& result) {
                   deleting_.erase(key);
                   if (!result.reached || result.code != 0) {
                     SetReachable(false, result.error);
                     return;  // tried again each tick until the cluster answers or the lease ends
                   }
                   SetReachable(true, {});
                   toDelete_.erase(key);
                 });
}

void EtcdSeatKeeper::KeepAlive() {
  // Only one keep-alive runs at a time.
  if (lease_ == 0 || keepAlivePending_) return;
  keepAlivePending_ = true;
  const auto sent = Clock::now();
  // lastKeepAlive_ is set when the request is sent, so Tick spaces the requests from their sends.
  lastKeepAlive_ = sent;
  const int64_t lease = lease_;
  gateway_->Call("/v3/lease/keepalive", QJsonObject{{"ID", QString::number(lease)}},
                 [this, sent, lease](const EtcdGateway::Result& result) {
                   // An answer for a lost lease is ignored, because LeaseLost already cleared
                   // keepAlivePending_.
                   if (lease != lease_) return;
                   keepAlivePending_ = false;
                   if (!result.reached) {
                     SetReachable(false, result.error);
                     return;
                   }
                   SetReachable(true, {});
                   const QJsonObject answer = result.body.value("result").toObject();
                   // A TTL of 0, or none at all, means the cluster has let the lease go.
                   if (EtcdInt(answer.value("TTL")) > 0) {
                     leaseConfirmed_ = sent;
                   } else {
                     LeaseLost(QStringLiteral("the cluster no longer knows lease %1").arg(lease));
                   }
                 });
}

void EtcdSeatKeeper::LeaseLost(const QString& why) {
  if (lease_ == 0) return;
  const int64_t old = lease_;
  lease_ = 0;
  keepAlivePending_ = false;
  toDelete_.clear();  // every key of this service went with the lease
  gateway_->AbortStream();
  // If only this service lost touch, the cluster may still hold the lease: end it, so that its
  // keys do not hold seats twice. Without an answer it ends by itself after its time.
  gateway_->Call("/v3/lease/revoke", QJsonObject{{"ID", QString::number(old)}},
                 [](const EtcdGateway::Result&) {});
  std::vector<uint64_t> running, waiting;
  for (auto& [id, seat] : seats_) {
    // Running instances become held over and lose their key. They ask anew under the next lease,
    // still admitted.
    if (seat.state == State::kAdmitted || seat.state == State::kHeldOver) {
      seat.state = State::kHeldOver;
      seat.key.clear();
      seat.reclaim = false;
      seat.revision = 0;
      running.push_back(id);
    } else if (seat.state == State::kWaiting) {
      seat.state = State::kQueued;
      seat.key.clear();
      seat.revision = 0;
      waiting.push_back(id);
    } else if (seat.state == State::kQueued && !seat.reclaim) {
      waiting.push_back(id);
    }
  }
  // Example: admitted seats of order 3 and 9 and a waiter of order 5 give the queue 3, 9, 5.
  auto byOrder = [this](uint64_t a, uint64_t b) { return seats_[a].order < seats_[b].order; };
  std::sort(running.begin(), running.end(), byOrder);
  std::sort(waiting.begin(), waiting.end(), byOrder);
  // Running instances ask first: they hold a seat in fact, waiters only hope for one.
  toCreate_.clear();
  toCreate_.insert(toCreate_.end(), running.begin(), running.end());
  toCreate_.insert(toCreate_.end(), waiting.begin(), waiting.end());
  const std::string text =
      "Cap coordinator: lease " + std::to_string(old) + " is lost (" + why.toStdString() +
      "); its seats are free on the cluster. " + std::to_string(running.size()) + " running instances and " +
      std::to_string(waiting.size()) + " waiters of this machine ask again under a new lease";
  Problem(text, "coordinator-lease-lost");
  Persist();
  QTimer::singleShot(0, this, &EtcdSeatKeeper::Pump);
}

void EtcdSeatKeeper::SetReachable(bool reachable, const QString& why) {
  // Only a change of state is reported, so a long outage is logged once.
  if (reachable == reachable_) return;
  reachable_ = reachable;
  if (!reachable) {
    Problem("The cap coordinator cannot be reached (" + why.toStdString() +
                "); starts of capped applications are " +
                (options_.settings.admitWhenUnreachable ? "admitted and counted as overdrafts" : "refused") +
                " until it answers",
            "coordinator-unreachable");
    // The watch is dropped while the cluster cannot be reached. UpdateWatch reopens it once the
    // cluster answers.
    gateway_->AbortStream();
  } else {
    const std::string text = "The cap coordinator answers again at " + gateway_->Current().toStdString();
    TraceWrite(level::kLifeCycle, text);
    journal::Write(journal::kNotice, "coordinator-reached", text);
    // Once the cluster answers again, the queue moves on from the event loop.
    QTimer::singleShot(0, this, &EtcdSeatKeeper::Pump);
  }
}

void EtcdSeatKeeper::FailQueued() {
  std::deque<uint64_t> keep;
  std::vector<std::pair<uint64_t, SeatAnswer>> answers;
  // Decides every queued ask that still has an answer pending without the cluster. Seats that are
  // running already stay queued.
  for (uint64_t id : toCreate_) {
    auto it = seats_.find(id);
    if (it == seats_.end() || it->second.gone) continue;
    Seat& seat = it->second;
    if (!seat.answer) {  // running already: asks again once the cluster answers
      keep.push_back(id);
      continue;
    }
    // A seat admitted without a check stays queued as held over, so it asks for a real seat once
    // the cluster answers.
    const bool admit = options_.settings.admitWhenUnreachable || seat.request.refiled;
    TraceWrite(level::kLifeCycle, "Start of " + seat.request.application +
                                      " decided without the cap coordinator: " +
                                      (admit ? "admitted as an overdraft" : "refused"));
    if (admit) {
      seat.state = State::kHeldOver;
      keep.push_back(id);
      answers.emplace_back(id, SeatAnswer::kAdmittedUnchecked);
    } else {
      // The ask ends here, so a key it may have made is deleted later.
      if (!seat.key.empty()) toDelete_.insert(seat.key);
      answers.emplace_back(id, SeatAnswer::kUnreachable);
    }
  }
  toCreate_ = std::move(keep);
  // Answers go out only after toCreate_ is rebuilt, because Finish erases refused seats.
  for (auto [id, answer] : answers) Finish(id, answer);
}

void EtcdSeatKeeper::UpdateWatch() {
  if (gateway_ == nullptr) return;
  // The watch is needed only while there is a lease, the cluster answers and some seat waits in a
  // line.
  const bool need = reachable_ && lease_ != 0 && AnyWaiting();
  if (!need) {
    gateway_->AbortStream();
    return;
  }
  if (gateway_->StreamOpen()) return;
  QByteArray prefix = QByteArray::fromStdString(options_.settings.prefix + "/");
  QJsonObject create{{"key", EtcdBytes(prefix)},
                     {"range_end", EtcdBytes(EtcdPrefixEnd(prefix))},
                     {"filters", QJsonArray{"NOPUT"}}};
  // Starting just after the last revision seen means no deletion since the last read is missed.
  // With no revision seen yet, the watch starts at the current one.
  if (revision_ > 0) create.insert("start_revision", QString::number(revision_ + 1));
  gateway_->OpenStream(
      "/v3/watch", QJsonObject{{"create_request", create}},
      [this, prefix](const QJsonObject& line) {
        const QJsonObject result = line.value("result").toObject();
        if (result.value("canceled").toBool()) {
          // Compacted past the start, or cancelled by the member: read the lines afresh.
          revision_ = 0;
          gateway_->AbortStream();
          RecheckAll();
          return;
        }
        for (const QJsonValue& event : result.value("events").toArray()) {
          const QJsonObject kv = event.toObject().value("kv").toObject();
          revision_ = std::max<int64_t>(revision_, EtcdInt(kv.value("mod_revision")));
          QByteArray key = EtcdRaw(kv.value("key"));
          if (!key.startsWith(prefix)) continue;
          key.remove(0, prefix.size());
          // The application's segment is the key's first level under the prefix, and a segment
          // never holds '/'. Example: "/caps/app/x-000000000007.1" gives "app".
          Recheck(key.left(key.indexOf('/')).toStdString());
        }
      },
      [this]() { RecheckAll(); });
}

void EtcdSeatKeeper::Tick() {
  const auto now = Clock::now();
  const auto lease = std::chrono::duration_cast<Clock::duration>(options_.settings.lease);
  // When no member confirmed the lease for a whole lease time, the cluster may have let it expire,
  // so its seats are counted as lost.
  if (lease_ != 0 && now - leaseConfirmed_ > lease) {
    LeaseLost(QStringLiteral("no member confirmed it for %1 s").arg(options_.settings.lease.count()));
  }
  // Keep-alives go every third of the lease, for example every 10 s for a 30 s lease. While the
  // cluster is unreachable they go every probe period.
  if (lease_ != 0 &&
      (now - lastKeepAlive_ >= lease / 3 || (!reachable_ && now - lastKeepAlive_ >= kProbeEvery)))
    KeepAlive();
  // With no lease and no cluster, a lease grant serves as the probe.
  if (!reachable_ && lease_ == 0 && now - lastKeepAlive_ >= kProbeEvery) {
    lastKeepAlive_ = now;
    EnsureLease();  // the probe: a granted lease means the cluster answers again
  }
  if (reachable_) {
    // A copy is iterated because a deletion's answer can erase from toDelete_ before DeleteKey
    // returns.
    for (const std::string& key : std::set<std::string>(toDelete_)) DeleteKey(key);
    if (now - lastRecheck_ >= kRecheckEvery) {
      lastRecheck_ = now;
      RecheckAll();
    }
  }
  UpdateWatch();
  Pump();
}

void EtcdSeatKeeper::Persist() const {
  if (options_.stateFile.empty() || gateway_ == nullptr) return;
  QJsonArray seats;
  for (const auto& [id, seat] : seats_) {
    // Only keys that hold a seat are saved: admitted or held-over seats with a key, plus
    // reclaimable keys not claimed yet.
    if ((seat.state == State::kAdmitted || seat.state == State::kHeldOver) && !seat.key.empty())
      seats.append(QJsonObject{{"segment", QString::fromStdString(seat.segment)},
                               {"key", QString::fromStdString(seat.key)}});
  }
  for (const auto& [segment, key] : reclaimable_)
    seats.append(
        QJsonObject{{"segment", QString::fromStdString(segment)}, {"key", QString::fromStdString(key)}});
  // While the old lease is not yet checked its id stays saved, so a restart in that window can
  // still check it.
  const int64_t lease = lease_ != 0 ? lease_ : oldLease_;
  QJsonObject state{{"lease", QString::number(lease)}, {"seats", seats}};
  // QSaveFile writes to a temporary file and replaces the state file only on commit, so a failed
  // write leaves the old file in place.
  QSaveFile file(QString::fromStdString(options_.stateFile));
  if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(state).toJson()) < 0 || !file.commit())
    TraceWrite(level::kError,
               "Cap coordinator: the state file " + options_.stateFile +
                   " cannot be written; after a restart of the service, instances filed again ask "
                   "for their seats anew");
}

void EtcdSeatKeeper::LoadState() {
  if (options_.stateFile.empty()) return;
  QFile file(QString::fromStdString(options_.stateFile));
  if (!file.open(QIODevice::ReadOnly)) return;
  const QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
  oldLease_ = EtcdInt(state.value("lease"));
  const std::string prefix = options_.settings.prefix + "/";
  for (const QJsonValue& value : state.value("seats").toArray()) {
    const std::string segment = value.toObject().value("segment").toString().toStdString();
    const std::string key = value.toObject().value("key").toString().toStdString();
    // Only keys of this prefix and application: the file cannot point the keeper elsewhere.
    if (!segment.empty() && key.rfind(AppPrefix(segment), 0) == 0) reclaimable_.emplace(segment, key);
  }
  // With no saved lease there is nothing to check, and saved keys cannot be reclaimed.
  oldLeaseChecked_ = oldLease_ == 0;
  if (oldLeaseChecked_) reclaimable_.clear();
}

void EtcdSeatKeeper::DropUnclaimed() {
  // When the reclaim window ends, the old keys that no refiled instance claimed are deleted so
  // that they stop holding seats.
  if (reclaimable_.empty()) return;
  TraceWrite(level::kLifeCycle,
             "Cap coordinator: " + std::to_string(reclaimable_.size()) +
                 " seats of the run before were not claimed by instances filed again; freed");
  for (const auto& [segment, key] : reclaimable_) DeleteKey(key);
  reclaimable_.clear();
  Persist();
}

}  // namespace vendrake
