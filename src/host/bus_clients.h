// The bus connections that hold objects of the service: which Unix user each one runs as, which
// objects it holds, and the creations that wait until the bus has said who it is. Counts objects
// per connection and per user against the bounds of the registry file.
#pragma once

#include <QDBusMessage>
#include <QHash>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "host/object_limits.h"

namespace vendrake::host {

class BusClients {
 public:
  struct Client {
    // The bus has answered who the client is; until then its creations wait.
    bool identified = false;
    std::optional<uint32_t> user;      // none when the bus could not tell
    std::map<uint64_t, QString> held;  // the paths of its objects by creation serial: oldest first
    std::vector<QDBusMessage> waiting;
  };

  // The client, or none when it has never created anything.
  Client* Find(const QString& name);
  // A client met for the first time: unidentified, holding nothing.
  Client& Add(const QString& name);
  void Identify(Client& client, std::optional<uint32_t> user);

  // Why one more object may not be created for the client (a sentence for the error reply), or none.
  std::optional<QString> Refusal(const QString& name, const ObjectLimits& limits) const;
  void Hold(const QString& name, uint64_t serial, const QString& path);
  // Forgets one object; nothing happens when the client or the object is not known.
  void Drop(const QString& name, uint64_t serial);
  // Forgets a client that left the bus, with its objects; gives them back, with its waiting creations.
  Client Remove(const QString& name);
  // Forgets every client (the service is stopping).
  std::vector<Client> RemoveAll();

  bool AnyWaiting() const { return waitingClients_ > 0; }
  int32_t HeldByUser(uint32_t user) const;

 private:
  QHash<QString, Client> clients_;
  std::unordered_map<uint32_t, int32_t> heldByUser_;
  int waitingClients_ = 0;  // clients not yet identified
};

}  // namespace vendrake::host
