#ifndef ACCOUNTI_RESULT_H
#define ACCOUNTI_RESULT_H

namespace zam::iface::accounti {

// Travels as a 32-bit signed integer; a variable may hold, and the wire carries unchanged, any
// value, also one without a member.
enum Result : int {
  RESULT_NO_ERROR = 0,
  RESULT_SYNTAX_ERROR = 1,
  RESULT_READ_ERROR = 2,
  RESULT_WRITE_ERROR = 3,
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_RESULT_H
