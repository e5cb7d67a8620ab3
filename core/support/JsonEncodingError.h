#pragma once

// JsonEncodingError: the JSON encoder could not write a value, such as a text that is not valid
// UTF-8. The configurations the kit builds never cause it.
//
// One case, invalidValue(value, codingPath, debugDescription): `value` is a diagnostic rendering
// of the value refused, codingPath the keys from the root to it (array positions as
// "Index <n>"). No English message and no equality; description() renders
// `invalidValue(value: "...", codingPath: ["channels", "Index 0"], debugDescription: "...")`.
// It travels wrapped in moxell::Error.

#include <string>
#include <utility>
#include <vector>

namespace moxell {

class JsonEncodingError {
 public:
  static JsonEncodingError invalidValue(std::string value, std::vector<std::string> codingPath,
                                        std::string debugDescription) {
    return JsonEncodingError(std::move(value), std::move(codingPath), std::move(debugDescription));
  }

  const std::string& value() const { return value_; }
  const std::vector<std::string>& codingPath() const { return codingPath_; }
  const std::string& debugDescription() const { return debugDescription_; }

  std::string description() const;

 private:
  JsonEncodingError(std::string value, std::vector<std::string> codingPath,
                    std::string debugDescription)
      : value_(std::move(value)),
        codingPath_(std::move(codingPath)),
        debugDescription_(std::move(debugDescription)) {}

  std::string value_;
  std::vector<std::string> codingPath_;
  std::string debugDescription_;
};

}  // namespace moxell
