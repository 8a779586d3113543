// The key-value store interface.
//
// Keys and values are arbitrary byte strings (embedded zero bytes allowed).
// Failures are thrown as DatabaseError; an absent key is not a failure
// (lookup gives "", exists gives false, kill does nothing).
//
// Writes that must land together go into a WriteBatchFace made by the store's
// createWriteBatch() and are applied by commit(), which takes the batch over
// whether it succeeds or throws. A store accepts only batches it created
// itself (batches of another implementation are refused).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/DatabaseError.h"

namespace dev {
namespace db {

class WriteBatchFace {
 public:
  virtual ~WriteBatchFace() = default;

  virtual void insert(std::string key, std::string value) = 0;
  virtual void kill(std::string key) = 0;
};

class DatabaseFace {
 public:
  virtual ~DatabaseFace() = default;

  // The stored value, or "" when the key is absent.
  virtual std::string lookup(std::string key) const = 0;
  virtual bool exists(std::string key) const = 0;
  // Inserts or overwrites.
  virtual void insert(std::string key, std::string value) = 0;
  // Removes the key; an absent key is no error.
  virtual void kill(std::string key) = 0;

  virtual std::unique_ptr<WriteBatchFace> createWriteBatch() const = 0;
  virtual void commit(std::unique_ptr<WriteBatchFace> batch) = 0;

  // Calls f with each entry until f returns false.
  virtual void forEach(std::function<bool(std::string key, std::string value)> f) const = 0;
};

}  // namespace db
}  // namespace dev
