// The service's names on the bus.
#pragma once

#include <QString>

namespace vendrake::dbus {

inline const QString kServiceName = QStringLiteral("com.orvane.Vendrake");
inline const QString kRootPath = QStringLiteral("/com/orvane/Vendrake");
inline const QString kConnectionPathPrefix = QStringLiteral("/com/orvane/Vendrake/Connection/");
inline const QString kPublicPathPrefix = QStringLiteral("/com/orvane/Vendrake/Public/");

inline const QString kServerInterface = QStringLiteral("com.orvane.Vendrake.Server");
inline const QString kPublicInterface = QStringLiteral("com.orvane.Vendrake.Public");
inline const QString kCensusInterface = QStringLiteral("com.orvane.Vendrake.Census");
inline const QString kConnectionInterface = QStringLiteral("com.orvane.Vendrake.Connection");
inline const QString kObjectInterface = QStringLiteral("com.orvane.Vendrake.Object");

inline const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString kIntrospectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
inline const QString kPeerInterface = QStringLiteral("org.freedesktop.DBus.Peer");

// The system's numbered errors: this prefix, then the Number as eight upper-case hex digits.
inline const QString kErrorPrefix = QStringLiteral("com.orvane.Vendrake.Error.E");

}  // namespace vendrake::dbus
