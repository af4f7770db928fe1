/*
 * Converts texts between the bus's QString and the service's byte strings.
 */
#include "dbus/byte_text.h"

#include <QStringDecoder>

namespace vendrake::dbus {

std::string ToBytes(const QString& text) { return text.toUtf8().toStdString(); }

QString FromBytes(std::string_view bytes) {
  QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(view);
  // If any byte is not UTF-8, the whole text is read as Latin-1, one character per byte.
  if (!utf8.hasError()) return text;
  return QString::fromLatin1(view);
}

}  // namespace vendrake::dbus
