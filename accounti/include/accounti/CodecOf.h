#ifndef ACCOUNTI_CODECOF_H
#define ACCOUNTI_CODECOF_H

namespace zam::iface::accounti {

// CodecOf<T>::type is the marshaller that carries values of type T. Each marshaller's header
// names the type it carries, so that proxies and stubs take their codecs from the method
// signatures alone.
template <class T>
struct CodecOf;

template <class T>
using CodecFor = typename CodecOf<T>::type;

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_CODECOF_H
