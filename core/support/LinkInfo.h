#pragma once

// LinkInfo: figures of the radio link of one connection, held by the connection's observable
// `link` value.
//
// Every creator in the kit starts with mtu 23 and the five optional figures absent; the MTU
// request later replaces mtu with the granted value. Nothing in the kit fills the optional
// figures; a custom transport may. Equality: all six fields equal, an absent figure equalling only
// an absent figure.

#include <cstdint>
#include <optional>

namespace moxell {

class LinkInfo {
 public:
  LinkInfo(std::int64_t mtu, std::optional<std::int64_t> txPhy, std::optional<std::int64_t> rxPhy,
           std::optional<std::int64_t> intervalUnits, std::optional<std::int64_t> latency,
           std::optional<std::int64_t> supervisionTimeoutUnits)
      : mtu_(mtu),
        txPhy_(txPhy),
        rxPhy_(rxPhy),
        intervalUnits_(intervalUnits),
        latency_(latency),
        supervisionTimeoutUnits_(supervisionTimeoutUnits) {}

  // The usable ATT MTU in bytes.
  std::int64_t mtu() const { return mtu_; }
  void setMtu(std::int64_t v) { mtu_ = v; }
  // Transmit and receive PHY.
  std::optional<std::int64_t> txPhy() const { return txPhy_; }
  void setTxPhy(std::optional<std::int64_t> v) { txPhy_ = v; }
  std::optional<std::int64_t> rxPhy() const { return rxPhy_; }
  void setRxPhy(std::optional<std::int64_t> v) { rxPhy_ = v; }
  // Connection interval, as a count of the link layer's interval units.
  std::optional<std::int64_t> intervalUnits() const { return intervalUnits_; }
  void setIntervalUnits(std::optional<std::int64_t> v) { intervalUnits_ = v; }
  // Peripheral latency.
  std::optional<std::int64_t> latency() const { return latency_; }
  void setLatency(std::optional<std::int64_t> v) { latency_ = v; }
  // Supervision time-out, as a count of the link layer's time-out units.
  std::optional<std::int64_t> supervisionTimeoutUnits() const { return supervisionTimeoutUnits_; }
  void setSupervisionTimeoutUnits(std::optional<std::int64_t> v) { supervisionTimeoutUnits_ = v; }

  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;

 private:
  std::int64_t mtu_;
  std::optional<std::int64_t> txPhy_;
  std::optional<std::int64_t> rxPhy_;
  std::optional<std::int64_t> intervalUnits_;
  std::optional<std::int64_t> latency_;
  std::optional<std::int64_t> supervisionTimeoutUnits_;
};

}  // namespace moxell
