// The service's names on the bus, as the daemon's Qt side uses them: those of its own come from the
// contract (src/dbus), the bus's standard interfaces are named here.
#pragma once

#include <QString>

#include "dbus/contract.h"

namespace vendrake::host {

inline const QString kServiceName = QString::fromLatin1(contract::kServiceName);
inline const QString kRootPath = QString::fromLatin1(contract::kRootPath);
inline const QString kConnectionPathPrefix = QString::fromLatin1(contract::kConnectionPathPrefix);
inline const QString kPublicPathPrefix = QString::fromLatin1(contract::kPublicPathPrefix);

inline const QString kServerInterface = QString::fromLatin1(contract::kServerInterface);
inline const QString kPublicInterface = QString::fromLatin1(contract::kPublicInterface);
inline const QString kCensusInterface = QString::fromLatin1(contract::kCensusInterface);
inline const QString kConnectionInterface = QString::fromLatin1(contract::kConnectionInterface);
inline const QString kObjectInterface = QString::fromLatin1(contract::kObjectInterface);

inline const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString kIntrospectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
inline const QString kPeerInterface = QStringLiteral("org.freedesktop.DBus.Peer");

// The system's numbered errors: this prefix, then the Number as eight upper-case hex digits.
inline const QString kErrorPrefix = QString::fromLatin1(contract::kErrorPrefix);

}  // namespace vendrake::host
