// The com.orvane.Vendrake.History interface of the root object. The root object is served by
// the service's host, which hands every call of this interface to Invoke and puts
// IntrospectionXml into the root's introspection data; the interface reads the history through
// the recorder, and is open to every local user as the census is, but shows each caller only
// what it may see of other users' instances (see history_readers.h).
#pragma once

#include <QDBusMessage>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "history/dbus/history_readers.h"
#include "history/history_recorder.h"

namespace vendrake::history {

class HistoryAdaptor {
 public:
  // The cap of an application, where one is set (none: no caps).
  using CapOf = std::function<std::optional<int32_t>(std::string_view application)>;

  explicit HistoryAdaptor(HistoryRecorder& recorder, CapOf capOf = {});

  // How callers are known. Until this is called no caller is known, and nobody sees another
  // user's private fields nor, since nobody is known as their owner, anyone's.
  void IdentifyCallers(Readers readers) { readers_ = std::move(readers); }

  // The <interface> element as the contract's file states it, for the root's introspection data.
  static QString IntrospectionXml();

  // Whether the call is for this interface.
  static bool Handles(const QDBusMessage& call);
  // The reply to a call of this interface, or its error reply; never throws.
  QDBusMessage Invoke(const QDBusMessage& call);

 private:
  QDBusMessage Report(const QDBusMessage& call);
  QDBusMessage Instances(const QDBusMessage& call);
  QDBusMessage Running(const QDBusMessage& call);
  QDBusMessage Status(const QDBusMessage& call);
  QDBusMessage Extent(const QDBusMessage& call);
  QDBusMessage Unavailable(const QDBusMessage& call);

  HistoryRecorder& recorder_;
  CapOf capOf_;
  Readers readers_;
};

}  // namespace vendrake::history
