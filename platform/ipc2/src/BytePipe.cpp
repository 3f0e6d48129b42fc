/*
 * Joins the failed action and the strerror text of errno into one message.
 */
#include "BytePipe.h"

#include <cstring>

namespace zam::proglibs::ipc2 {

std::string BytePipe::Failure(const char* doing, int error) const {
  return std::string(doing) + " the socket failed: " + std::strerror(error);
}

}  // namespace zam::proglibs::ipc2
