#ifndef IPC2_MALFORMEDMESSAGE_H
#define IPC2_MALFORMEDMESSAGE_H

#include <stdexcept>
#include <string>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

// Thrown when a message ends before what its reader expects (a truncated value, a length or a
// count larger than what is left). Nothing outside the message has been read when it is thrown.
class IPC2_API MalformedMessage : public std::runtime_error {
 public:
  explicit MalformedMessage(const std::string& what);
  ~MalformedMessage() override;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_MALFORMEDMESSAGE_H
