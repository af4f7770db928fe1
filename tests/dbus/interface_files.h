// Interface descriptions as D-Bus introspection data states them, reduced to what a caller relies
// on: the members, their kinds and their signatures.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vendrake::contract_test {

struct MemberShape {
  std::string in;      // a method's argument signature
  std::string out;     // a method's reply, a signal's arguments, a property's type
  std::string access;  // of a property
  bool operator==(const MemberShape&) const = default;
};

// "method Name", "signal Name" or "property Name" → its shape.
using InterfaceShape = std::map<std::string, MemberShape>;

struct NodeShape {
  std::map<std::string, InterfaceShape> interfaces;
  std::vector<std::string> children;
  // Annotations on arguments: "Interface.Member.argument annotation-name" → value.
  std::map<std::string, std::string> argumentAnnotations;
  std::string error;  // empty when the XML was read whole
};

NodeShape ReadNode(const std::string& xml);

// The file src/dbus/<interface>.xml, as it is checked in.
std::string InterfaceFile(const std::string& interface);

}  // namespace vendrake::contract_test
