/*
 * Checks how an NNG error number becomes a MessagingError, and how that becomes message text, a
 * symbolic name and the same number again. fromCode sorts the number into a kind: 1 to 31 and 1000
 * have their own, the bit 0x10000000 marks a system error, 0x20000000 a transport error, and the
 * other numbers tried are unknown. The functions text, nngName and codeOf then work from the error
 * alone. Tables cover the ranges, and single tests cover the edges between them.
 */
#include "core/messaging_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace pairlink {
namespace {

struct CodeText {
  std::uint32_t code;
  const char* text;
};

// Each case is named by its code in hex (`Code0x1000006f`), so the names
// stay the same from build to build, unlike GoogleTest's default of the raw
// bytes of the parameter.
template <typename Case>
std::string codeTestName(const testing::TestParamInfo<Case>& info) {
  // The longest name is `Code0x` with eight hex digits and the ending null, 15 bytes, so nothing
  // is cut off.
  char name[24];
  std::snprintf(name, sizeof name, "Code0x%x", static_cast<unsigned>(info.param.code));
  return name;
}

class MessagingErrorText : public testing::TestWithParam<CodeText> {};

// A flag bit is taken off before the number is shown: 0x20000005 reads `Transport error #5`. For a
// system error the rest is an errno, so 0x1000006f is 111, which is `Connection refused` on Linux.
TEST_P(MessagingErrorText, ClassifiesCodeIntoItsText) {
  EXPECT_EQ(text(fromCode(GetParam().code)), GetParam().text);
}

// Every numbered NNG code, then the ones outside the numbered range.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, MessagingErrorText,
    testing::Values(
        CodeText{1, "Interrupted"}, CodeText{2, "Out of memory"}, CodeText{3, "Invalid argument"},
        CodeText{4, "Resource busy"}, CodeText{5, "Timed out"}, CodeText{6, "Connection refused"},
        CodeText{7, "Object closed"}, CodeText{8, "Try again"}, CodeText{9, "Not supported"},
        CodeText{10, "Address in use"}, CodeText{11, "Incorrect state"},
        CodeText{12, "Entry not found"}, CodeText{13, "Protocol error"},
        CodeText{14, "Destination unreachable"}, CodeText{15, "Address invalid"},
        CodeText{16, "Permission denied"}, CodeText{17, "Message too large"},
        CodeText{18, "Connection aborted"}, CodeText{19, "Connection reset"},
        CodeText{20, "Operation canceled"}, CodeText{21, "Out of files"},
        CodeText{22, "Out of space"}, CodeText{23, "Resource already exists"},
        CodeText{24, "Read only resource"}, CodeText{25, "Write only resource"},
        CodeText{26, "Cryptographic error"}, CodeText{27, "Peer could not be authenticated"},
        CodeText{28, "Option requires argument"}, CodeText{29, "Ambiguous option"},
        CodeText{30, "Incorrect type"}, CodeText{31, "Connection shutdown"},
        CodeText{1000, "Internal error detected"}, CodeText{32, "Unknown error code #32"},
        CodeText{999, "Unknown error code #999"}, CodeText{1001, "Unknown error code #1001"},
        CodeText{0x20000005, "Transport error #5"}, CodeText{0x20000000, "Transport error #0"},
        CodeText{0x10000000 | 111, "Connection refused (os error 111)"},
        CodeText{0x10000000 | 2, "No such file or directory (os error 2)"}),
    codeTestName<CodeText>);

// Compares the enumerators themselves, since an enum and a text table shifted by the same step
// would still give the right texts.
TEST(MessagingError, KindsFollowNngCodesNotTheAlphabet) {
  EXPECT_EQ(fromCode(18).kind, MessagingErrorKind::ConnectionAborted);
  EXPECT_EQ(fromCode(19).kind, MessagingErrorKind::ConnectionReset);
  EXPECT_EQ(fromCode(1000).kind, MessagingErrorKind::Internal);
}

TEST(MessagingError, SystemBitWinsOverTransportBit) {
  const std::uint32_t code = 0x10000000 | 0x20000000 | 5;
  const MessagingError error = fromCode(code);
  ASSERT_EQ(error.kind, MessagingErrorKind::SystemErr);
  // The code is 0x30000005. Only the system bit is removed, so the transport bit stays in the
  // number and is shown as part of it, 536870917 in decimal.
  EXPECT_EQ(error.number, 0x20000005u);
  const std::string shown = text(error);
  const std::string suffix = " (os error " + std::to_string(0x20000005) + ")";
  // Has to stop the test here: with a shorter text the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(shown.size(), suffix.size());
  EXPECT_EQ(shown.substr(shown.size() - suffix.size()), suffix);
  // No errno has this number, so the C library's wording for unknown errors comes first. Only a
  // part of it is compared, as the rest is the library's own.
  EXPECT_NE(shown.find("Unknown error"), std::string::npos);
}

TEST(MessagingError, SystemNumberIsShownSigned) {
  // Without the system bit this leaves 0x0FFFFFFF, or 268435455, which is still positive as an
  // int. The negative case below is built by hand, because fromCode clears a bit that 0xFFFFFFFF
  // has set.
  const MessagingError error = fromCode(0x10000000 | 0x0FFFFFFF);
  EXPECT_EQ(error.kind, MessagingErrorKind::SystemErr);
  EXPECT_NE(text(error).find("(os error 268435455)"), std::string::npos);
  // A number with the top bit set is shown as the negative int it is.
  EXPECT_NE(text({MessagingErrorKind::SystemErr, 0xFFFFFFFFu}).find("(os error -1)"),
            std::string::npos);
}

// An error can also be made from its kind alone, without a code from NNG, and its text must not
// depend on the number left out.
TEST(MessagingError, DirectAddressInvalidHasItsText) {
  EXPECT_EQ(text({MessagingErrorKind::AddressInvalid}), "Address invalid");
}

struct CodeName {
  std::uint32_t code;
  const char* name;
};

class MessagingErrorName : public testing::TestWithParam<CodeName> {};

// The name JavaScript sees as `nngCode`, and the number as `errno`: the code
// NNG gave, whatever range it is in.
TEST_P(MessagingErrorName, NamesTheCodeAndGivesItBack) {
  const MessagingError error = fromCode(GetParam().code);
  EXPECT_EQ(nngName(error), GetParam().name);
  // The way back has to restore the flag bit, 111 becoming 0x1000006f again. Unknown codes share
  // one name, so 32 and 999 can be told apart only by the number the error carries.
  EXPECT_EQ(codeOf(error), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MessagingErrorName,
    testing::Values(CodeName{1, "NNG_EINTR"}, CodeName{5, "NNG_ETIMEDOUT"},
                    CodeName{6, "NNG_ECONNREFUSED"}, CodeName{7, "NNG_ECLOSED"},
                    CodeName{10, "NNG_EADDRINUSE"}, CodeName{15, "NNG_EADDRINVAL"},
                    CodeName{20, "NNG_ECANCELED"}, CodeName{26, "NNG_ECRYPTO"},
                    CodeName{27, "NNG_EPEERAUTH"}, CodeName{31, "NNG_ECONNSHUT"},
                    CodeName{1000, "NNG_EINTERNAL"}, CodeName{0x10000000 | 111, "NNG_ESYSERR"},
                    CodeName{0x10000000 | 0x20000000 | 5, "NNG_ESYSERR"},
                    CodeName{0x20000005, "NNG_ETRANERR"}, CodeName{32, "NNG_EUNKNOWN"},
                    CodeName{999, "NNG_EUNKNOWN"}),
    codeTestName<CodeName>);

TEST(MessagingError, EveryNumberedCodeHasItsOwnName) {
  // The views are used after the temporary errors they were asked from are gone, so nngName must
  // return text that outlives its argument.
  std::set<std::string_view> names;
  for (std::uint32_t code = 1; code <= 31; ++code) {
    const std::string_view name = nngName(fromCode(code));
    EXPECT_EQ(name.substr(0, 5), "NNG_E") << code;
    names.insert(name);
    EXPECT_EQ(codeOf(fromCode(code)), code);
  }
  // A set drops duplicates, so 31 entries mean that no two codes share a name.
  EXPECT_EQ(names.size(), 31u);
}

TEST(MessagingError, DirectAddressInvalidHasItsNumber) {
  // With no number given, 15 can come only from the kind.
  EXPECT_EQ(codeOf({MessagingErrorKind::AddressInvalid}), 15u);
  EXPECT_EQ(nngName({MessagingErrorKind::AddressInvalid}), "NNG_EADDRINVAL");
}

}  // namespace
}  // namespace pairlink
