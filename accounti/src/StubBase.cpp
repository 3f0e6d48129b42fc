#include "accounti/StubBase.h"

#include <climits>

#include "Report.h"
#include "WireForm.h"
#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

StubBase::StubBase(const StubDescriptor& descriptor, int objectId, std::shared_ptr<ipc2::ConnectionHandler> connection)
    : descriptor_(descriptor), objectId_(objectId), connection_(std::move(connection)) {}

StubBase::~StubBase() = default;

int StubBase::GetObjectId() { return objectId_; }

bool StubBase::IsValid() { return true; }

void StubBase::IncreaseReferenceCount() {
  int current = referenceCount_.load();
  while (current < INT_MAX && !referenceCount_.compare_exchange_weak(current, current + 1)) {
  }
}

int StubBase::DecreaseReferenceCount(int count) {
  // The count comes from the peer: compute wide and clamp, so that no value can overflow.
  int current = referenceCount_.load();
  int left = 0;
  do {
    long long wide = static_cast<long long>(current) - count;
    if (wide > INT_MAX) wide = INT_MAX;
    if (wide < INT_MIN) wide = INT_MIN;
    left = static_cast<int>(wide);
  } while (!referenceCount_.compare_exchange_weak(current, left));
  if (left < 0) {
    ACCOUNTI_REPORT_FATAL(descriptor_.path, descriptor_.decreaseFunction, "Negative reference count");
  }
  return left;
}

void StubBase::ReleaseReferences(int count) {
  connection_->DecreaseStubReferenceCount(SharedSelf(), count, descriptor_.typeName);
}

std::shared_ptr<ipc2::ByteStream> StubBase::Receive(std::shared_ptr<ipc2::ByteStream> request,
                                                    std::shared_ptr<ipc2::ConnectionHandler> connection) {
  std::shared_ptr<ipc2::ByteStream> reply;
  // Read in place, as the marshallers do, without their copies of the two shared pointers: the
  // connection's count is shared by every thread that serves it.
  internal::DecodeValue<internal::PrimitiveForm<unsigned char>, unsigned char>(*request);  // module id: unused
  int methodId = internal::DecodeValue<internal::PrimitiveForm<int>, int>(*request);
  if (methodId == descriptor_.releaseId) {
    int count = internal::DecodeValue<internal::PrimitiveForm<int>, int>(*request);
    ReleaseReferences(count);
    reply = connection->Allocate(0);
    connection->Free(std::move(request));
  } else if (methodId == descriptor_.addReferenceId) {
    // References are counted on each end and settled by the release count; a peer that asks
    // for one is confused or hostile, and must not be able to stop the server.
    ACCOUNTI_REPORT_FATAL(descriptor_.path, descriptor_.receiveFunction, "ADD_REF should not occur!");
  } else if (!Serve(methodId, request, connection, reply)) {
    ACCOUNTI_REPORT_FATAL(descriptor_.path, descriptor_.receiveFunction, "Unsupported method");
  }
  return reply;
}

}  // namespace zam::iface::accounti
