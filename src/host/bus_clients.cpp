/*
 * Keeps the bus clients in a hash by unique name, beside two counts derived from it: objects held
 * per Unix user, and clients not yet identified. Add raises the waiting count, and Identify or
 * Remove lowers it once per client. Hold, Drop and Remove move the per-user count together with
 * each client's held map, and erase a user when the count reaches zero, so a missing entry means
 * zero. Refusal reads both counts against the limits before a creation.
 */
#include "host/bus_clients.h"

#include <utility>

namespace vendrake::host {

// The pointer goes into the hash, so a later Add or Remove may leave it dangling.
BusClients::Client* BusClients::Find(const QString& name) {
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : &it.value();
}

// operator[] makes an unidentified client that holds nothing; it counts as waiting until Identify
// or Remove.
BusClients::Client& BusClients::Add(const QString& name) {
  ++waitingClients_;
  return clients_[name];
}

void BusClients::Identify(Client& client, std::optional<uint32_t> user) {
  // A repeated call changes nothing, so the waiting count falls only once per client.
  if (client.identified) return;
  client.identified = true;
  client.user = user;
  --waitingClients_;
}

std::optional<QString> BusClients::Refusal(const QString& name, const ObjectLimits& limits) const {
  auto it = clients_.find(name);
  if (it == clients_.end()) return std::nullopt;
  const Client& client = it.value();
  const auto held = static_cast<int64_t>(client.held.size());
  // A bound of zero or below is off. For example, with perConnection 4 and held 4, the fifth
  // object is refused.
  if (limits.perConnection > 0 && held >= limits.perConnection)
    return QStringLiteral(
               "This bus connection already holds %1 objects of the service, as many as one connection "
               "may hold (%2 in the registry file); release one first")
        .arg(held)
        .arg(QLatin1String(kMaxObjectsPerConnectionValue.data(), kMaxObjectsPerConnectionValue.size()));
  if (limits.perUser > 0 && client.user && HeldByUser(*client.user) >= limits.perUser)
    return QStringLiteral(
               "The user %1 already holds %2 objects of the service, as many as one user may hold "
               "(%3 in the registry file); release one first")
        .arg(*client.user)
        .arg(HeldByUser(*client.user))
        .arg(QLatin1String(kMaxObjectsPerUserValue.data(), kMaxObjectsPerUserValue.size()));
  return std::nullopt;
}

void BusClients::Hold(const QString& name, uint64_t serial, const QString& path) {
  Client& client = clients_[name];
  client.held.emplace(serial, path);
  // Only a user already set by Identify is counted here; Identify adds nothing for objects held
  // before it.
  if (client.user) ++heldByUser_[*client.user];
}

void BusClients::Drop(const QString& name, uint64_t serial) {
  auto it = clients_.find(name);
  // erase returns 0 for a serial not held, which leaves the per-user count untouched.
  if (it == clients_.end() || it.value().held.erase(serial) == 0) return;
  if (const auto& user = it.value().user) {
    if (--heldByUser_[*user] <= 0) heldByUser_.erase(*user);
  }
}

BusClients::Client BusClients::Remove(const QString& name) {
  auto it = clients_.find(name);
  if (it == clients_.end()) return {};
  Client gone = std::move(it.value());
  clients_.erase(it);
  if (!gone.identified) --waitingClients_;
  if (gone.user) {
    // Objects of a client that has left no longer count for its user, even before their release
    // has run: the user may start again at once.
    int32_t& count = heldByUser_[*gone.user];
    count -= static_cast<int32_t>(gone.held.size());
    if (count <= 0) heldByUser_.erase(*gone.user);
  }
  return gone;
}

std::vector<BusClients::Client> BusClients::RemoveAll() {
  std::vector<Client> all;
  all.reserve(clients_.size());
  for (auto it = clients_.begin(); it != clients_.end(); ++it) all.push_back(std::move(it.value()));
  clients_.clear();
  heldByUser_.clear();
  waitingClients_ = 0;
  return all;
}

int32_t BusClients::HeldByUser(uint32_t user) const {
  auto it = heldByUser_.find(user);
  return it == heldByUser_.end() ? 0 : it->second;
}

}  // namespace vendrake::host
