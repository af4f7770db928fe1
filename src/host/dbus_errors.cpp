/*
 * Turns service errors and bus protocol errors into error replies for a method call.
 */
#include "host/dbus_errors.h"

#include <QVariant>

#include "dbus/byte_text.h"
#include "host/dbus_names.h"

namespace vendrake::host {

QString ErrorName(int32_t number) {
  // The unsigned cast prints a negative Number as its 32-bit two's complement rather than with a
  // minus sign, padded to eight digits.
  return kErrorPrefix +
         QStringLiteral("%1").arg(static_cast<uint32_t>(number), 8, 16, QLatin1Char('0')).toUpper();
}

QDBusMessage ErrorReply(const QDBusMessage& call, const ServiceError& error) {
  QString description = dbus::FromBytes(error.description);
  QString source = dbus::FromBytes(error.source);
  // The message text stays empty; the details travel only in the body.
  QDBusMessage reply = call.createErrorReply(ErrorName(error.number), QString());
  reply.setArguments({description, QVariant::fromValue(static_cast<int>(error.number)), source});
  return reply;
}

QDBusMessage StandardErrorReply(const QDBusMessage& call, const QString& name, const QString& message) {
  return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.") + name, message);
}

}  // namespace vendrake::host
