/*
 * Converts UUIDs between text, short SIG numbers and 16 bytes, and hashes them. fromString picks
 * the form by length and lets parseHex check each character; the short forms then go through
 * fromShort onto the base UUID. A value therefore has one byte form whichever text it came from,
 * and toString and the hash work on those bytes alone.
 */
#include "platform/bluetooth/Uuid.h"

#include <cstring>
#include <initializer_list>
#include <span>

namespace moxell::bluetooth {
namespace {

// 0000xxxx-0000-1000-8000-00805F9B34FB with the first four bytes zero.
constexpr Uuid::Bytes kBaseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

std::optional<std::uint8_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Hexadecimal digits of `text` two per byte into `out`, skipping hyphens at the given offsets
// only. False when a digit is missing or invalid.
bool parseHex(std::string_view text, std::span<std::uint8_t> out, std::initializer_list<std::size_t> hyphens) {
  std::size_t at = 0;
  auto hyphen = hyphens.begin();
  for (std::uint8_t& byte : out) {
    std::uint8_t value = 0;
    for (int half = 0; half < 2; ++half) {
      if (hyphen != hyphens.end() && at == *hyphen) {
        if (text[at] != '-') return false;
        ++at;
        ++hyphen;
      }
      // Reads without a bounds check, so the caller must pass a text of matching length: 32 digits
      // and 4 hyphens make 36. A hyphen at any other offset fails here as a non-digit.
      const std::optional<std::uint8_t> digit = hexDigit(text[at++]);
      if (!digit) return false;
      value = static_cast<std::uint8_t>(value << 4 | *digit);
    }
    byte = value;
  }
  return at == text.size();
}

}  // namespace

Uuid Uuid::fromShort(std::uint32_t value) {
  Bytes bytes = kBaseUuid;
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
  Bytes bytes{};
  switch (text.size()) {
    case 4:
    case 8: {
      std::array<std::uint8_t, 4> value{};
      const std::size_t length = text.size() / 2;
      // Fills the array from its end, so a short text is padded with zeros in front: "2A19" gives
      // 00 00 2A 19 and then the number 0x00002A19.
      if (!parseHex(text, std::span(value).last(length), {})) return std::nullopt;
      std::uint32_t number = 0;
      for (std::uint8_t b : value) number = number << 8 | b;
      return fromShort(number);
    }
    case 36:
      if (!parseHex(text, bytes, {8, 13, 18, 23})) return std::nullopt;
      return Uuid(bytes);
    default:
      return std::nullopt;
  }
}

std::string Uuid::toString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

}  // namespace moxell::bluetooth

std::size_t std::hash<moxell::bluetooth::Uuid>::operator()(const moxell::bluetooth::Uuid& uuid) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  // Multiplying one half keeps equal halves from cancelling out in the exclusive or, which would
  // give all such values the same hash.
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
}
