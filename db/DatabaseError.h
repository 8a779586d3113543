// The error every key-value store throws.
//
// A DatabaseError carries no fields; what went wrong is attached as error-info
// entries:
//   errinfo_dbStatusCode, errinfo_dbStatusString  when an engine status failed;
//   core::errinfo_path                           additionally when opening failed;
//   core::errinfo_comment                        for a misuse (e.g. a foreign batch).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/Exceptions.h"

namespace dev {
namespace db {

// Follows the engine's status codes. The stores produce NotFound, Corruption,
// IOError and, for every other failing status, Unknown.
enum class DatabaseStatus : uint32_t {
  Ok = 0,
  NotFound = 1,
  Corruption = 2,
  NotSupported = 3,
  InvalidArgument = 4,
  IOError = 5,
  Unknown = 6,
};

// Written as the number followed by the name, e.g. "5 (IOError)".
inline std::ostream& operator<<(std::ostream& os, DatabaseStatus status) {
  static const char* const names[] = {
      "Ok", "NotFound", "Corruption", "NotSupported", "InvalidArgument", "IOError", "Unknown"};
  uint32_t code = static_cast<uint32_t>(status);
  os << code;
  if (code < sizeof(names) / sizeof(names[0])) os << " (" << names[code] << ")";
  return os;
}

struct tag_dbStatusCode;
struct tag_dbStatusString;
using errinfo_dbStatusCode = boost::error_info<tag_dbStatusCode, DatabaseStatus>;
using errinfo_dbStatusString = boost::error_info<tag_dbStatusString, std::string>;

class DatabaseError : public virtual core::Exception {};

}  // namespace db
}  // namespace dev
