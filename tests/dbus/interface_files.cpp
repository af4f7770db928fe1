#include "interface_files.h"

#include <QXmlStreamReader>
#include <fstream>
#include <sstream>

namespace vendrake::contract_test {

NodeShape ReadNode(const std::string& xml) {
  NodeShape node;
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  int depth = 0;
  std::string interface, member, argument;
  MemberShape* shape = nullptr;
  bool inMethod = false;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isEndElement()) {
      --depth;
      if (reader.name() == u"interface") interface.clear();
      if (reader.name() == u"method" || reader.name() == u"signal" || reader.name() == u"property") shape = nullptr;
      if (reader.name() == u"arg") argument.clear();
      continue;
    }
    if (!reader.isStartElement()) continue;
    ++depth;
    const auto attributes = reader.attributes();
    auto attribute = [&](const char* name) { return attributes.value(QLatin1String(name)).toString().toStdString(); };
    const auto element = reader.name();
    if (element == u"node" && depth == 2) {
      node.children.push_back(attribute("name"));
    } else if (element == u"interface") {
      interface = attribute("name");
      node.interfaces[interface];
    } else if (element == u"method" || element == u"signal" || element == u"property") {
      member = attribute("name");
      inMethod = element == u"method";
      shape = &node.interfaces[interface][element.toString().toStdString() + " " + member];
      if (element == u"property") {
        shape->out = attribute("type");
        shape->access = attribute("access");
      }
    } else if (element == u"arg" && shape) {
      argument = attribute("name");
      const bool in = inMethod && attribute("direction") != "out";
      (in ? shape->in : shape->out) += attribute("type");
    } else if (element == u"annotation" && !argument.empty()) {
      node.argumentAnnotations[interface + "." + member + "." + argument + " " + attribute("name")] =
          attribute("value");
    }
  }
  if (reader.hasError()) node.error = reader.errorString().toStdString();
  return node;
}

std::string InterfaceFile(const std::string& interface) {
  std::ifstream file(std::string(VENDRAKE_DBUS_INTERFACE_DIR) + "/" + interface + ".xml");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace vendrake::contract_test
