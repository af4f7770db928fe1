// Where the service lives on the bus.
#pragma once

namespace vendrake::client {

// The root path and every interface below are derived from this bus name: the path is the name
// with dots turned into slashes.
inline constexpr const char* kServiceName = "com.orvane.Vendrake";
inline constexpr const char* kRootPath = "/com/orvane/Vendrake";
inline constexpr const char* kServerInterface = "com.orvane.Vendrake.Server";
inline constexpr const char* kPublicInterface = "com.orvane.Vendrake.Public";
inline constexpr const char* kCensusInterface = "com.orvane.Vendrake.Census";
inline constexpr const char* kConnectionInterface = "com.orvane.Vendrake.Connection";
inline constexpr const char* kObjectInterface = "com.orvane.Vendrake.Object";
// Unlike the names above, this one is a plain dotted name, neither a bus name nor an object path.
inline constexpr const char* kConnectionProgID = "Vendrake.Connection";

}  // namespace vendrake::client
