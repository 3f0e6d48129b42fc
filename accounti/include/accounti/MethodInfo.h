#ifndef ACCOUNTI_METHODINFO_H
#define ACCOUNTI_METHODINFO_H

namespace zam::iface::accounti {

// One method as the wire knows it: its module-wide id and its name.
struct MethodInfo {
  int id;
  const char* name;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_METHODINFO_H
