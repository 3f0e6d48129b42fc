// The shared dispatch of every stub method: the order in which decoded arguments go, and what
// an implementation that returns an empty reference leads to.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "ReportCapture.h"
#include "StubDispatch.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ServerSessionMarshaller.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using testing_support::ReportCapture;

namespace {

std::vector<std::string> destroyed;

// A decoded value that notes its destruction; its codec reads one byte, its name.
struct Noted {
  std::string name;
  ~Noted() {
    if (!name.empty()) destroyed.push_back(name);
  }
};

struct NotedMarshaller {
  static Noted Decode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<ipc2::ConnectionHandler>) {
    return Noted{std::string(1, static_cast<char>(*stream->Read(1)))};
  }
};

struct ITwoArguments {
  virtual ~ITwoArguments() = default;
  virtual void take(const Noted& first, const Noted& second) = 0;
  virtual std::shared_ptr<IServerSession> session() = 0;
};

struct TwoArguments : ITwoArguments {
  void take(const Noted&, const Noted&) override { destroyed.push_back("called"); }
  std::shared_ptr<IServerSession> session() override { return nullptr; }
};

const StubDescriptor kDescriptor{"TwoArguments", "TwoArgumentsStub::Receive", "TwoArgumentsStub::Decrease",
                                 "src\\TwoArgumentsStub.cpp", 1, 2};

std::shared_ptr<ipc2::ByteStream> Request(const std::string& bytes) {
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(bytes.size()));
  stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

}  // namespace

namespace zam::iface::accounti {
template <>
struct CodecOf<Noted> {
  using type = NotedMarshaller;
};
}  // namespace zam::iface::accounti

namespace {

TEST(StubDispatch, DecodedArgumentsGoLastFirstAfterTheCall) {
  destroyed.clear();
  auto connection = std::make_shared<ipc2::ConnectionHandler>();
  auto implementation = std::make_shared<TwoArguments>();
  std::shared_ptr<ipc2::ByteStream> reply = Dispatch<&ITwoArguments::take>(
      kDescriptor, MethodInfo{3, "take"}, std::shared_ptr<ITwoArguments>(implementation), Request("ab"), connection);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0u, reply->Capacity());
  EXPECT_THAT(destroyed, ::testing::ElementsAre("called", "b", "a"));
}

TEST(StubDispatch, AnEmptyReferenceIsReportedHereAndRefused) {
  ReportCapture reports;
  auto connection = std::make_shared<ipc2::ConnectionHandler>();
  std::shared_ptr<ITwoArguments> implementation = std::make_shared<TwoArguments>();
  EXPECT_EQ(nullptr, Dispatch<&ITwoArguments::session>(kDescriptor, MethodInfo{4, "session"}, implementation,
                                                       Request(""), connection));
  ASSERT_EQ(1u, reports.Fatals().size());
  EXPECT_EQ("'TwoArguments.session' returned an empty reference; the caller gets an empty reference",
            reports.Fatals()[0].message);
  EXPECT_EQ("TwoArgumentsStub::Receive", reports.Fatals()[0].function);
  EXPECT_EQ("src\\TwoArgumentsStub.cpp", reports.Fatals()[0].path);
}

}  // namespace
