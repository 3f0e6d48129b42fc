/*
 * Copies the module's values into ordered JSON trees, building the larger forms from the smaller
 * ones, and leaves turning a tree into text to JsonLine. No state is kept between calls, so the
 * functions can be used in any order.
 */
#include "JsonForms.h"

namespace accounti_client {

namespace {

Json TextList(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty input print as []; a default-constructed Json
  // would print as null.
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

}  // namespace

Json JsonOf(const zam::iface::accounti::SettingItem& item) {
  return Json{{"key", item.getKey()}, {"value", item.getValue()}};
}

Json JsonOf(const std::vector<zam::iface::accounti::SettingItem>& items) {
  Json list = Json::array();
  for (const zam::iface::accounti::SettingItem& item : items) list.push_back(JsonOf(item));
  return list;
}

Json JsonOf(const zam::iface::accounti::PossibleValues& values) {
  Json lists = Json::array();
  for (const zam::iface::accounti::SettingValues& list : values.getValues()) lists.push_back(TextList(list));
  return Json{{"subKeys", TextList(values.getSubKeys())}, {"values", lists}};
}

Json JsonOf(const zam::iface::accountsettings::SubmitterInfo& submitter) {
  return Json{{"userName", submitter.userName},
              {"hostName", submitter.hostName},
              {"application", submitter.application},
              {"processId", submitter.processId}};
}

Json JsonOf(const zam::iface::accountsettings::AccountingStruct& accounting) {
  return Json{{"accountId", accounting.accountId},
              {"documentName", accounting.documentName},
              {"pages", accounting.pages},
              {"copies", accounting.copies},
              {"bytes", accounting.bytes}};
}

std::string JsonLine(const Json& document) {
  // An indent of -1 keeps the dump on one line. The replace handler is needed because the
  // library's default handler throws on invalid UTF-8.
  return document.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace accounti_client
