#include "accounti/RecordMarshaller.h"

#include "PossibleValuesImpl.h"
#include "SettingItemImpl.h"
#include "WireForm.h"
#include "accounti/PossibleValuesMarshaller.h"
#include "accounti/SettingItemMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

// The fields are read and filled in the Impl itself (LentField), which is what the getters
// would copy and the setters store. The connection is used by no field form.
template <class Record, class... Fields>
int RecordMarshaller<Record, Fields...>::SizeOf(const Record& record) {
  return internal::SizeOfValue<internal::RecordForm<Record, Fields...>>(record);
}

template <class Record, class... Fields>
void RecordMarshaller<Record, Fields...>::Encode(std::shared_ptr<ipc2::ByteStream> stream, const Record& record,
                                                 std::shared_ptr<ipc2::ConnectionHandler>) {
  internal::EncodeValue<internal::RecordForm<Record, Fields...>>(*stream, record);
}

template <class Record, class... Fields>
Record RecordMarshaller<Record, Fields...>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                   std::shared_ptr<ipc2::ConnectionHandler>) {
  return internal::DecodeValue<internal::RecordForm<Record, Fields...>, Record>(*stream);
}

// The base classes of the record marshallers, instantiated here once for every user.
template class RecordMarshaller<SettingItem,
                                RecordField<PrimitiveMarshaller<std::string>, &SettingItem::getKey, &SettingItem::setKey>,
                                RecordField<PrimitiveMarshaller<std::string>, &SettingItem::getValue, &SettingItem::setValue>>;
template class RecordMarshaller<
    PossibleValues, RecordField<SettingKeysMarshaller, &PossibleValues::getSubKeys, &PossibleValues::setSubKeys>,
    RecordField<SettingValuesListMarshaller, &PossibleValues::getValues, &PossibleValues::setValues>>;

}  // namespace zam::iface::accounti
