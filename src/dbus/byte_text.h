// Texts cross the bus as Unicode and live in the service as byte strings. Names from clients are
// kept as their UTF-8 bytes; bytes that are not UTF-8 (a peer's 8-bit name off the wire) are
// shown as Latin-1 so that no byte is lost on the way back.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace vendrake::dbus {

std::string ToBytes(const QString& text);
QString FromBytes(std::string_view bytes);

}  // namespace vendrake::dbus
