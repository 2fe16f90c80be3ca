/*
 * Checks UTF-8 repair and fault detection together: a table of byte strings runs through both
 * functions, and a separate case pins down the position and length of the reported fault.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace pairlink {
namespace {

struct Sample {
  std::string bytes;
  std::string replaced;
};

class Utf8Replace : public testing::TestWithParam<Sample> {};

TEST_P(Utf8Replace, ReplacesEachMaximalBadSubpart) {
  EXPECT_EQ(replaceInvalidUtf8(GetParam().bytes), GetParam().replaced);
  // A fault must be reported exactly when the replacement changes the text, so the two functions
  // cannot disagree about what is valid.
  EXPECT_EQ(findUtf8Fault(GetParam().bytes).has_value(), GetParam().bytes != GetParam().replaced);
}

const std::string kFffd = "\xEF\xBF\xBD";

// A truncated but well-begun sequence such as E2 82 yields one replacement, while ED A0 80 yields
// three because A0 cannot follow ED. The literal after \xFF is split since the hex escape would
// otherwise swallow the b.
INSTANTIATE_TEST_SUITE_P(Samples, Utf8Replace,
                         testing::Values(Sample{"", ""}, Sample{"plain ascii", "plain ascii"},
                                         Sample{"caf\xC3\xA9", "caf\xC3\xA9"},
                                         Sample{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                         Sample{"a\xFF"
                                                "b",
                                                "a" + kFffd + "b"},
                                         Sample{"\xC3", kFffd}, Sample{"\xE2\x82", kFffd},
                                         Sample{"\xED\xA0\x80",
                                                kFffd + kFffd + kFffd},      // a UTF-16 surrogate
                                         Sample{"\xC0\xAF", kFffd + kFffd},  // overlong
                                         Sample{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}),
                         [](const testing::TestParamInfo<Sample>& info) {
                           // Named by the bytes themselves, letters and digits as they are and
                           // every other byte as _HH, so a name is stable and tells the case.
                           if (info.param.bytes.empty()) return std::string("Empty");
                           std::string name;
                           // Unsigned, because passing a negative char to isalnum is undefined.
                           for (const unsigned char byte : info.param.bytes) {
                             if (std::isalnum(byte) != 0) {
                               name += static_cast<char>(byte);
                             } else {
                               // Room for the underscore, two hex digits and the terminator: C3
                               // becomes _C3.
                               char hex[4];
                               std::snprintf(hex, sizeof hex, "_%02X", byte);
                               name += hex;
                             }
                           }
                           return name;
                         });

TEST(Utf8, FaultReportsWhereAndHowLong) {
  const auto fault = findUtf8Fault("ok\xE2\x82x");
  // Stops here on an empty result, before it is dereferenced.
  ASSERT_TRUE(fault.has_value());
  // "ok" fills offsets 0 and 1; E2 82 is then cut short by x, which is not part of the fault.
  EXPECT_EQ(fault->offset, 2u);
  EXPECT_EQ(fault->length, 2u);
}

}  // namespace
}  // namespace pairlink
