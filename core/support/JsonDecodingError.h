#pragma once

// JsonDecodingError: why the JSON decoder could not turn a text into the record it was asked for
// (the configuration codec's reading step; CodecError covers the codec's own checks after it).
//
// Cases, in order (factories named after them):
//   syntaxError(debugDescription)                        the text is not valid JSON
//   keyNotFound(key, codingPath, debugDescription)       a required member is missing
//   valueNotFound(type, codingPath, debugDescription)    a required member is null
//   typeMismatch(type, codingPath, debugDescription)     a member holds another JSON type than
//                                                        `type` (or a number out of its range)
//   dataCorrupted(codingPath, debugDescription)          a member is well-typed but unusable, e.g.
//                                                        `unknown impedanceMode "HZ_9"`
//
// codingPath lists the keys from the document's root to the member at fault; an array position
// appears as "Index <n>". `type` names the expected value type ("String", "Bool", "Int",
// "Array<Int>", ...). debugDescription is a diagnostic text for developers.
//
// No English message (moxell::Error::message() is absent) and no equality; description() renders
// the case with its payload, e.g.
// `dataCorrupted(codingPath: ["impedanceMode"], debugDescription: "unknown impedanceMode \"HZ_9\"")`.
// It travels wrapped in moxell::Error.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace moxell {

class JsonDecodingError {
 public:
  enum class Kind : std::uint8_t { syntaxError, keyNotFound, valueNotFound, typeMismatch,
                                   dataCorrupted };

  static JsonDecodingError syntaxError(std::string debugDescription) {
    return JsonDecodingError(Kind::syntaxError, {}, {}, std::move(debugDescription));
  }
  static JsonDecodingError keyNotFound(std::string key, std::vector<std::string> codingPath,
                                       std::string debugDescription) {
    return JsonDecodingError(Kind::keyNotFound, std::move(key), std::move(codingPath),
                             std::move(debugDescription));
  }
  static JsonDecodingError valueNotFound(std::string type, std::vector<std::string> codingPath,
                                         std::string debugDescription) {
    return JsonDecodingError(Kind::valueNotFound, std::move(type), std::move(codingPath),
                             std::move(debugDescription));
  }
  static JsonDecodingError typeMismatch(std::string type, std::vector<std::string> codingPath,
                                        std::string debugDescription) {
    return JsonDecodingError(Kind::typeMismatch, std::move(type), std::move(codingPath),
                             std::move(debugDescription));
  }
  static JsonDecodingError dataCorrupted(std::vector<std::string> codingPath,
                                         std::string debugDescription) {
    return JsonDecodingError(Kind::dataCorrupted, {}, std::move(codingPath),
                             std::move(debugDescription));
  }

  Kind kind() const { return kind_; }
  // keyNotFound: the missing key; precondition: that case.
  const std::string& key() const;
  // valueNotFound and typeMismatch: the expected type; precondition: one of those cases.
  const std::string& type() const;
  // Empty for syntaxError.
  const std::vector<std::string>& codingPath() const { return codingPath_; }
  const std::string& debugDescription() const { return debugDescription_; }

  // `syntaxError(debugDescription: "...")`,
  // `keyNotFound(key: "bias", codingPath: [], debugDescription: "...")`,
  // `valueNotFound(type: "Int", codingPath: ["srate"], debugDescription: "...")`,
  // `typeMismatch(type: "Bool", codingPath: ["impedanceMode"], debugDescription: "...")`,
  // `dataCorrupted(codingPath: ["impedanceMode"], debugDescription: "...")`.
  std::string description() const;

 private:
  JsonDecodingError(Kind kind, std::string subject, std::vector<std::string> codingPath,
                    std::string debugDescription)
      : kind_(kind),
        subject_(std::move(subject)),
        codingPath_(std::move(codingPath)),
        debugDescription_(std::move(debugDescription)) {}

  Kind kind_;
  std::string subject_;  // key or type
  std::vector<std::string> codingPath_;
  std::string debugDescription_;
};

}  // namespace moxell
