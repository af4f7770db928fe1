// The interface files of the service, as the daemon serves them for Introspect.
#pragma once

#include <string_view>

namespace vendrake::contract {

// The <interface> element of one of the service's own interfaces, as its file states it without
// the comments, indented for a place directly inside <node> and ending in a line break; empty for
// a name that is not one of them.
std::string_view InterfaceXml(std::string_view name);

}  // namespace vendrake::contract
