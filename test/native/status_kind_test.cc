/*
 * Checks how Node-API status numbers map to a StatusKind and on to its name. The numbers 0 to 22
 * keep their value as the kind's own, while the later ones tried all become Unknown, which has the
 * value 1024.
 */
#include "addon/status_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace pairlink {
namespace {

TEST(StatusKind, EveryNodeApiStatusHasItsName) {
  // The position in this list is the status number, so the order matters: entry 9 is
  // `GenericFailure`. The loop's bound has to match the list's length.
  const char* names[] = {"Ok",
                         "InvalidArg",
                         "ObjectExpected",
                         "StringExpected",
                         "NameExpected",
                         "FunctionExpected",
                         "NumberExpected",
                         "BooleanExpected",
                         "ArrayExpected",
                         "GenericFailure",
                         "PendingException",
                         "Cancelled",
                         "EscapeCalledTwice",
                         "HandleScopeMismatch",
                         "CallbackScopeMismatch",
                         "QueueFull",
                         "Closing",
                         "BigintExpected",
                         "DateExpected",
                         "ArrayBufferExpected",
                         "DetachableArraybufferExpected",
                         "WouldDeadlock",
                         "NoExternalBuffersAllowed"};
  for (int status = 0; status < 23; ++status) {
    const StatusKind kind = kindOfStatus(static_cast<napi_status>(status));
    EXPECT_EQ(static_cast<int>(kind), status);
    EXPECT_EQ(statusKindName(kind), names[status]) << "status " << status;
  }
}

TEST(StatusKind, LaterStatusesAreUnknown) {
  // 23 is the first number past the list, and 1023 and 1024 lie around the value of Unknown
  // itself.
  for (int status : {23, 24, 100, 1023, 1024, 5000}) {
    const StatusKind kind = kindOfStatus(static_cast<napi_status>(status));
    EXPECT_EQ(kind, StatusKind::Unknown) << "status " << status;
    EXPECT_EQ(static_cast<int>(kind), 1024);
    EXPECT_EQ(statusKindName(kind), "Unknown");
  }
  // Ties two of the numbers to the constants of the Node-API header, independently of the list
  // above.
  EXPECT_EQ(kindOfStatus(napi_ok), StatusKind::Ok);
  EXPECT_EQ(kindOfStatus(napi_generic_failure), StatusKind::GenericFailure);
}

}  // namespace
}  // namespace pairlink
