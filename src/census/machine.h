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
  std::string IPAddress;  // dotted decimal; the record's key in its Machines
  int32_t AppCount = 0;
};

// The number of machine records of a whole census, kept by the Machines collections of its
// applications as they grow and shrink, so that the census knows its size without counting.
struct MachineTally {
  int64_t records = 0;
};

class Machines {
 public:
  using Ptr = std::shared_ptr<Machine>;

  // The record of that machine; a new one with AppCount 0 is appended when there is none.
  Ptr Add(std::string_view ipAddress);
  // The same, but a new record is appended only when mayAppend; none when there was none to find.
  Ptr Add(std::string_view ipAddress, bool mayAppend);
  Ptr Item(std::string_view ipAddress) const { return records_.Item(ipAddress); }
  Ptr Item(int32_t position) const { return records_.ItemAt(position); }
  int32_t Count() const { return records_.Count(); }
  void Remove(std::string_view ipAddress);
  void Remove(int32_t position);

  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

  // The census tally these records count in (none for records outside a census).
  void CountIn(std::shared_ptr<MachineTally> tally);

 private:
  KeyedCollection<Machine> records_;
  std::shared_ptr<MachineTally> tally_;
};

}  // namespace vendrake
