/*
 * Renders the two models of a refused configuration as text, through a local table of case names
 * that must grow with DeviceModel::Kind.
 */
#include "core/support/ConfigModelMismatch.h"

namespace moxell {

namespace {

const char* caseName(DeviceModel model) {
  switch (model.kind()) {
    case DeviceModel::Kind::zenta: return "zenta";
    case DeviceModel::Kind::piko: return "piko";
    case DeviceModel::Kind::terzo: return "terzo";
    case DeviceModel::Kind::grando: return "grando";
    case DeviceModel::Kind::vario: return "vario";
  }
  return "?";
}

}  // namespace

std::string ConfigModelMismatch::description() const {
  // Starting from a std::string makes each + a concatenation; two bare char pointers cannot be
  // added.
  return std::string("ConfigModelMismatch(expected: ") + caseName(expected_) +
         ", got: " + caseName(got_) + ")";
}

}  // namespace moxell
