/*
 * Pins the wire form of three enum marshallers to literal bytes and checks that input shorter than
 * a whole value is refused. Each row names its marshaller, so one table can mix the enum types,
 * and the shared helpers do the comparing.
 */
#include <accounti/EnumMarshaller.h>

#include <accounti/AccountingBehaviorMarshaller.h>
#include <accounti/DeleteResultMarshaller.h>
#include <accounti/ResultMarshaller.h>
#include <gtest/gtest.h>

#include "WireRows.h"

using namespace zam::iface::accounti;
using values_test::DecodeWith;
using values_test::RowOf;

namespace {

TEST(EnumMarshaller, WritesGoldenBytesAndDecodesThemBack) {
  // Values travel as four bytes, lowest first, which 0x01020304 shows as "04 03 02 01". Numbers
  // without an enumerator, such as 7 or -1, must pass unchanged rather than be rejected.
  values_test::ExpectWireRows({
      RowOf<ResultMarshaller>("RESULT_WRITE_ERROR", RESULT_WRITE_ERROR, "03 00 00 00"),
      RowOf<ResultMarshaller>("Result without member 7", static_cast<Result>(7), "07 00 00 00"),
      RowOf<ResultMarshaller>("Result -1 carried unchanged", static_cast<Result>(-1), "ff ff ff ff"),
      RowOf<DeleteResultMarshaller>("DELETERESULT_DELETE_ERROR", DELETERESULT_DELETE_ERROR, "01 00 00 00"),
      RowOf<DeleteResultMarshaller>("DeleteResult 0x01020304", static_cast<DeleteResult>(0x01020304),
                                    "04 03 02 01"),
      RowOf<AccountingBehaviorMarshaller>("ACCOUNTINGBEHAVIOR_INTERACTIVE", ACCOUNTINGBEHAVIOR_INTERACTIVE,
                                          "02 00 00 00"),
      RowOf<AccountingBehaviorMarshaller>("ACCOUNTINGBEHAVIOR_UNKNOWN", ACCOUNTINGBEHAVIOR_UNKNOWN, "00 00 00 00"),
  });
}

TEST(EnumMarshaller, TruncatedValueIsMalformed) {
  values_test::ExpectMalformed({
      {"Result, 3 bytes", "03 00 00", DecodeWith<ResultMarshaller>()},
      {"DeleteResult, nothing", "", DecodeWith<DeleteResultMarshaller>()},
      {"AccountingBehavior, 1 byte", "02", DecodeWith<AccountingBehaviorMarshaller>()},
  });
}

}  // namespace
