// An outside program: only the installed headers and libraries, found with find_package.
#include <accounti/accounti.h>
#include <ipc2/ipc2.h>
#include <kiv/trace.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ipc2 = zam::proglibs::ipc2;
namespace accounti = zam::iface::accounti;

TEST(Consumer, EncodesThroughTheInstalledLibrary) {
  auto stream = std::make_shared<ipc2::ByteStream>(7);
  accounti::PrimitiveMarshaller<std::string>::Encode(stream, "abc", nullptr);
  ASSERT_EQ(7u, stream->Size());
  EXPECT_EQ(3, stream->Data()[0]);
  EXPECT_EQ('c', stream->Data()[6]);
}

TEST(Consumer, ReceivesReportsThroughItsOwnSink) {
  std::vector<kiv::Report> reports;
  kiv::Sink previous = kiv::SetSink([&reports](const kiv::Report& report) { reports.push_back(report); });
  kiv_sds_log("p", 1, "f", "m", kiv_sds_fatal(1, 11504, "%s", "text"));
  kiv::SetSink(previous);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("text", reports[0].message);
}
