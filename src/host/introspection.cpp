/*
 * Builds the introspection XML for each kind of object the host serves by wrapping interface
 * elements in a node. The service's own interfaces come from contract::InterfaceXml, and the bus's
 * standard ones come from a fixed text appended to every node. RootIntrospection adds the feature
 * elements its caller gathers plus the two child group nodes. GroupIntrospection lists only the
 * standard interfaces and the names of the child objects it is given.
 */
#include "host/introspection.h"

#include "dbus/contract.h"
#include "dbus/interface_xml.h"

namespace vendrake::host {
namespace {

const char kHeader[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// The bus's own interfaces, which every object of the service answers as well.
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

// The service's own interfaces come from their files (src/dbus), the one description of them.
QString Interfaces(std::initializer_list<const char*> names) {
  QString xml;
  for (const char* name : names) {
    // Each name is looked up in the contract, and the view is converted as UTF-8 with its explicit
    // length, so it needs no terminating null.
    std::string_view element = contract::InterfaceXml(name);
    xml += QString::fromUtf8(element.data(), static_cast<qsizetype>(element.size()));
  }
  return xml;
}

// The header goes before <node> because the document type declaration must precede the root
// element.
QString Node(const QString& body) { return QString::fromLatin1(kHeader) + "<node>\n" + body + "</node>\n"; }

}  // namespace

QString RootIntrospection(const QString& featureInterfaces) {
  // Feature interfaces come after the service's own and before the standard ones; the two child
  // nodes let tools walk down to the groups.
  return Node(
      Interfaces({contract::kServerInterface, contract::kPublicInterface, contract::kCensusInterface}) +
      featureInterfaces + QString::fromLatin1(kStandard) +
      "  <node name=\"Connection\"/>\n  <node name=\"Public\"/>\n");
}

QString ConnectionIntrospection() {
  return Node(Interfaces({contract::kConnectionInterface, contract::kObjectInterface}) +
              QString::fromLatin1(kStandard));
}

QString PublicIntrospection() {
  return Node(Interfaces({contract::kPublicInterface, contract::kObjectInterface}) +
              QString::fromLatin1(kStandard));
}

QString GroupIntrospection(const QStringList& childNames) {
  QString body = QString::fromLatin1(kStandard);
  // Child names are pasted as given; the host passes the last path segment, so ".../Connection/7"
  // appears as "7".
  for (const QString& child : childNames) body += "  <node name=\"" + child + "\"/>\n";
  return Node(body);
}

}  // namespace vendrake::host
