// The count of one application on one machine, and the machine records of one application.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/keyed_collection.h"

namespace vendrake {

class Machine {
 public:
  // Dotted decimal for a machine of this site, the record's key in its Machines; for a machine of
  // another site the key "site/address" (RemoteMachineKey).
  std::string ipAddress;
  int32_t appCount = 0;
};

// The census keys the machines of other sites by site and address, since sites reuse private
// address ranges. A site name holds no "/" and an address from the LAN is dotted decimal, so the
// two kinds of key never meet.
std::string RemoteMachineKey(std::string_view site, std::string_view address);
inline bool IsRemoteMachineKey(std::string_view key) { return key.find('/') != std::string_view::npos; }
// The two halves of a key: the site ("" for a machine of this site's LAN) and the address.
struct MachineKeyParts {
  std::string_view site;
  std::string_view address;
};
MachineKeyParts SplitMachineKey(std::string_view key);

// The number of machine records of a whole census, kept by the Machines collections of its
// applications as they grow and shrink, so that the census knows its size without counting. The
// LAN's records and those of other sites are kept apart: the census's bounds are the LAN's, and
// other sites have limits of their own.
struct MachineTally {
  int64_t records = 0;        // machines of this site's LAN
  int64_t remoteRecords = 0;  // machines of other sites
};

class Machines {
 public:
  using Ptr = std::shared_ptr<Machine>;

  // The record of that machine; a new one with appCount 0 is appended when there is none.
  Ptr Add(std::string_view ipAddress);
  // The same, but a new record is appended only when mayAppend; none when there was none to find.
  Ptr Add(std::string_view ipAddress, bool mayAppend);
  Ptr Item(std::string_view ipAddress) const { return records_.Item(ipAddress); }
  Ptr Item(int32_t position) const { return records_.ItemAt(position); }
  int32_t Count() const { return records_.Count(); }
  // Of Count(), the records of other sites' machines, and those of the LAN.
  int32_t RemoteRecords() const { return remoteRecords_; }
  int32_t LanRecords() const { return records_.Count() - remoteRecords_; }
  void Remove(std::string_view ipAddress);
  void Remove(int32_t position);

  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

  // The census tally these records count in (none for records outside a census).
  void CountIn(std::shared_ptr<MachineTally> tally);

 private:
  // Takes the tally's share of a record of key that came (+1) or went (-1).
  void Tally(std::string_view key, int delta);

  KeyedCollection<Machine> records_;
  int32_t remoteRecords_ = 0;
  std::shared_ptr<MachineTally> tally_;
};

}  // namespace vendrake
