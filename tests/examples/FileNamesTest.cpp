/*
 * Checks how headset names turn into file names: safeFileName replaces unsuitable bytes one for
 * one, and a FileNames object remembers what it gave out, so a later clash gets a number.
 */
#include "examples/demo/FileNames.h"

#include <gtest/gtest.h>

namespace moxell::demo {
namespace {

TEST(FileNamesTest, KeepsLettersDigitsDashAndUnderscoreAndReplacesEveryOtherByte) {
  EXPECT_EQ(safeFileName("MX VARIO 0001"), "MX_VARIO_0001");
  EXPECT_EQ(safeFileName("a-b_C9"), "a-b_C9");
  // "É" is two bytes of UTF-8: each is replaced.
  EXPECT_EQ(safeFileName("MX Z\xC3\x89NTA"), "MX_Z__NTA");
  // The length is given explicitly because a view made from the bare literal would end at the zero
  // byte.
  EXPECT_EQ(safeFileName(std::string_view("a\0b\n", 4)), "a_b_");
}

TEST(FileNamesTest, ANameCannotLeaveTheFolderOrHideTheFile) {
  EXPECT_EQ(safeFileName("../../etc/passwd"), "______etc_passwd");
  EXPECT_EQ(safeFileName("C:\\x"), "C__x");
  EXPECT_EQ(safeFileName(".."), "__");
  EXPECT_EQ(safeFileName(".hidden"), "_hidden");
  EXPECT_EQ(safeFileName(""), "headset");
}

TEST(FileNamesTest, ClaimKeepsNamesThatDifferOnlyInReplacedBytesApart) {
  FileNames names;
  EXPECT_EQ(names.claim("MX PIKO 1"), "MX_PIKO_1");
  EXPECT_EQ(names.claim("MX/PIKO/1"), "MX_PIKO_1_2");
  EXPECT_EQ(names.claim("MX.PIKO.1"), "MX_PIKO_1_3");
  EXPECT_EQ(names.claim("MX PIKO 2"), "MX_PIKO_2");
}

}  // namespace
}  // namespace moxell::demo
