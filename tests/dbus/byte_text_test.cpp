// How the service's byte-string texts cross the bus, for every Qt D-Bus side of it.
#include <gtest/gtest.h>

#include <string>

#include "dbus/byte_text.h"

namespace vendrake::dbus {
namespace {

struct Case {
  const char* what;
  std::string bytes;
  QString shown;
};

TEST(ByteText, UnicodeNamesComeBackAsTheirUtf8BytesAndOtherBytesShowAsLatin1) {
  const Case cases[] = {
      {"ascii", "Editor", QStringLiteral("Editor")},
      {"empty", "", QString()},
      {"utf-8",
       "\xC3\x89"
       "diteur",
       QStringLiteral("\u00C9diteur")},
      // A peer's 8-bit name off the wire: every byte stays visible, none becomes a replacement mark.
      {"latin-1",
       "\xC9"
       "diteur",
       QStringLiteral("\u00C9diteur")},
      {"cut utf-8", "Editor\xC3", QStringLiteral("Editor\u00C3")},
      {"nul inside", std::string("a\0b", 3), QString::fromLatin1("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FromBytes(c.bytes), c.shown);
  }
  EXPECT_EQ(ToBytes(QStringLiteral("\u00C9diteur")),
            "\xC3\x89"
            "diteur");
  EXPECT_EQ(FromBytes(ToBytes(QStringLiteral("\u6587\u66F8 \U0001F4DD"))),
            QStringLiteral("\u6587\u66F8 \U0001F4DD"));
}

}  // namespace
}  // namespace vendrake::dbus
