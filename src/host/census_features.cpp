/*
 * Answers the census interface's Limits, Line, Metrics, Sites, PendingSettings and Keyring calls
 * from callbacks given at construction (Line through SetLine), and marshals their readouts into
 * D-Bus structures whose types the constructor registers. Invoke dispatches on the member name and
 * refuses arguments to each of these members. Limits, Line, Sites, PendingSettings and Keyring
 * answer an empty or default readout when their callback is unset. Metrics alone answers later:
 * the loop takes the render work, and a one-thread pool writes and sends the text. Any other
 * member gets UnknownMethod.
 */
#include "host/census_features.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QList>
#include <QMap>
#include <iterator>

#include "dbus/byte_text.h"
#include "dbus/contract.h"
#include "dbus/reply_budget.h"
#include "host/dbus_errors.h"
#include "metrics/worker_priority.h"

namespace vendrake::host {

namespace {

// One application's entry of Limits: (s name, i cap or -1, b overdraft, t refused starts,
// t overdrafts, d overdraft seconds).
struct LimitRecord {
  QString name;
  int cap = -1;
  bool overdraft = false;
  qulonglong refusedStarts = 0;
  qulonglong overdrafts = 0;
  double overdraftSeconds = 0;
};

// The order of the shifts fixes the wire signature (sibttd); operator>> must read the fields in
// the same order.
QDBusArgument& operator<<(QDBusArgument& arg, const LimitRecord& r) {
  arg.beginStructure();
  arg << r.name << r.cap << r.overdraft << r.refusedStarts << r.overdrafts << r.overdraftSeconds;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, LimitRecord& r) {
  arg.beginStructure();
  arg >> r.name >> r.cap >> r.overdraft >> r.refusedStarts >> r.overdrafts >> r.overdraftSeconds;
  arg.endStructure();
  return arg;
}

// One waiting start of Line: (s application, s client, i uid or -1, u place, t ms waited).
struct LineRecord {
  QString application;
  QString client;
  int uid = -1;
  uint place = 0;
  qulonglong waitedMs = 0;
};

// Marshals as (ssiut): application, client, uid, place, ms waited.
QDBusArgument& operator<<(QDBusArgument& arg, const LineRecord& r) {
  arg.beginStructure();
  arg << r.application << r.client << r.uid << r.place << r.waitedMs;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, LineRecord& r) {
  arg.beginStructure();
  arg >> r.application >> r.client >> r.uid >> r.place >> r.waitedMs;
  arg.endStructure();
  return arg;
}

// One key of Keyring: (s id, s label, t datagrams opened).
struct KeyRecord {
  QString id;
  QString label;
  qulonglong opened = 0;
};

// Marshals as (sst).
QDBusArgument& operator<<(QDBusArgument& arg, const KeyRecord& r) {
  arg.beginStructure();
  arg << r.id << r.label << r.opened;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, KeyRecord& r) {
  arg.beginStructure();
  arg >> r.id >> r.label >> r.opened;
  arg.endStructure();
  return arg;
}

// Compares the call's member with a contract name given as Latin-1 text.
bool Is(const QDBusMessage& call, const char* member) { return call.member() == QLatin1String(member); }

// For example, Limits called with one string is answered with InvalidArgs: "Limits takes no
// arguments, not 's'".
QDBusMessage NoArguments(const QDBusMessage& call) {
  return StandardErrorReply(
      call, QStringLiteral("InvalidArgs"),
      QStringLiteral("%1 takes no arguments, not '%2'").arg(call.member(), call.signature()));
}

}  // namespace

}  // namespace vendrake::host

// Q_DECLARE_METATYPE has to stand outside every namespace and use the full name, hence the
// namespace is closed and reopened; qDBusRegisterMetaType in the constructor relies on these
// declarations.
Q_DECLARE_METATYPE(vendrake::host::LimitRecord)
Q_DECLARE_METATYPE(vendrake::host::KeyRecord)
Q_DECLARE_METATYPE(vendrake::host::LineRecord)

namespace vendrake::host {

// Without caps the name is empty. kWarn breaks out to the warn name after the switch, and so does
// any value the switch does not list.
std::string LimitActionName(const LimitSettings& settings) {
  if (!settings.Configured()) return {};
  switch (settings.Action()) {
    case LimitAction::kRefuse:
      return contract::kLimitActionRefuse;
    case LimitAction::kQueue:
      return contract::kLimitActionQueue;
    case LimitAction::kWarn:
      break;
  }
  return contract::kLimitActionWarn;
}

CensusFeatures::CensusFeatures(QDBusConnection bus, Limits limits, Metrics metrics, Sites sites,
                               Pending pending, Keyring keyring)
    : bus_(std::move(bus)),
      limits_(std::move(limits)),
      metrics_(std::move(metrics)),
      sites_(std::move(sites)),
      pending_(std::move(pending)),
      keyring_(std::move(keyring)) {
  // Each record and its list are registered, so that QVariant::fromValue of a QList marshals as an
  // array of structures; the QString to qulonglong map goes out as a{st}.
  qDBusRegisterMetaType<LimitRecord>();
  qDBusRegisterMetaType<QList<LimitRecord>>();
  qDBusRegisterMetaType<LineRecord>();
  qDBusRegisterMetaType<QList<LineRecord>>();
  qDBusRegisterMetaType<KeyRecord>();
  qDBusRegisterMetaType<QList<KeyRecord>>();
  qDBusRegisterMetaType<QMap<QString, qulonglong>>();
  // One text at a time: a second Metrics call waits for the first.
  worker_.setMaxThreadCount(1);
}

CensusFeatures::~CensusFeatures() { worker_.waitForDone(); }

ServiceHost::RootInterface CensusFeatures::Interface() {
  // The lambda captures this, so the returned interface must not be called after this object is
  // gone.
  return {QString::fromLatin1(contract::kCensusInterface), QString(),
          [this](const QDBusMessage& call) { return Invoke(call); }};
}

QDBusMessage CensusFeatures::Invoke(const QDBusMessage& call) {
  if (Is(call, contract::kLimits.name)) {
    if (!call.signature().isEmpty()) return NoArguments(call);
    // An unset callback answers an empty action and no records.
    LimitsReadout readout = limits_ ? limits_() : LimitsReadout{};
    QList<LimitRecord> records;
    for (const LimitFigures& f : readout.limits) {
      // An application without a cap goes out as -1.
      records.append({dbus::FromBytes(f.application), f.cap.value_or(-1), f.overdraft, f.refusedStarts,
                      f.overdrafts, f.overdraftSeconds});
    }
    QDBusMessage reply = call.createReply();
    // The reply is the action text, then an a(sibttd) array.
    reply << QString::fromStdString(readout.action) << QVariant::fromValue(records);
    return reply;
  }
  if (Is(call, contract::kLine.name)) {
    if (!call.signature().isEmpty()) return NoArguments(call);
    QList<LineRecord> records;
    // Without a Line callback the reply is an empty array.
    if (line_)
      for (const LineEntry& e : line_())
        records.append({dbus::FromBytes(e.application), QString::fromStdString(e.client), e.uid, e.place,
                        static_cast<qulonglong>(e.waitedMs)});
    QDBusMessage reply = call.createReply();
    reply << QVariant::fromValue(records);
    return reply;
  }
  if (Is(call, contract::kMetrics.name)) {
    if (!call.signature().isEmpty()) return NoArguments(call);
    // The loop takes the snapshot; the text is written on the worker and answered from there
    // (sending is safe from any thread), so a large census holds up no datagram or call.
    std::function<std::string()> render = metrics_();
    // The job gets its own copies of the call and the connection, so it reads nothing of this
    // object while it runs.
    QDBusMessage pending = call;
    QDBusConnection bus = bus_;
    worker_.start([render = std::move(render), pending, bus]() mutable {
      metrics::LowerThisThreadForWriting();
      std::string text = render();
      // A call flagged as needing no reply still renders, but sends nothing.
      if (!pending.isReplyRequired()) return;
      QString reply = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
      // A census at its bounds, with long names, writes more text than the bus carries.
      if (qint64 bytes = 64 + dbus::WireBytes(reply); bytes > dbus::ReplyBudgetBytes()) {
        // The estimate is a fixed 64 bytes plus the text's wire size. Over the budget, the caller
        // gets ReplyTooLarge with that size and the endpoint to use instead of the text.
        bus.send(dbus::ReplyTooLarge(
            pending, bytes,
            QStringLiteral("scrape the metrics from the endpoint that METRICS_LISTEN opens")));
        return;
      }
      bus.send(pending.createReply(reply));
    });
    return {};  // answered by the worker
  }
  if (Is(call, contract::kSites.name)) {
    if (!call.signature().isEmpty()) return NoArguments(call);
    // An unset callback answers the default readout, whose state is "off" and whose counts are
    // zero.
    SitesReadout r = sites_ ? sites_() : SitesReadout{};
    QDBusMessage reply = call.createReply();
    // The site, the broker and the error may hold what the registry file says, in any bytes.
    reply << QString::fromStdString(r.state) << dbus::FromBytes(r.site) << dbus::FromBytes(r.broker)
          << dbus::FromBytes(r.error) << static_cast<qlonglong>(r.stateMs)
          << static_cast<qlonglong>(r.retryInMs) << static_cast<uint>(r.remoteMachines)
          << static_cast<uint>(r.staleMachines) << static_cast<qlonglong>(r.staleForMs);
    return reply;
  }
  if (Is(call, contract::kPendingSettings.name)) {
    if (!call.signature().isEmpty()) return NoArguments(call);
    // decltype(pending_())() value-initialises the pair, so an unset callback answers two empty
    // lists.
    auto [network, service] = pending_ ? pending_() : decltype(pending_())();
    auto list = [](const std::vector<std::string>& names) {
      QStringList texts;
      for (const std::string& name : names) texts << QString::fromStdString(name);
      return texts;
    };
    QDBusMessage reply = call.createReply();
    // The reply is two string arrays: network start names, then service start names.
    reply << list(network) << list(service);
    return reply;
  }
  if (Is(call, contract::kKeyring.name)) {
    if (!call.signature().isEmpty()) return NoArguments(call);
    // An unset callback answers mode "off", with no keys and no drop counts.
    KeyringReadout r = keyring_ ? keyring_() : KeyringReadout{};
    QList<KeyRecord> keys;
    for (const KeyringReadout::Key& k : r.keys)
      keys.append(
          {QString::fromStdString(k.id), dbus::FromBytes(k.label), static_cast<qulonglong>(k.opened)});
    QMap<QString, qulonglong> dropped;
    // Counts pair with kKeyringDropReasons by index. Counts beyond the list of reasons are left
    // out, and an empty vector gives an empty map.
    for (size_t i = 0; i < r.dropped.size() && i < std::size(contract::kKeyringDropReasons); ++i)
      dropped.insert(QString::fromLatin1(contract::kKeyringDropReasons[i]), r.dropped[i]);
    QDBusMessage reply = call.createReply();
    // The reply signature is s s s a(sst) a{st} s: mode, file, sealing key, keys, drops by reason,
    // error.
    reply << QString::fromStdString(r.mode) << dbus::FromBytes(r.file) << QString::fromStdString(r.sealingKey)
          << QVariant::fromValue(keys) << QVariant::fromValue(dropped) << dbus::FromBytes(r.error);
    return reply;
  }
  // The error names the interface, member and path of the call it refuses.
  return StandardErrorReply(
      call, QStringLiteral("UnknownMethod"),
      QStringLiteral("No method %1.%2 on %3").arg(call.interface(), call.member(), call.path()));
}

}  // namespace vendrake::host
