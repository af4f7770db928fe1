// How large a reply the service sends. The bus drops the connection of a sender whose message is
// over its limit (32 MiB unless the bus is configured otherwise), and a service without its bus
// stops. Replies that grow with what others say (the census read-out, the metrics text, history
// reports and instances) are measured before they go out, and one over the budget is answered
// with LimitsExceeded and what to ask instead.
#pragma once

#include <QDBusMessage>
#include <QString>
#include <QtGlobal>

namespace vendrake::dbus {

// Well under the bus's 32 MiB: headers and the bus's own fields fit in the rest.
inline constexpr qint64 kReplyBudgetBytes = qint64{24} << 20;

// The budget in force (kReplyBudgetBytes unless a test lowered it).
qint64 ReplyBudgetBytes();
// Lets a test meet the budget with a small reply on a bus whose limit it has lowered too; 0 restores it.
void SetReplyBudgetForTesting(qint64 bytes);

// What a text takes in a message: its length field, its UTF-8 and the closing nul. The padding
// before the value that follows it is the caller's to add (at most 3 bytes before a 4-byte value,
// 7 before an 8-byte one or a structure).
qint64 WireBytes(const QString& text);

// The error reply in place of a reply of `bytes` bytes, with `advice` on what to ask instead.
QDBusMessage ReplyTooLarge(const QDBusMessage& call, qint64 bytes, const QString& advice);

}  // namespace vendrake::dbus
