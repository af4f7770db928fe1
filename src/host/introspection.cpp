#include "host/introspection.h"

namespace vendrake::dbus {
namespace {

const char kHeader[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

const char kStandard[] =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" direction=\"out\"/></method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"property_name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" "
    "direction=\"out\"/></method>\n"
    "    <method name=\"GetAll\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"values\" type=\"a{sv}\" direction=\"out\"/></method>\n"
    "    <method name=\"Set\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"property_name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" "
    "direction=\"in\"/></method>\n"
    "    <signal name=\"PropertiesChanged\"><arg name=\"interface_name\" type=\"s\"/>"
    "<arg name=\"changed_properties\" type=\"a{sv}\"/><arg name=\"invalidated_properties\" "
    "type=\"as\"/></signal>\n"
    "  </interface>\n";

// Version and identification are read, never announced: a client reads Identify for a new number.
const char kPublic[] =
    "  <interface name=\"com.orvane.Vendrake.Public\">\n"
    "    <property name=\"GetVersion\" type=\"s\" access=\"read\">"
    "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"const\"/></property>\n"
    "    <property name=\"Identify\" type=\"s\" access=\"read\">"
    "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/></property>\n"
    "  </interface>\n";

const char kObject[] =
    "  <interface name=\"com.orvane.Vendrake.Object\">\n"
    "    <method name=\"Release\"/>\n"
    "  </interface>\n";

QString Node(const QString& body) { return QString::fromLatin1(kHeader) + "<node>\n" + body + "</node>\n"; }

}  // namespace

QString RootIntrospection() {
  return Node(QString::fromLatin1(
                  "  <interface name=\"com.orvane.Vendrake.Server\">\n"
                  "    <method name=\"CreateObject\"><arg name=\"ProgID\" type=\"s\" direction=\"in\"/>"
                  "<arg name=\"Object\" type=\"o\" direction=\"out\"/></method>\n"
                  "  </interface>\n") +
              QString::fromLatin1(kPublic) +
              QString::fromLatin1("  <interface name=\"com.orvane.Vendrake.Census\">\n"
                                  "    <method name=\"Snapshot\">"
                                  "<arg name=\"applications\" type=\"a(sia(si))\" direction=\"out\"/>"
                                  "<arg name=\"localAddress\" type=\"s\" direction=\"out\"/>"
                                  "<arg name=\"running\" type=\"b\" direction=\"out\"/>"
                                  "<arg name=\"requestCountdown\" type=\"i\" direction=\"out\"/>"
                                  "<arg name=\"counters\" type=\"as\" direction=\"out\"/></method>\n"
                                  "    <signal name=\"Changed\"/>\n"
                                  "  </interface>\n") +
              QString::fromLatin1(kStandard) + "  <node name=\"Connection\"/>\n  <node name=\"Public\"/>\n");
}

QString ConnectionIntrospection() {
  return Node(
      QString::fromLatin1(
          "  <interface name=\"com.orvane.Vendrake.Connection\">\n"
          "    <method name=\"Initialize\"><arg name=\"AppName\" type=\"s\" direction=\"in\"/></method>\n"
          "    <method name=\"StartNetworkValidation\"/>\n"
          "    <method name=\"Terminate\"/>\n"
          "    <property name=\"LicenseApplicationName\" type=\"s\" access=\"read\">"
          "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>"
          "</property>\n"
          "  </interface>\n") +
      QString::fromLatin1(kObject) + QString::fromLatin1(kStandard));
}

QString PublicIntrospection() {
  return Node(QString::fromLatin1(kPublic) + QString::fromLatin1(kObject) + QString::fromLatin1(kStandard));
}

QString GroupIntrospection(const QStringList& childNames) {
  QString body = QString::fromLatin1(kStandard);
  for (const QString& child : childNames) body += "  <node name=\"" + child + "\"/>\n";
  return Node(body);
}

}  // namespace vendrake::dbus
