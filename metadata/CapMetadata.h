#pragma once

// CapMetadata: the cap that carries a stream's electrodes. Every field may be absent.
//
// A plain value. Equality: both absent, or both present and canonically equal, field by field.

#include <optional>
#include <string>
#include <utility>

#include "platform/text/Text.h"

namespace moxell {

class CapMetadata {
 public:
  CapMetadata(std::optional<std::string> manufacturer, std::optional<std::string> name,
              std::optional<std::string> labelscheme)
      : manufacturer_(std::move(manufacturer)),
        name_(std::move(name)),
        labelscheme_(std::move(labelscheme)) {}

  // Cap maker.
  const std::optional<std::string>& manufacturer() const { return manufacturer_; }
  // Cap name ("Moxell CAP").
  const std::optional<std::string>& name() const { return name_; }
  // Electrode labelling scheme ("10-05").
  const std::optional<std::string>& labelscheme() const { return labelscheme_; }

  friend bool operator==(const CapMetadata& a, const CapMetadata& b) {
    return text::canonicallyEqualOptional(a.manufacturer_, b.manufacturer_) &&
           text::canonicallyEqualOptional(a.name_, b.name_) &&
           text::canonicallyEqualOptional(a.labelscheme_, b.labelscheme_);
  }

 private:
  std::optional<std::string> manufacturer_;
  std::optional<std::string> name_;
  std::optional<std::string> labelscheme_;
};

}  // namespace moxell
