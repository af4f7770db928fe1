// The com.orvane.Vendrake.History interface of the root object. The root object is served by
// the service's host, which hands every call of this interface to Invoke and puts
// IntrospectionXml into the root's introspection data; the interface reads the history through
// the recorder, and is open to every local user as the census is.
#pragma once

#include <QDBusMessage>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "history/history_recorder.h"

namespace vendrake::history {

class HistoryAdaptor {
 public:
  // The cap of an application, where one is set (none: no caps).
  using CapOf = std::function<std::optional<int32_t>(std::string_view application)>;

  explicit HistoryAdaptor(HistoryRecorder& recorder, CapOf capOf = {});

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
  QDBusMessage Unavailable(const QDBusMessage& call);

  HistoryRecorder& recorder_;
  CapOf capOf_;
};

}  // namespace vendrake::history
