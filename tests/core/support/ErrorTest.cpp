/*
 * Exercises the common error wrapper: what it prints, how its concrete value is recovered, how it
 * travels through exceptions, and how it sits inside a result. A shared table feeds one rendering
 * test, while the other tests follow a single error from construction to inspection. Two closing
 * tests look at the codec error's payload accessors and at the escaping used in descriptions.
 */
#include "core/support/Error.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace moxell {
namespace {

// One row of the rendering table: an error and the texts expected from it.
struct ErrorCase {
  const char* name;
  Error error;
  // Absent for errors that have no readable message of their own; what() then falls back to the
  // description.
  std::optional<std::string> message;
  const char* description;
};

// Quotes inside a payload are escaped in the description, so the text unknown impedanceMode "HZ_9"
// appears with a backslash before each inner quote. The encoding row passes the single byte ff,
// which is not valid UTF-8, and expects it to be rendered as U+FFFD, the bytes ef bf bd. An empty
// coding path prints as [].
const ErrorCase kErrorCases[] = {
    {"MoxellError", MoxellError::timeout("connect"), "timed out: connect",
     "timeout(operation: \"connect\")"},
    {"UnsupportedSampleRate", internal::makeUnsupportedSampleRate(DeviceHardware::zentaV3, 2000),
     std::nullopt, "UnsupportedSampleRate(hardware: zentaV3, srate: 2000)"},
    {"ConfigModelMismatch", internal::makeConfigModelMismatch(DeviceModel::zenta, DeviceModel::piko),
     std::nullopt, "ConfigModelMismatch(expected: zenta, got: piko)"},
    {"NoActiveChannel", NoActiveChannel(),
     "config has no active channel: a stream without EEG data cannot be decoded",
     "NoActiveChannel()"},
    {"ChargingSettingsNotSupported", ChargingSettingsNotSupported(), std::nullopt,
     "ChargingSettingsNotSupported()"},
    {"EmptyFirmwareImage", EmptyFirmwareImage(), std::nullopt, "EmptyFirmwareImage()"},
    {"TestSignalRequiresImpedanceOff", TestSignalRequiresImpedanceOff(), std::nullopt,
     "TestSignalRequiresImpedanceOff()"},
    {"CodecError unknownModel", CodecError::unknownModel("zenta"), std::nullopt,
     "unknownModel(\"zenta\")"},
    {"CodecError unsupportedSampleRate", CodecError::unsupportedSampleRate(300), std::nullopt,
     "unsupportedSampleRate(300)"},
    {"CodecError invalidGain", CodecError::invalidGain(0, 3), std::nullopt,
     "invalidGain(channel: 0, gain: 3)"},
    {"CodecError channelCountMismatch", CodecError::channelCountMismatch("gain", 4, 3),
     std::nullopt, "channelCountMismatch(field: \"gain\", expected: 4, actual: 3)"},
    {"JSON syntax error", JsonDecodingError::syntaxError("unexpected end of input"), std::nullopt,
     "syntaxError(debugDescription: \"unexpected end of input\")"},
    {"JSON missing key", JsonDecodingError::keyNotFound("bias", {}, "No value for key bias"),
     std::nullopt, "keyNotFound(key: \"bias\", codingPath: [], debugDescription: \"No value for key bias\")"},
    {"JSON null value", JsonDecodingError::valueNotFound("Int", {"srate"}, "null"), std::nullopt,
     "valueNotFound(type: \"Int\", codingPath: [\"srate\"], debugDescription: \"null\")"},
    {"JSON wrong type",
     JsonDecodingError::typeMismatch("Bool", {"impedanceMode"}, "found a number"), std::nullopt,
     "typeMismatch(type: \"Bool\", codingPath: [\"impedanceMode\"], debugDescription: \"found a "
     "number\")"},
    {"JSON corrupted data",
     JsonDecodingError::dataCorrupted({"impedanceMode"}, "unknown impedanceMode \"HZ_9\""),
     std::nullopt,
     "dataCorrupted(codingPath: [\"impedanceMode\"], debugDescription: \"unknown impedanceMode "
     "\\\"HZ_9\\\"\")"},
    {"JSON encoding", JsonEncodingError::invalidValue("\xff", {"channels", "Index 0"}, "bad UTF-8"),
     std::nullopt,
     "invalidValue(value: \"\xef\xbf\xbd\", codingPath: [\"channels\", \"Index 0\"], "
     "debugDescription: \"bad UTF-8\")"},
    {"cancellation", async::CancellationError(), std::nullopt, "CancellationError()"},
};

TEST(ErrorTest, MessageDescriptionAndWhat) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.description(), c.description);
    // The timeout row has a message, so what() must be "timed out: connect"; the
    // EmptyFirmwareImage row has none, so what() must be "EmptyFirmwareImage()".
    EXPECT_EQ(std::string(c.error.what()), c.message.value_or(c.description));
  }
}

TEST(ErrorTest, HoldsAndExposesItsValue) {
  const Error e = MoxellError::gattError(133, "connect");
  EXPECT_TRUE(e.is<MoxellError>());
  EXPECT_FALSE(e.is<CodecError>());
  EXPECT_FALSE(e.isCancellation());
  // A typed lookup gives a pointer that is null when the held value has another type, so it is
  // asserted before being dereferenced.
  ASSERT_NE(e.as<MoxellError>(), nullptr);
  EXPECT_EQ(*e.as<MoxellError>(), MoxellError::gattError(133, "connect"));
  EXPECT_EQ(e.as<NoActiveChannel>(), nullptr);

  const Error rate = internal::makeUnsupportedSampleRate(DeviceHardware::vario, 4000);
  ASSERT_NE(rate.as<UnsupportedSampleRate>(), nullptr);
  EXPECT_EQ(rate.as<UnsupportedSampleRate>()->hardware(), DeviceHardware::vario);
  EXPECT_EQ(rate.as<UnsupportedSampleRate>()->srate(), 4000);
  EXPECT_TRUE(Error(async::CancellationError()).isCancellation());
}

TEST(ErrorTest, ThrownAndCaughtAsAnException) {
  try {
    throw Error(MoxellError::disconnected("link lost"));
  } catch (const std::exception& e) {
    // Catching by std::exception shows that generic handlers can receive the wrapper, and that
    // what() still yields the message through the base class rather than the description form
    // disconnected(reason: ...).
    EXPECT_STREQ(e.what(), "disconnected: link lost");
  }
}

TEST(ErrorTest, FromCurrentExceptionWrapsWhatTheKitThrows) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*raise)();
    const char* description;
  };
  const Case cases[] = {
      {"an Error", [] { throw Error(EmptyFirmwareImage()); }, "EmptyFirmwareImage()"},
      {"a bare cancellation", [] { throw async::CancellationError(); }, "CancellationError()"},
      {"a bare MoxellError", [] { throw MoxellError::notConnected(); }, "notConnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty because the error is only produced inside the handler. If raise() returned
    // without throwing, it would stay empty and the assertion after the handler would end the
    // test.
    std::optional<Error> caught;
    try {
      c.raise();
    } catch (...) {
      // This has to run inside the handler, since there is a current exception only while one is
      // being handled.
      caught = Error::fromCurrentException();
    }
    ASSERT_TRUE(caught.has_value());
    EXPECT_EQ(caught->description(), c.description);
  }
}

// An exception of an unrelated type is not turned into an error value. The call inside the inner
// handler throws the std::runtime_error again, and it leaves the block for EXPECT_THROW to see
// with its type intact.
TEST(ErrorTest, FromCurrentExceptionRethrowsForeignExceptions) {
  EXPECT_THROW(
      {
        try {
          throw std::runtime_error("foreign");
        } catch (...) {
          (void)Error::fromCurrentException();
        }
      },
      std::runtime_error);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  const Result<int> ok = 4;
  // Failures go in through std::unexpected, which keeps them apart from a plain value such as the
  // 4 above.
  const Result<int> failed = std::unexpected(Error(MoxellError::configRejected()));
  const Result<void> done{};
  // A bare record is enough here: it is converted to the wrapper on the way in, and error() can
  // still identify it by type.
  const Result<int> fromRecord = std::unexpected(NoActiveChannel());
  ASSERT_FALSE(fromRecord.has_value());
  EXPECT_TRUE(fromRecord.error().is<NoActiveChannel>());
  EXPECT_EQ(ok.value(), 4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().description(), "configRejected");
  EXPECT_TRUE(done.has_value());
}

TEST(CodecErrorTest, Payloads) {
  // The two counts are passed as expected, then actual: 8 and 9 are chosen to differ so that
  // swapped accessors would be noticed.
  const CodecError mismatch = CodecError::channelCountMismatch("active", 8, 9);
  EXPECT_EQ(mismatch.kind(), CodecError::Kind::channelCountMismatch);
  EXPECT_EQ(mismatch.field(), "active");
  EXPECT_EQ(mismatch.expected(), 8);
  EXPECT_EQ(mismatch.actual(), 9);
  const CodecError gain = CodecError::invalidGain(2, 0);
  EXPECT_EQ(gain.channel(), 2);
  EXPECT_EQ(gain.gain(), 0);
  EXPECT_EQ(CodecError::unknownModel("zenta").modelText(), "zenta");
  EXPECT_EQ(CodecError::unsupportedSampleRate(300).srate(), 300);
}

TEST(DebugRenderingTest, EscapesControlCharactersAndQuotes) {
  struct Case {
    const char* reason;
    const char* description;
  };
  const Case cases[] = {
      {"a\"b", "disconnected(reason: \"a\\\"b\")"},
      {"back\\slash", "disconnected(reason: \"back\\\\slash\")"},
      {"tab\there\r\n", "disconnected(reason: \"tab\\there\\r\\n\")"},
      {"bell\x07", "disconnected(reason: \"bell\\u{7}\")"},
      {"\xc3\xa9t\xc3\xa9", "disconnected(reason: \"\xc3\xa9t\xc3\xa9\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(Error(MoxellError::disconnected(c.reason)).description(), c.description);
  }
}

}  // namespace
}  // namespace moxell
