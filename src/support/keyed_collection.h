// The one keyed collection behind LifeList, LocalClients, RunningApps and Machines: insertion order
// kept, keys compared with ASCII letters folded (the first spelling kept), lookup by key in O(1) on
// average, lookup by 1-based position, absent keys answered with none and never with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/service_error.h"

namespace vendrake {

// Folds ASCII letters to lower case; every other byte compares as it is.
inline char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string FoldKey(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) c = FoldChar(c);
  return folded;
}

inline bool EqualsFoldedKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

// 64-bit FNV-1a over the folded bytes of a key: equal for keys that differ only in letter case.
inline uint64_t HashFoldedKey(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (char c : key) {
    h ^= static_cast<unsigned char>(FoldChar(c));
    h *= 1099511628211ull;
  }
  return h;
}

// The elements live in nodes of their own, chained in insertion order, and an open-addressed table
// of node pointers finds them by key. A census of 10,000 applications on 50 machines holds half a
// million machine records, so one node per element (and no second copy of the key for the index)
// is what keeps it small, and the table's plain probing is what keeps the lookups of every received
// record fast.
template <class T>
class KeyedCollection {
 public:
  using Ptr = std::shared_ptr<T>;

  struct Entry {
    std::string key;  // as passed to Add
    Ptr item;
    uint64_t hash = 0;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  // Enumerates the elements (as T&) in insertion order.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;
    iterator() = default;
    explicit iterator(const Entry* entry) : entry_(entry) {}
    T& operator*() const { return *entry_->item; }
    T* operator->() const { return entry_->item.get(); }
    const Ptr& ptr() const { return entry_->item; }
    const std::string& key() const { return entry_->key; }
    // HashFoldedKey of the key, kept with the element: a lookup of the same key in another
    // collection need not hash it again.
    uint64_t hash() const { return entry_->hash; }
    iterator& operator++() {
      entry_ = entry_->next;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      entry_ = entry_->next;
      return old;
    }
    bool operator==(const iterator& o) const { return entry_ == o.entry_; }

   private:
    const Entry* entry_ = nullptr;
  };

  KeyedCollection() = default;
  ~KeyedCollection() { Clear(); }
  // A copy holds the same items under the same keys, in the same order.
  KeyedCollection(const KeyedCollection& other) {
    for (const Entry* e = other.head_; e; e = e->next) Add(e->key, e->item);
  }
  KeyedCollection& operator=(const KeyedCollection& other) {
    if (this != &other) *this = KeyedCollection(other);
    return *this;
  }
  KeyedCollection(KeyedCollection&& other) noexcept { Take(other); }
  KeyedCollection& operator=(KeyedCollection&& other) noexcept {
    if (this != &other) {
      Clear();
      Take(other);
    }
    return *this;
  }

  // Appends item under key; a key already present fails with the duplicate-key error (457) and
  // leaves the collection unchanged.
  void Add(std::string_view key, Ptr item) {
    const uint64_t hash = HashFoldedKey(key);
    if (Find(key, hash) != kNone) RaiseRuntimeError(err::kDuplicateKey);
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    auto owned = std::make_unique<Entry>();
    owned->key = std::string(key);
    owned->item = std::move(item);
    owned->hash = hash;
    Entry* entry = owned.release();
    Place(entry);
    entry->prev = tail_;
    (tail_ ? tail_->next : head_) = entry;
    tail_ = entry;
    ++count_;
  }

  Ptr Item(std::string_view key) const {
    size_t slot = Find(key, HashFoldedKey(key));
    return slot == kNone ? nullptr : slots_[slot]->item;
  }

  // The element of a key whose HashFoldedKey is at hand, without taking a reference to it.
  T* Get(std::string_view key, uint64_t hash) const {
    size_t slot = Find(key, hash);
    return slot == kNone ? nullptr : slots_[slot]->item.get();
  }

  // 1-based position in insertion order; out of range gives none.
  Ptr ItemAt(int64_t position) const {
    const Entry* entry = At(position);
    return entry ? entry->item : nullptr;
  }

  bool Contains(std::string_view key) const { return Find(key, HashFoldedKey(key)) != kNone; }

  int32_t Count() const { return static_cast<int32_t>(count_); }

  void Remove(std::string_view key) {
    size_t slot = Find(key, HashFoldedKey(key));
    if (slot != kNone) Erase(slot);
  }

  void RemoveAt(int64_t position) {
    if (const Entry* entry = At(position)) Erase(Find(entry->key, entry->hash));
  }

  void Clear() {
    for (Entry* e = head_; e;) delete std::exchange(e, e->next);
    head_ = tail_ = nullptr;
    count_ = 0;
    slots_ = {};
    shift_ = 64;
  }

  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(nullptr); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The top bits of the hash times the golden ratio: every byte of the key reaches the slot number,
  // which the low bits of FNV alone would not guarantee for a power-of-two table.
  size_t Home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t Mask() const { return slots_.size() - 1; }

  size_t Find(std::string_view key, uint64_t hash) const {
    if (slots_.empty()) return kNone;
    for (size_t i = Home(hash);; i = (i + 1) & Mask()) {
      const Entry* e = slots_[i];
      if (!e) return kNone;
      if (e->hash == hash && EqualsFoldedKey(e->key, key)) return i;
    }
  }

  void Place(Entry* entry) {
    size_t i = Home(entry->hash);
    while (slots_[i]) i = (i + 1) & Mask();
    slots_[i] = entry;
  }

  // Doubles the table (8 slots at first) and places every element anew; at most three quarters of
  // the slots are ever in use, so every probe ends at an empty one.
  void Grow() {
    std::vector<Entry*> bigger(slots_.empty() ? 8 : slots_.size() * 2, nullptr);
    slots_.swap(bigger);
    shift_ = 64;
    for (size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
    for (Entry* e = head_; e; e = e->next) Place(e);
  }

  void Erase(size_t slot) {
    Entry* entry = slots_[slot];
    (entry->prev ? entry->prev->next : head_) = entry->next;
    (entry->next ? entry->next->prev : tail_) = entry->prev;
    delete entry;
    --count_;
    // Close the gap: pull back every later element of the run that may not sit beyond it, so that
    // no probe stops early at the freed slot.
    size_t gap = slot;
    for (size_t i = (slot + 1) & Mask(); slots_[i]; i = (i + 1) & Mask()) {
      size_t home = Home(slots_[i]->hash);
      if (((i - home) & Mask()) >= ((i - gap) & Mask())) {
        slots_[gap] = slots_[i];
        gap = i;
      }
    }
    slots_[gap] = nullptr;
  }

  const Entry* At(int64_t position) const {
    const int64_t count = static_cast<int64_t>(count_);
    if (position < 1 || position > count) return nullptr;
    // Walk from the nearer end: positions are looked up rarely, keys all the time.
    if (position <= count / 2) {
      const Entry* e = head_;
      for (int64_t i = 1; i < position; ++i) e = e->next;
      return e;
    }
    const Entry* e = tail_;
    for (int64_t i = count; i > position; --i) e = e->prev;
    return e;
  }

  void Take(KeyedCollection& other) noexcept {
    slots_ = std::move(other.slots_);
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    count_ = std::exchange(other.count_, 0);
    shift_ = std::exchange(other.shift_, 64);
    other.slots_ = {};
  }

  std::vector<Entry*> slots_;  // a power of two in size, or empty
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  size_t count_ = 0;
  int shift_ = 64;  // 64 - log2(slots_.size())
};

}  // namespace vendrake
