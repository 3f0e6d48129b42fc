#include "accounti/RecordMarshaller.h"

#include "accounti/PossibleValuesMarshaller.h"
#include "accounti/SettingItemMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

// TODO(perf): the getters return copies, so sizing and encoding copy every field once each.
template <class Record, class... Fields>
int RecordMarshaller<Record, Fields...>::SizeOf(const Record& record) {
  return (0 + ... + Fields::FieldCodec::SizeOf((record.*Fields::kGet)()));
}

// The comma folds run left to right: fields travel in the order they are listed.
template <class Record, class... Fields>
void RecordMarshaller<Record, Fields...>::Encode(std::shared_ptr<ipc2::ByteStream> stream, const Record& record,
                                                 std::shared_ptr<ipc2::ConnectionHandler> handler) {
  (Fields::FieldCodec::Encode(stream, (record.*Fields::kGet)(), handler), ...);
}

template <class Record, class... Fields>
Record RecordMarshaller<Record, Fields...>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                   std::shared_ptr<ipc2::ConnectionHandler> handler) {
  Record record;
  ((record.*Fields::kSet)(Fields::FieldCodec::Decode(stream, handler)), ...);
  return record;
}

// The base classes of the record marshallers, instantiated here once for every user.
template class RecordMarshaller<SettingItem,
                                RecordField<PrimitiveMarshaller<std::string>, &SettingItem::getKey, &SettingItem::setKey>,
                                RecordField<PrimitiveMarshaller<std::string>, &SettingItem::getValue, &SettingItem::setValue>>;
template class RecordMarshaller<
    PossibleValues, RecordField<SettingKeysMarshaller, &PossibleValues::getSubKeys, &PossibleValues::setSubKeys>,
    RecordField<SettingValuesListMarshaller, &PossibleValues::getValues, &PossibleValues::setValues>>;

}  // namespace zam::iface::accounti
