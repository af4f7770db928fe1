#include "dbus/reply_budget.h"

#include <atomic>

namespace vendrake::dbus {

namespace {
// The metrics text is measured on a worker thread.
std::atomic<qint64> budgetForTesting{0};

QString Mebibytes(qint64 bytes) { return QString::number(static_cast<double>(bytes) / (1 << 20), 'f', 1); }
}  // namespace

qint64 ReplyBudgetBytes() {
  qint64 lowered = budgetForTesting.load(std::memory_order_relaxed);
  return lowered > 0 ? lowered : kReplyBudgetBytes;
}

void SetReplyBudgetForTesting(qint64 bytes) { budgetForTesting.store(bytes, std::memory_order_relaxed); }

qint64 WireBytes(const QString& text) {
  qint64 utf8 = 0;
  for (QChar c : text) {
    char16_t u = c.unicode();
    // A surrogate pair is four bytes of UTF-8, two for each half.
    utf8 += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
  }
  return 4 + utf8 + 1;
}

QDBusMessage ReplyTooLarge(const QDBusMessage& call, qint64 bytes, const QString& advice) {
  return call.createErrorReply(
      QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"),
      QStringLiteral(
          "The reply to %1 would take %2 MiB, more than the %3 MiB a reply of this service may take "
          "on the bus; %4")
          .arg(call.member(), Mebibytes(bytes), Mebibytes(ReplyBudgetBytes()), advice));
}

}  // namespace vendrake::dbus
