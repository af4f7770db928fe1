// The introspection data of the service's objects.
#pragma once

#include <QString>
#include <QStringList>

namespace vendrake::host {

// The root object; featureInterfaces are the <interface> elements of what features serve there.
QString RootIntrospection(const QString& featureInterfaces = QString());
QString ConnectionIntrospection();
QString PublicIntrospection();
// A node that only groups created objects (/com/orvane/Vendrake/Connection): its children.
QString GroupIntrospection(const QStringList& childNames);

}  // namespace vendrake::host
