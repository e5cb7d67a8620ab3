#pragma once

// ElectrodeHardware: the physical electrode behind a channel of a stream description.
//
// A plain value; the kit's own channels use the constants of protocol/Electrodes.h. Equality:
// the four texts canonically equal.

#include <string>
#include <utility>

#include "platform/text/Text.h"

namespace moxell {

class ElectrodeHardware {
 public:
  ElectrodeHardware(std::string manufacturer, std::string coupling, std::string material,
                    std::string surface)
      : manufacturer_(std::move(manufacturer)),
        coupling_(std::move(coupling)),
        material_(std::move(material)),
        surface_(std::move(surface)) {}

  // Electrode maker.
  const std::string& manufacturer() const { return manufacturer_; }
  // Contact type ("Dry").
  const std::string& coupling() const { return coupling_; }
  // Electrode material ("Gold-plated").
  const std::string& material() const { return material_; }
  // Electrode surface ("Pad" or "Pins", see Electrodes::surface).
  const std::string& surface() const { return surface_; }

  friend bool operator==(const ElectrodeHardware& a, const ElectrodeHardware& b) {
    return text::canonicallyEqual(a.manufacturer_, b.manufacturer_) &&
           text::canonicallyEqual(a.coupling_, b.coupling_) &&
           text::canonicallyEqual(a.material_, b.material_) &&
           text::canonicallyEqual(a.surface_, b.surface_);
  }

 private:
  std::string manufacturer_;
  std::string coupling_;
  std::string material_;
  std::string surface_;
};

}  // namespace moxell
