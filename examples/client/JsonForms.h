#ifndef ACCOUNTI_EXAMPLES_JSONFORMS_H
#define ACCOUNTI_EXAMPLES_JSONFORMS_H

#include <accounti/PossibleValues.h>
#include <accounti/SettingItem.h>
#include <accountsettings/AccountingStruct.h>
#include <accountsettings/SubmitterInfo.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace accounti_client {

// A JSON value whose members keep the order they were put in, so that a document reads as
// documented.
using Json = nlohmann::ordered_json;

// The module's values in the JSON forms of `--json`, and the one way the client writes a JSON
// document. Names are the interface's own (key, value, subKeys, accountId, ...); an enumeration
// is its text form, a level a boolean.

// {"key": "...", "value": "..."}
Json JsonOf(const zam::iface::accounti::SettingItem& item);
// [item, ...], in the order given.
Json JsonOf(const std::vector<zam::iface::accounti::SettingItem>& items);
// {"subKeys": ["..."], "values": [["...", ...], ...]}
Json JsonOf(const zam::iface::accounti::PossibleValues& values);
// {"userName": "...", "hostName": "...", "application": "...", "processId": 42}
Json JsonOf(const zam::iface::accountsettings::SubmitterInfo& submitter);
// {"accountId": "...", "documentName": "...", "pages": 3, "copies": 1, "bytes": 52100}
Json JsonOf(const zam::iface::accountsettings::AccountingStruct& accounting);

// document as one line of ASCII: every character outside printable ASCII is a \u escape (the
// control bytes, DEL, and every other character as its UTF-16 code units), and each byte of a
// text that is not valid UTF-8 is replaced by U+FFFD, so that the line is valid JSON whatever
// the texts held, and safe on a terminal.
std::string JsonLine(const Json& document);

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_JSONFORMS_H
