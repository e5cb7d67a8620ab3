/*
 * Checks how mapBleError turns a failure of a Bluetooth operation into a MoxellError, depending on
 * the error's type, then its domain, then its code.
 */
#include "ble/MapBleError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace moxell {
namespace {

using bluetooth::PlatformError;

TEST(MapBleErrorTest, KitErrorPassesUnchangedWithoutTheOperationName) {
  // The timeout keeps the name "connect" although the operation passed is "read", so an error
  // mapped once can be mapped again further out without losing its origin.
  EXPECT_EQ(mapBleError(MoxellError::timeout("connect"), "read"), MoxellError::timeout("connect"));
}

TEST(MapBleErrorTest, StackDomainCodesMapByMeaning) {
  struct Case {
    std::int64_t code;
    MoxellError expected;
  };
  // Codes 7, 10 and 11 keep the stack's message, and 6 takes the operation's name. Codes 5 and 0
  // have no special meaning here and fall back to gattError, zero included.
  const Case cases[] = {
      {3, MoxellError::notConnected()},
      {6, MoxellError::timeout("write")},
      {7, MoxellError::disconnected("link supervision timeout")},
      {10, MoxellError::disconnected("link supervision timeout")},
      {11, MoxellError::disconnected("link supervision timeout")},
      {5, MoxellError::gattError(5, "write")},
      {0, MoxellError::gattError(0, "write")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(mapBleError(PlatformError::stack(c.code, "link supervision timeout"), "write"), c.expected);
  }
}

TEST(MapBleErrorTest, OtherDomainsAreGattErrorsWithTheirCode) {
  EXPECT_EQ(mapBleError(PlatformError::att(14, "unlikely error"), "setNotify"),
            MoxellError::gattError(14, "setNotify"));
  // A stack code read in another domain means nothing of the stack's.
  EXPECT_EQ(mapBleError(PlatformError::att(3, "write not permitted"), "read"), MoxellError::gattError(3, "read"));
  // Code 7 means a disconnection in the stack's domain, but in an unknown one it is just a number.
  EXPECT_EQ(mapBleError(PlatformError("org.example.other", 7, "gone"), "connect"),
            MoxellError::gattError(7, "connect"));
}

}  // namespace
}  // namespace moxell
