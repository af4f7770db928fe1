// The one keyed collection behind LifeList, LocalClients, RunningApps and Machines: insertion order
// kept, keys compared with ASCII letters folded (the first spelling kept), lookup by key in O(1) on
// average, lookup by 1-based position, absent keys answered with none and never with an error.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/vb_error.h"

namespace vendrake {

// Folds ASCII letters to lower case; every other byte compares as it is.
inline std::string FoldKey(std::string_view key) {
  std::string folded(key);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

template <class T>
class KeyedCollection {
 public:
  using Ptr = std::shared_ptr<T>;

  struct Entry {
    std::string key;  // as passed to Add
    Ptr item;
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
    explicit iterator(typename std::list<Entry>::const_iterator it) : it_(it) {}
    T& operator*() const { return *it_->item; }
    T* operator->() const { return it_->item.get(); }
    const Ptr& ptr() const { return it_->item; }
    const std::string& key() const { return it_->key; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const iterator& o) const { return it_ == o.it_; }

   private:
    typename std::list<Entry>::const_iterator it_;
  };

  // Appends item under key; a key already present fails with the duplicate-key error (457) and
  // leaves the collection unchanged.
  void Add(std::string_view key, Ptr item) {
    std::string folded = FoldKey(key);
    if (index_.count(folded)) RaiseRuntimeError(err::kDuplicateKey);
    entries_.push_back(Entry{std::string(key), std::move(item)});
    index_.emplace(std::move(folded), std::prev(entries_.end()));
  }

  Ptr Item(std::string_view key) const {
    auto it = index_.find(FoldKey(key));
    return it == index_.end() ? nullptr : it->second->item;
  }

  // 1-based position in insertion order; out of range gives none.
  Ptr ItemAt(int64_t position) const {
    auto it = At(position);
    return it == entries_.end() ? nullptr : it->item;
  }

  bool Contains(std::string_view key) const { return index_.count(FoldKey(key)) != 0; }

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }

  void Remove(std::string_view key) {
    auto it = index_.find(FoldKey(key));
    if (it == index_.end()) return;
    entries_.erase(it->second);
    index_.erase(it);
  }

  void RemoveAt(int64_t position) {
    auto it = At(position);
    if (it == entries_.end()) return;
    index_.erase(FoldKey(it->key));
    entries_.erase(it);
  }

  void Clear() {
    index_.clear();
    entries_.clear();
  }

  iterator begin() const { return iterator(entries_.cbegin()); }
  iterator end() const { return iterator(entries_.cend()); }

 private:
  typename std::list<Entry>::const_iterator At(int64_t position) const {
    if (position < 1 || position > static_cast<int64_t>(entries_.size())) return entries_.end();
    // Walk from the nearer end: positions are looked up rarely, keys all the time.
    if (position <= static_cast<int64_t>(entries_.size()) / 2) {
      auto it = entries_.cbegin();
      std::advance(it, position - 1);
      return it;
    }
    auto it = entries_.cend();
    std::advance(it, -(static_cast<int64_t>(entries_.size()) - position + 1));
    return it;
  }

  std::list<Entry> entries_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace vendrake
