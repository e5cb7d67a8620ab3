#pragma once

// OrderedMap<V>: a small text-keyed map that keeps its entries in the order in which their keys
// were first written. The JSON writers (metadata/MetadataJson.h) emit the entries in that order.
// Stream descriptions use it for the hardware filters (OrderedMap<OrderedMap<std::string>>), the
// version table (OrderedMap<std::string>) and the host's software versions.
//
// Keys compare by Unicode canonical equivalence (text::canonicallyEqual): "é" as one scalar and
// "e" + U+0301 are one key. Values of type std::string compare the same way; other value types
// use their operator==.
//
// Invariant: no two entries have canonically equal keys. A key keeps the position at which it
// was first written; writing a new value under an existing key replaces the entry in place (the
// stored key text becomes the one just written). Lookups and writes are linear scans: the maps
// hold a handful of entries, so there is no hash table or index.
//
// A plain value type: copyable, no shared state; thread safety as for any standard container.

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/Text.h"

namespace moxell {

namespace detail {

// Equality of the values held by OrderedMap: texts by canonical equivalence, anything else by ==.
template <typename V>
bool orderedMapValueEqual(const V& a, const V& b) {
  if constexpr (std::same_as<V, std::string>) {
    return text::canonicallyEqual(a, b);
  } else {
    return a == b;
  }
}

}  // namespace detail

template <typename V>
class OrderedMap {
 public:
  // One key-value pair, fixed when it is created.
  class Entry {
   public:
    Entry(std::string key, V value) : key_(std::move(key)), value_(std::move(value)) {}

    const std::string& key() const { return key_; }
    const V& value() const { return value_; }

    // Keys canonically equal and values equal.
    friend bool operator==(const Entry& a, const Entry& b) {
      return text::canonicallyEqual(a.key_, b.key_) &&
             detail::orderedMapValueEqual(a.value_, b.value_);
    }

   private:
    std::string key_;
    V value_;
  };

  // An empty map.
  OrderedMap() = default;

  // The keyed write of every pair in order: a key given twice ends with the later value at the
  // position of its first occurrence. Also serves map literals: OrderedMap<int>{{"a", 1}, {"b", 2}}.
  OrderedMap(std::initializer_list<std::pair<std::string, V>> pairs) {
    for (const auto& [key, value] : pairs) set(key, value);
  }

  // As the literal form, for any range of pairs (a std::vector<std::pair<std::string, V>>...).
  template <std::ranges::input_range R>
    requires requires(std::ranges::range_reference_t<R> p) {
      { p.first } -> std::convertible_to<std::string_view>;
      { p.second } -> std::convertible_to<V>;
    }
  explicit OrderedMap(R&& pairs) {
    for (auto&& pair : pairs) set(std::string(std::string_view(pair.first)), V(pair.second));
  }

  // The value under `key` (canonical equivalence); absent when there is none.
  std::optional<V> operator[](std::string_view key) const {
    const std::size_t i = indexOf(key);
    if (i == npos) return std::nullopt;
    return entries_[i].value();
  }

  // The keyed write. Present value: replace the entry of an equal key in place (taking the new
  // key text), else append. Absent value: remove the entry of an equal key, the ones behind it
  // moving up; nothing happens when there is none.
  void set(std::string_view key, std::optional<V> value) {
    const std::size_t i = indexOf(key);
    if (i != npos) {
      if (value) {
        entries_[i] = Entry(std::string(key), std::move(*value));
      } else {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else if (value) {
      entries_.emplace_back(std::string(key), std::move(*value));
    }
  }

  // In-place change through the key: `change` receives the value as the keyed read gives it
  // (std::optional<V>&) and may alter or reset it; the result is stored back by the keyed write,
  // so resetting it removes the entry.
  template <typename F>
    requires std::invocable<F&, std::optional<V>&>
  void modify(std::string_view key, F&& change) {
    std::optional<V> value = (*this)[key];
    change(value);
    set(key, std::move(value));
  }

  bool isEmpty() const { return entries_.empty(); }

  // The keys of all entries, in entry order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.key());
    return out;
  }

  // A copy of this map with the keyed write of every entry of `other`, in `other`'s order: keys
  // already present keep their position and take `other`'s value, new keys follow at the end.
  OrderedMap appending(const OrderedMap& other) const {
    OrderedMap out = *this;
    for (const Entry& e : other.entries_) out.set(e.key(), e.value());
    return out;
  }

  // The entries in insertion order (read-only; only the map's own operations change them).
  const std::vector<Entry>& entries() const { return entries_; }

  // Same number of entries, equal position by position (the same entries in another order are
  // a different map).
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t indexOf(std::string_view key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (text::canonicallyEqual(entries_[i].key(), key)) return i;
    }
    return npos;
  }

  std::vector<Entry> entries_;
};

}  // namespace moxell
