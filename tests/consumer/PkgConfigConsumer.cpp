// Built with the flags of accounti.pc alone: the umbrella headers compile and the libraries link.
#include <accounti/accounti.h>
#include <ipc2/ipc2.h>
#include <kiv/trace.h>

#include <memory>

int main() {
  auto stream = std::make_shared<zam::proglibs::ipc2::ByteStream>(4);
  zam::iface::accounti::PrimitiveMarshaller<int>::Encode(stream, 7, nullptr);
  return stream->Size() == 4 && stream->Data()[0] == 7 ? 0 : 1;
}
