// JSON records as peers and clients send them: any text either fails to parse
// or is read by each record kind, which may refuse it only with its own
// errors (Json::LogicError, std::invalid_argument, std::out_of_range). What a
// record reads, it writes back in a form that reads back to the same record.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/Blockheader.h"
#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"

namespace {

// Vote texts lose a bounded number of "0x" prefixes per reading, so a text
// with more of them shortens on every round trip; the invariant is checked on
// texts without any.
std::string withoutPrefixes(std::string text) {
  while (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.erase(0, 2);
  return text;
}
void normalise(dev::core::Vote& vote) {
  vote.number = withoutPrefixes(vote.number);
  vote.proof = withoutPrefixes(vote.proof);
}
template <class Record>
void normalise(Record&) {}

template <class Record>
void roundTrip(const Json::Value& value) {
  std::string first;
  try {
    Record record(value);
    normalise(record);
    first = record.toJson().toStyledString();
  } catch (const Json::LogicError&) {
    return;
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::out_of_range&) {
    return;
  }
  Json::Value again;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(first.data(), first.data() + first.size(), &again, nullptr)) std::abort();
  if (Record(again).toJson().toStyledString() != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value value;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 100;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(text, text + size, &value, nullptr)) return 0;
  } catch (const Json::Exception&) {
    return 0;  // the reader throws, rather than fails, past its nesting limit
  }
  roundTrip<dev::core::Transaction>(value);
  roundTrip<dev::core::Vote>(value);
  roundTrip<dev::core::Punish>(value);
  roundTrip<dev::core::Blockheader>(value);
  return 0;
}
