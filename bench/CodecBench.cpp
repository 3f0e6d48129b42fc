// The module's marshallers beside protobuf and beside the memcpy floor, on four data sets: 100
// setting items, a PossibleValues of 100 values, a SubmitterInfo and an AccountingStruct.
//
// Three kinds of codec for each data set and direction:
// - ours: the module's marshaller. Encode is SizeOf, a new ByteStream of that size and Encode;
//   decode is Decode from a stream filled beforehand, one stream per operation, since a stream is
//   read only once.
// - protobuf: the same structure in codec_bench.proto. Encode is SerializeToString into a new
//   string (sized once, as ours is); decode is ParseFromString into a new message.
// - floor: our wire bytes, written with memcpy from plain structs into one reused buffer after a
//   size pass, and read back with memcpy into new plain structs of std::strings, every length
//   checked against what is left. No codec that sizes its messages first and checks what it
//   reads can do less; it uses nothing of the module, so that it does not move when the module's
//   codecs change.
// The decoders of every kind read from as many separate inputs as a block has operations, so
// that none of them reads its input hot from the cache when the others cannot.
//
// Speed drifts on a shared machine, so each benchmark times blocks of the three kinds in turn,
// the first kind of a round rotating, and compares only blocks of one round. Each iteration is
// one round, and there are always kRounds of them. Counters: ours_ns, protobuf_ns and floor_ns,
// the medians over the rounds of a block's mean nanoseconds per operation; <direction>_over_floor
// and <direction>_over_protobuf, the medians of the per-round ratios of ours to each (above 1:
// ours is slower); and the bytes of one encoded value on our wire and in protobuf's form.
// Before any timing, each decoder must give back what was encoded, and the floor must write our
// wire's very bytes; otherwise the benchmark stops with an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <accounti/PossibleValuesMarshaller.h>
#include <accounti/SettingItemsMarshaller.h>
#include <accountsettings/AccountingStructMarshaller.h>
#include <accountsettings/SubmitterInfoMarshaller.h>
#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "codec_bench.pb.h"

namespace accounti = zam::iface::accounti;
namespace accountsettings = zam::iface::accountsettings;
namespace ipc2 = zam::proglibs::ipc2;

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the floor copies integers in the host's order");

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 31;

// The floor's writer: integers as their bytes, texts as a 4-byte length and their bytes.
class FloorWriter {
 public:
  explicit FloorWriter(unsigned char* at) : at_(at) {}

  template <class T>
  void Fixed(T value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void Count(std::size_t count) { Fixed(static_cast<std::int32_t>(count)); }
  void Text(const std::string& text) {
    Count(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

  static std::size_t SizeOf(const std::string& text) { return 4 + text.size(); }

 private:
  unsigned char* at_;
};

// The floor's reader: false, and nothing read past the end, when the bytes end first.
class FloorReader {
 public:
  FloorReader(const unsigned char* data, std::size_t size) : at_(data), end_(data + size) {}

  template <class T>
  bool Fixed(T& value) {
    if (Left() < sizeof value) return false;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  // A count of elements of at least minBytes each; no larger than the rest could hold.
  bool Count(std::size_t& count, std::size_t minBytes) {
    std::int32_t n = 0;
    if (!Fixed(n)) return false;
    count = n < 0 ? 0 : static_cast<std::size_t>(n);
    return count <= Left() / minBytes;
  }
  bool Text(std::string& text) {
    std::size_t length = 0;
    if (!Count(length, 1)) return false;
    text.assign(reinterpret_cast<const char*>(at_), length);
    at_ += length;
    return true;
  }
  bool AtEnd() const { return at_ == end_; }

 private:
  std::size_t Left() const { return static_cast<std::size_t>(end_ - at_); }

  const unsigned char* at_;
  const unsigned char* end_;
};

// A list of texts on the floor, in the module's form of SettingKeys and SettingValues.
std::size_t TextsSizeOf(const std::vector<std::string>& texts) {
  std::size_t size = 4;
  for (const std::string& text : texts) size += FloorWriter::SizeOf(text);
  return size;
}
void WriteTexts(FloorWriter& out, const std::vector<std::string>& texts) {
  out.Count(texts.size());
  for (const std::string& text : texts) out.Text(text);
}
bool ReadTexts(FloorReader& in, std::vector<std::string>& texts) {
  std::size_t count = 0;
  if (!in.Count(count, 4)) return false;
  texts.resize(count);
  for (std::string& text : texts) {
    if (!in.Text(text)) return false;
  }
  return true;
}

// A data set: its value in the module's types, the same value for protobuf and for the floor,
// and the floor's codec. Each provides:
//   Value, Codec (our marshaller), Proto, Plain, kBlockOps (the operations of a timed block,
//   enough that even the floor's block lasts tens of microseconds);
//   Make(), ToProto(value), FromProto(proto), ToPlain(value), FromPlain(plain),
//   FloorSizeOf(plain), FloorWrite(writer, plain), FloorRead(reader, plain).

struct PlainItem {
  std::string key;
  std::string value;
};

// 100 setting items such as "printer.setting.42" = "value 42".
struct Items100 {
  using Value = std::vector<accounti::SettingItem>;
  using Codec = accounti::SettingItemsMarshaller;
  using Proto = codec_bench::ItemList;
  using Plain = std::vector<PlainItem>;
  static constexpr int kBlockOps = 200;

  static Value Make() {
    Value items;
    for (int i = 0; i < 100; ++i) {
      accounti::SettingItem item;
      item.setKey("printer.setting." + std::to_string(i));
      item.setValue("value " + std::to_string(i));
      items.push_back(item);
    }
    return items;
  }
  static Proto ToProto(const Value& items) {
    Proto proto;
    for (const accounti::SettingItem& item : items) {
      codec_bench::Item* added = proto.add_items();
      added->set_key(item.getKey());
      added->set_value(item.getValue());
    }
    return proto;
  }
  static Value FromProto(const Proto& proto) {
    Value items;
    for (const codec_bench::Item& got : proto.items()) {
      accounti::SettingItem item;
      item.setKey(got.key());
      item.setValue(got.value());
      items.push_back(item);
    }
    return items;
  }
  static Plain ToPlain(const Value& items) {
    Plain plain;
    for (const accounti::SettingItem& item : items) plain.push_back({item.getKey(), item.getValue()});
    return plain;
  }
  static Value FromPlain(const Plain& plain) {
    Value items;
    for (const PlainItem& got : plain) {
      accounti::SettingItem item;
      item.setKey(got.key);
      item.setValue(got.value);
      items.push_back(item);
    }
    return items;
  }
  static std::size_t FloorSizeOf(const Plain& plain) {
    std::size_t size = 4;
    for (const PlainItem& item : plain) size += FloorWriter::SizeOf(item.key) + FloorWriter::SizeOf(item.value);
    return size;
  }
  static void FloorWrite(FloorWriter& out, const Plain& plain) {
    out.Count(plain.size());
    for (const PlainItem& item : plain) {
      out.Text(item.key);
      out.Text(item.value);
    }
  }
  static bool FloorRead(FloorReader& in, Plain& plain) {
    std::size_t count = 0;
    if (!in.Count(count, 8)) return false;
    plain.resize(count);
    for (PlainItem& item : plain) {
      if (!in.Text(item.key) || !in.Text(item.value)) return false;
    }
    return true;
  }
};

struct PlainPossibleValues {
  std::vector<std::string> subKeys;
  std::vector<std::vector<std::string>> values;
};

// What four media settings may take: a sub key each, and for each a list of 25 values, 100
// values in all.
struct Possible100 {
  using Value = accounti::PossibleValues;
  using Codec = accounti::PossibleValuesMarshaller;
  using Proto = codec_bench::PossibleValues;
  using Plain = PlainPossibleValues;
  static constexpr int kBlockOps = 200;

  static Value Make() {
    accounti::SettingKeys subKeys;
    std::vector<accounti::SettingValues> values;
    for (const char* subKey : {"media.size", "media.type", "media.source", "media.weight"}) {
      subKeys.push_back(subKey);
      accounti::SettingValues list;
      for (int i = 0; i < 25; ++i) list.push_back("choice " + std::to_string(i));
      values.push_back(list);
    }
    Value possible;
    possible.setSubKeys(subKeys);
    possible.setValues(values);
    return possible;
  }
  static Proto ToProto(const Value& possible) {
    Proto proto;
    for (const std::string& subKey : possible.getSubKeys()) proto.add_sub_keys(subKey);
    for (const accounti::SettingValues& list : possible.getValues()) {
      codec_bench::ValueList* added = proto.add_values();
      for (const std::string& value : list) added->add_values(value);
    }
    return proto;
  }
  static Value FromProto(const Proto& proto) {
    std::vector<accounti::SettingValues> values;
    for (const codec_bench::ValueList& list : proto.values()) values.emplace_back(list.values().begin(), list.values().end());
    Value possible;
    possible.setSubKeys(accounti::SettingKeys(proto.sub_keys().begin(), proto.sub_keys().end()));
    possible.setValues(values);
    return possible;
  }
  static Plain ToPlain(const Value& possible) {
    Plain plain;
    accounti::SettingKeys subKeys = possible.getSubKeys();
    plain.subKeys.assign(subKeys.begin(), subKeys.end());
    for (const accounti::SettingValues& list : possible.getValues()) plain.values.emplace_back(list.begin(), list.end());
    return plain;
  }
  static Value FromPlain(const Plain& plain) {
    std::vector<accounti::SettingValues> values;
    for (const std::vector<std::string>& list : plain.values) values.emplace_back(list.begin(), list.end());
    Value possible;
    possible.setSubKeys(accounti::SettingKeys(plain.subKeys.begin(), plain.subKeys.end()));
    possible.setValues(values);
    return possible;
  }
  static std::size_t FloorSizeOf(const Plain& plain) {
    std::size_t size = TextsSizeOf(plain.subKeys) + 4;
    for (const std::vector<std::string>& list : plain.values) size += TextsSizeOf(list);
    return size;
  }
  static void FloorWrite(FloorWriter& out, const Plain& plain) {
    WriteTexts(out, plain.subKeys);
    out.Count(plain.values.size());
    for (const std::vector<std::string>& list : plain.values) WriteTexts(out, list);
  }
  static bool FloorRead(FloorReader& in, Plain& plain) {
    std::size_t count = 0;
    if (!ReadTexts(in, plain.subKeys) || !in.Count(count, 4)) return false;
    plain.values.resize(count);
    for (std::vector<std::string>& list : plain.values) {
      if (!ReadTexts(in, list)) return false;
    }
    return true;
  }
};

// The records are plain structs already; the floor reads them back into the same type.
template <class Record>
struct PlainRecord {
  using Plain = Record;
  static Plain ToPlain(const Record& record) { return record; }
  static Record FromPlain(const Plain& plain) { return plain; }
};

struct Submitter : PlainRecord<accountsettings::SubmitterInfo> {
  using Value = accountsettings::SubmitterInfo;
  using Codec = accountsettings::SubmitterInfoMarshaller;
  using Proto = codec_bench::SubmitterInfo;
  static constexpr int kBlockOps = 4000;

  static Value Make() { return {"research.user7", "ws-0412.office.example", "document-viewer", 48213}; }
  static Proto ToProto(const Value& info) {
    Proto proto;
    proto.set_user_name(info.userName);
    proto.set_host_name(info.hostName);
    proto.set_application(info.application);
    proto.set_process_id(info.processId);
    return proto;
  }
  static Value FromProto(const Proto& proto) {
    return {proto.user_name(), proto.host_name(), proto.application(), proto.process_id()};
  }
  static std::size_t FloorSizeOf(const Plain& info) {
    return FloorWriter::SizeOf(info.userName) + FloorWriter::SizeOf(info.hostName) +
           FloorWriter::SizeOf(info.application) + sizeof info.processId;
  }
  static void FloorWrite(FloorWriter& out, const Plain& info) {
    out.Text(info.userName);
    out.Text(info.hostName);
    out.Text(info.application);
    out.Fixed<std::int32_t>(info.processId);
  }
  static bool FloorRead(FloorReader& in, Plain& info) {
    return in.Text(info.userName) && in.Text(info.hostName) && in.Text(info.application) && in.Fixed(info.processId);
  }
};

struct Accounting : PlainRecord<accountsettings::AccountingStruct> {
  using Value = accountsettings::AccountingStruct;
  using Codec = accountsettings::AccountingStructMarshaller;
  using Proto = codec_bench::AccountingStruct;
  static constexpr int kBlockOps = 4000;

  static Value Make() { return {"A-1042", "Quarterly report 2024-Q3.pdf", 24, 2, 1843209}; }
  static Proto ToProto(const Value& record) {
    Proto proto;
    proto.set_account_id(record.accountId);
    proto.set_document_name(record.documentName);
    proto.set_pages(record.pages);
    proto.set_copies(record.copies);
    proto.set_bytes(record.bytes);
    return proto;
  }
  static Value FromProto(const Proto& proto) {
    return {proto.account_id(), proto.document_name(), proto.pages(), proto.copies(), proto.bytes()};
  }
  static std::size_t FloorSizeOf(const Plain& record) {
    return FloorWriter::SizeOf(record.accountId) + FloorWriter::SizeOf(record.documentName) + sizeof record.pages +
           sizeof record.copies + sizeof record.bytes;
  }
  static void FloorWrite(FloorWriter& out, const Plain& record) {
    out.Text(record.accountId);
    out.Text(record.documentName);
    out.Fixed<std::int32_t>(record.pages);
    out.Fixed<std::int32_t>(record.copies);
    out.Fixed<std::int64_t>(record.bytes);
  }
  static bool FloorRead(FloorReader& in, Plain& record) {
    return in.Text(record.accountId) && in.Text(record.documentName) && in.Fixed(record.pages) &&
           in.Fixed(record.copies) && in.Fixed(record.bytes);
  }
};

// The floor's whole decoder: a new plain value, or false when the bytes are not one value.
template <class Set>
bool FloorDecode(const std::vector<unsigned char>& bytes, typename Set::Plain& plain) {
  FloorReader in(bytes.data(), bytes.size());
  return Set::FloorRead(in, plain) && in.AtEnd();
}

double Median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The mean nanoseconds of op(i) for i below ops.
template <class Op>
double BlockNanosPerOp(int ops, Op op) {
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) op(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

enum Kind { kOurs, kProtobuf, kFloor, kKinds };

// One round: a block of each kind, the first kind rotating with the round, so that no kind
// always runs just after another.
template <class Ours, class Protobuf, class Floor>
std::array<double, kKinds> TimeRound(int round, int ops, Ours ours, Protobuf protobuf, Floor floor) {
  std::array<double, kKinds> nanos{};
  for (int k = 0; k < kKinds; ++k) {
    switch ((round + k) % kKinds) {
      case kOurs: nanos[kOurs] = BlockNanosPerOp(ops, ours); break;
      case kProtobuf: nanos[kProtobuf] = BlockNanosPerOp(ops, protobuf); break;
      case kFloor: nanos[kFloor] = BlockNanosPerOp(ops, floor); break;
    }
  }
  return nanos;
}

// The rounds of one benchmark, and its counters.
class Rounds {
 public:
  void Add(const std::array<double, kKinds>& nanos) {
    for (int kind = 0; kind < kKinds; ++kind) nanos_[kind].push_back(nanos[kind]);
    overFloor_.push_back(nanos[kOurs] / nanos[kFloor]);
    overProtobuf_.push_back(nanos[kOurs] / nanos[kProtobuf]);
  }
  void Report(benchmark::State& state, const std::string& direction) const {
    if (overFloor_.empty()) return;
    state.counters["ours_ns"] = Median(nanos_[kOurs]);
    state.counters["protobuf_ns"] = Median(nanos_[kProtobuf]);
    state.counters["floor_ns"] = Median(nanos_[kFloor]);
    state.counters[direction + "_over_floor"] = Median(overFloor_);
    state.counters[direction + "_over_protobuf"] = Median(overProtobuf_);
  }

 private:
  std::array<std::vector<double>, kKinds> nanos_;
  std::vector<double> overFloor_;
  std::vector<double> overProtobuf_;
};

// A data set's value in each kind's form and encoded by each kind, checked against each other.
template <class Set>
struct Prepared {
  typename Set::Value value = Set::Make();
  typename Set::Proto proto = Set::ToProto(value);
  typename Set::Plain plain = Set::ToPlain(value);
  std::shared_ptr<ipc2::ConnectionHandler> handler = std::make_shared<ipc2::ConnectionHandler>();
  std::vector<unsigned char> wire;  // our encoding
  std::string protobufBytes;

  // Encodes with each kind and decodes with each; the first mismatch, or empty.
  std::string Check() {
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(Set::Codec::SizeOf(value)));
    Set::Codec::Encode(stream, value, handler);
    wire.assign(stream->Data(), stream->Data() + stream->Size());
    if (static_cast<int>(wire.size()) != Set::Codec::SizeOf(value)) return "our SizeOf is not what Encode wrote";
    if (!(Set::Codec::Decode(stream, handler) == value) || stream->Remaining() != 0) {
      return "our decoder did not give back what was encoded";
    }

    std::vector<unsigned char> floorBytes(Set::FloorSizeOf(plain));
    FloorWriter out(floorBytes.data());
    Set::FloorWrite(out, plain);
    if (floorBytes != wire) return "the floor does not write our wire's bytes";
    typename Set::Plain readBack;
    if (!FloorDecode<Set>(wire, readBack) || !(Set::FromPlain(readBack) == value)) {
      return "the floor's decoder did not give back what was encoded";
    }

    if (!proto.SerializeToString(&protobufBytes)) return "protobuf did not encode";
    typename Set::Proto parsed;
    if (!parsed.ParseFromString(protobufBytes) || !(Set::FromProto(parsed) == value)) {
      return "protobuf's decoder did not give back what was encoded";
    }
    return {};
  }

  void ReportSizes(benchmark::State& state) const {
    state.counters["wire_bytes"] = static_cast<double>(wire.size());
    state.counters["protobuf_bytes"] = static_cast<double>(protobufBytes.size());
  }
};

template <class Set>
void BM_Encode(benchmark::State& state) {
  Prepared<Set> prepared;
  std::string fault = prepared.Check();
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const auto& value = prepared.value;
  const auto& handler = prepared.handler;
  const auto& proto = prepared.proto;
  const auto& plain = prepared.plain;
  std::vector<unsigned char> floorBuffer(prepared.wire.size());

  auto ours = [&](int) {
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(Set::Codec::SizeOf(value)));
    Set::Codec::Encode(stream, value, handler);
    benchmark::DoNotOptimize(stream->Data());
    benchmark::ClobberMemory();
  };
  auto protobuf = [&](int) {
    std::string bytes;
    benchmark::DoNotOptimize(proto.SerializeToString(&bytes));
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  };
  auto floor = [&](int) {
    std::size_t size = Set::FloorSizeOf(plain);
    benchmark::DoNotOptimize(size);
    FloorWriter out(floorBuffer.data());
    Set::FloorWrite(out, plain);
    benchmark::DoNotOptimize(floorBuffer.data());
    benchmark::ClobberMemory();
  };

  Rounds rounds;
  int round = 0;
  for (auto _ : state) rounds.Add(TimeRound(round++, Set::kBlockOps, ours, protobuf, floor));
  rounds.Report(state, "encode");
  prepared.ReportSizes(state);
}

template <class Set>
void BM_Decode(benchmark::State& state) {
  Prepared<Set> prepared;
  std::string fault = prepared.Check();
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const int ops = Set::kBlockOps;
  const auto& handler = prepared.handler;
  const auto wireSize = static_cast<unsigned int>(prepared.wire.size());
  // A separate input per operation for every kind; ours are refilled before each round.
  std::vector<std::shared_ptr<ipc2::ByteStream>> streams(static_cast<std::size_t>(ops));
  std::vector<std::vector<unsigned char>> floorInputs(static_cast<std::size_t>(ops), prepared.wire);
  std::vector<std::string> protobufInputs(static_cast<std::size_t>(ops), prepared.protobufBytes);

  auto ours = [&](int i) {
    typename Set::Value value = Set::Codec::Decode(streams[static_cast<std::size_t>(i)], handler);
    benchmark::DoNotOptimize(value);
    benchmark::ClobberMemory();
  };
  auto protobuf = [&](int i) {
    typename Set::Proto message;
    benchmark::DoNotOptimize(message.ParseFromString(protobufInputs[static_cast<std::size_t>(i)]));
    benchmark::DoNotOptimize(message);
    benchmark::ClobberMemory();
  };
  auto floor = [&](int i) {
    typename Set::Plain plain;
    benchmark::DoNotOptimize(FloorDecode<Set>(floorInputs[static_cast<std::size_t>(i)], plain));
    benchmark::DoNotOptimize(plain);
    benchmark::ClobberMemory();
  };

  Rounds rounds;
  int round = 0;
  for (auto _ : state) {
    for (auto& stream : streams) {
      stream = std::make_shared<ipc2::ByteStream>(wireSize);
      stream->Write(prepared.wire.data(), wireSize);
    }
    rounds.Add(TimeRound(round++, ops, ours, protobuf, floor));
  }
  rounds.Report(state, "decode");
  prepared.ReportSizes(state);
}

#define CODEC_BENCHMARKS(Set)                                                                          \
  BENCHMARK_TEMPLATE(BM_Encode, Set)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_TEMPLATE(BM_Decode, Set)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime()

CODEC_BENCHMARKS(Items100);
CODEC_BENCHMARKS(Possible100);
CODEC_BENCHMARKS(Submitter);
CODEC_BENCHMARKS(Accounting);

}  // namespace

BENCHMARK_MAIN();
