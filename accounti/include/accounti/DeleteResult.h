#ifndef ACCOUNTI_DELETERESULT_H
#define ACCOUNTI_DELETERESULT_H

namespace zam::iface::accounti {

// Travels as a 32-bit signed integer; a variable may hold, and the wire carries unchanged, any
// value, also one without a member.
enum DeleteResult : int {
  DELETERESULT_NO_ERROR = 0,
  DELETERESULT_DELETE_ERROR = 1,
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_DELETERESULT_H
