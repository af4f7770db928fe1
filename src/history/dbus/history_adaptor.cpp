#include "history/dbus/history_adaptor.h"

#include <QDBusArgument>
#include <QStringList>
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "dbus/byte_text.h"
#include "dbus/contract.h"
#include "dbus/interface_xml.h"
#include "dbus/reply_budget.h"
#include "history/dbus/history_wire.h"
#include "history/usage_report.h"
#include "support/keyed_collection.h"

namespace vendrake::history {

namespace {

// Names cross the bus as the rest of the service's texts do.
using dbus::FromBytes;
using dbus::ToBytes;
using dbus::WireBytes;

QDBusMessage StandardError(const QDBusMessage& call, const char* name, const QString& message) {
  return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.") + QLatin1String(name), message);
}

QDBusMessage InvalidArgs(const QDBusMessage& call, const char* expected) {
  return StandardError(call, "InvalidArgs",
                       QStringLiteral("%1 takes arguments of type '%2', not '%3'")
                           .arg(call.member(), QLatin1String(expected), call.signature()));
}

// An array argument as Qt hands it over: already converted, or still a QDBusArgument.
template <typename T>
T ArrayArgument(const QVariant& value) {
  if (value.canConvert<QDBusArgument>()) return qdbus_cast<T>(value.value<QDBusArgument>());
  return value.value<T>();
}

WireInstance ToWire(const InstanceRecord& r) {
  return {FromBytes(r.application),
          r.handle,
          r.uid,
          FromBytes(r.user),
          r.pid,
          FromBytes(r.command),
          r.startMs,
          r.end == InstanceEnd::kRunning ? 0 : r.endMs,
          QString::fromLatin1(InstanceEndText(r.end).data(),
                              static_cast<qsizetype>(InstanceEndText(r.end).size()))};
}

// What one record takes in a reply: its texts, and its other fields with the padding before them
// and before the next record (see WireBytes).
qint64 WireBytesOf(const WireInstance& i) {  // (s i u s u s x x s)
  return WireBytes(i.application) + WireBytes(i.user) + WireBytes(i.command) + WireBytes(i.how) +
         (3 + 4 + 4) + (3 + 4) + (7 + 8 + 8) + 7;
}

// What a reply of instances takes beyond its records.
constexpr qint64 kInstancesReplyBytes = 64;

qint64 ReportWireBytes(const QList<WireStep>& steps, const QList<WirePeriod>& unseen,
                       const QList<WireCap>& caps, const QList<WireOverdraft>& overdrafts) {
  qint64 bytes = 64 + static_cast<qint64>(unseen.size()) * (8 + 8);  // (x x)
  for (const WireStep& s : steps)
    bytes += WireBytes(s.application) + (3 + 4 + 4) + (8 + 8 + 8) + 7;            // (s i i d x x)
  for (const WireCap& c : caps) bytes += WireBytes(c.application) + (3 + 4) + 7;  // (s i)
  for (const WireOverdraft& o : overdrafts)
    bytes += WireBytes(o.application) + (3 + 4) + (4 + 8 + 8 + 4) + 7;  // (s i x x i)
  return bytes;
}

}  // namespace

HistoryAdaptor::HistoryAdaptor(HistoryRecorder& recorder, CapOf capOf)
    : recorder_(recorder), capOf_(std::move(capOf)) {
  RegisterHistoryWireTypes();
}

QString HistoryAdaptor::IntrospectionXml() {
  std::string_view element = contract::InterfaceXml(contract::kHistoryInterface);
  return QString::fromUtf8(element.data(), static_cast<qsizetype>(element.size()));
}

bool HistoryAdaptor::Handles(const QDBusMessage& call) {
  return call.interface() == QLatin1String(contract::kHistoryInterface);
}

QDBusMessage HistoryAdaptor::Invoke(const QDBusMessage& call) {
  // Nothing thrown may leave a bus handler.
  try {
    const QString member = call.member();
    if (member == QLatin1String(contract::kHistoryReport.name)) return Report(call);
    if (member == QLatin1String(contract::kHistoryInstances.name)) return Instances(call);
    if (member == QLatin1String(contract::kHistoryRunning.name)) return Running(call);
    if (member == QLatin1String(contract::kHistoryStatus.name)) return Status(call);
    if (member == QLatin1String(contract::kHistoryExtent.name)) return Extent(call);
    return StandardError(call, "UnknownMethod",
                         QStringLiteral("No method %1.%2 on %3").arg(call.interface(), member, call.path()));
  } catch (const std::invalid_argument& e) {
    return StandardError(call, "InvalidArgs", QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    return call.createErrorReply(
        QLatin1String(contract::kHistoryUnavailableError),
        QStringLiteral("the history cannot be read: ") + QString::fromUtf8(e.what()));
  } catch (...) {
    return StandardError(call, "Failed", QStringLiteral("Unexpected failure"));
  }
}

QDBusMessage HistoryAdaptor::Unavailable(const QDBusMessage& call) {
  QString why = recorder_.Fault().empty() ? QStringLiteral("history: no history file is open")
                                          : QString::fromStdString(recorder_.Fault());
  return call.createErrorReply(QLatin1String(contract::kHistoryUnavailableError), why);
}

QDBusMessage HistoryAdaptor::Report(const QDBusMessage& call) {
  if (call.signature() != QLatin1String(contract::kHistoryReport.in))
    return InvalidArgs(call, contract::kHistoryReport.in);
  const QVariantList args = call.arguments();
  ReportQuery query;
  for (qlonglong b : ArrayArgument<QList<qlonglong>>(args.at(0))) query.boundaries.push_back(b);
  for (const QString& name : args.at(1).toStringList()) query.applications.push_back(ToBytes(name));
  query.local = args.at(2).toBool();
  CheckBoundaries(query.boundaries);
  // The report sees everything that happened up to now.
  recorder_.Flush();
  HistoryStore* store = recorder_.Store();
  if (store == nullptr) return Unavailable(call);
  UsageReport report = BuildUsageReport(*store, query, recorder_.Now());

  QList<WireStep> steps;
  QList<WireCap> caps;
  for (const ApplicationUsage& usage : report.applications) {
    QString name = FromBytes(usage.application);
    for (size_t k = 0; k < usage.steps.size(); ++k) {
      const StepFigures& f = usage.steps[k];
      steps.push_back({name, static_cast<qint32>(k), f.peak, f.average, f.inUseMs, f.seenMs});
    }
    if (capOf_) {
      if (std::optional<int32_t> cap = capOf_(usage.application)) caps.push_back({name, *cap});
    }
  }
  QList<WirePeriod> unseen;
  for (const Period& p : report.unseen) unseen.push_back({p.beginMs, p.endMs});
  QList<WireOverdraft> overdrafts;
  for (const OverdraftRecord& o : report.overdrafts) {
    overdrafts.push_back({FromBytes(o.application), o.cap, o.beginMs, o.endMs, o.peak});
  }
  if (qint64 bytes = ReportWireBytes(steps, unseen, caps, overdrafts); bytes > dbus::ReplyBudgetBytes())
    return dbus::ReplyTooLarge(call, bytes,
                               QStringLiteral("ask for fewer steps or fewer applications at a time"));
  QDBusMessage reply = call.createReply();
  reply << QVariant::fromValue(steps) << QVariant::fromValue(unseen) << QVariant::fromValue(caps)
        << QVariant::fromValue(overdrafts);
  return reply;
}

QDBusMessage HistoryAdaptor::Instances(const QDBusMessage& call) {
  if (call.signature() != QLatin1String(contract::kHistoryInstances.in))
    return InvalidArgs(call, contract::kHistoryInstances.in);
  const QVariantList args = call.arguments();
  const qlonglong since = args.at(0).toLongLong();
  const qlonglong until = args.at(1).toLongLong();
  if (until < since) throw std::invalid_argument("until lies before since");
  recorder_.Flush();
  HistoryStore* store = recorder_.Store();
  if (store == nullptr) return Unavailable(call);
  const Viewer viewer = Viewer::Of(readers_, call.service());
  // Measured before it is built: a reply refused for its size costs one record at a time, not
  // the whole of it. Nothing is recorded between the two reads, which run on the service's thread.
  qint64 bytes = kInstancesReplyBytes;
  qsizetype count = 0;
  store->VisitInstances(since, until, [&](InstanceRecord& r) {
    ShowTo(viewer, r);
    bytes += WireBytesOf(ToWire(r));
    ++count;
  });
  if (bytes > dbus::ReplyBudgetBytes())
    return dbus::ReplyTooLarge(call, bytes, QStringLiteral("ask for a shorter period at a time"));
  QList<WireInstance> instances;
  instances.reserve(count);
  store->VisitInstances(since, until, [&](InstanceRecord& r) {
    ShowTo(viewer, r);
    instances.push_back(ToWire(r));
  });
  QDBusMessage reply = call.createReply();
  reply << QVariant::fromValue(instances);
  return reply;
}

QDBusMessage HistoryAdaptor::Running(const QDBusMessage& call) {
  if (!call.signature().isEmpty()) return InvalidArgs(call, "");
  const Viewer viewer = Viewer::Of(readers_, call.service());
  std::vector<InstanceRecord> records = recorder_.RunningInstances();
  qint64 bytes = kInstancesReplyBytes;
  for (InstanceRecord& r : records) {
    ShowTo(viewer, r);
    bytes += WireBytesOf(ToWire(r));
  }
  if (bytes > dbus::ReplyBudgetBytes())
    return dbus::ReplyTooLarge(
        call, bytes, QStringLiteral("ask Instances for those that started in a shorter period at a time"));
  QList<WireInstance> running;
  running.reserve(static_cast<qsizetype>(records.size()));
  for (const InstanceRecord& r : records) running.push_back(ToWire(r));
  QDBusMessage reply = call.createReply();
  reply << QVariant::fromValue(running);
  return reply;
}

QDBusMessage HistoryAdaptor::Status(const QDBusMessage& call) {
  if (!call.signature().isEmpty()) return InvalidArgs(call, "");
  QDBusMessage reply = call.createReply();
  reply << QString::fromStdString(recorder_.file()) << recorder_.Recording()
        << QString::fromStdString(recorder_.Fault());
  return reply;
}

QDBusMessage HistoryAdaptor::Extent(const QDBusMessage& call) {
  if (!call.signature().isEmpty()) return InvalidArgs(call, "");
  recorder_.Flush();
  HistoryStore* store = recorder_.Store();
  if (store == nullptr) return Unavailable(call);
  std::vector<ApplicationRef> apps = store->Applications();
  std::sort(apps.begin(), apps.end(), [](const ApplicationRef& x, const ApplicationRef& y) {
    return FoldKey(x.name) < FoldKey(y.name);
  });
  QStringList names;
  qint64 bytes = 64;
  for (const ApplicationRef& app : apps) {
    names.push_back(FromBytes(app.name));
    bytes += WireBytes(names.back());
  }
  if (bytes > dbus::ReplyBudgetBytes())
    return dbus::ReplyTooLarge(call, bytes, QStringLiteral("fewer applications"));
  QDBusMessage reply = call.createReply();
  reply << static_cast<qlonglong>(store->FirstSessionMs().value_or(0)) << names;
  return reply;
}

}  // namespace vendrake::history
