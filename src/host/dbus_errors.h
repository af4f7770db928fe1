// How an error reaches a client over the bus: the system's numbered errors keep Number, Source
// and Description; protocol mistakes get the bus's own error names.
#pragma once

#include <QDBusMessage>
#include <QString>
#include <cstdint>

#include "support/service_error.h"

namespace vendrake::host {

// "com.orvane.Vendrake.Error.E80040204" for 0x80040204, "...E00000006" for 6.
QString ErrorName(int32_t number);

// The error reply to call: name from the Number, message = Description, then the body
// (s description, i number, s source).
QDBusMessage ErrorReply(const QDBusMessage& call, const ServiceError& error);

// A reply with one of the bus's standard error names (org.freedesktop.DBus.Error.<name>).
QDBusMessage StandardErrorReply(const QDBusMessage& call, const QString& name, const QString& message);

// "Class not registered": a ProgID or class identifier that the server does not serve.
inline constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154u);

}  // namespace vendrake::host
