#pragma once

// MoxellKitInfo: the kit's own version, a constant (no instances).

#include <string_view>

namespace moxell {

struct MoxellKitInfo {
  MoxellKitInfo() = delete;

  static constexpr std::string_view version = "1.0.0";
};

}  // namespace moxell
