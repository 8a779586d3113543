// The exception base: one object is both a std::exception and a
// boost::exception, and what() is Boost's verbose diagnostic text.
#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <string>

#include "db/DatabaseError.h"
#include "db/MemoryDB.h"

namespace {

using dev::db::DatabaseError;
using dev::db::DatabaseStatus;

TEST(Exceptions, WhatListsSiteTypeAndEveryEntry) {
  std::string what;
  int line = 0;
  try {
    // The throw must stay on the very next line, since the expected site is computed as this line
    // plus one and compared with the text of what().
    line = __LINE__ + 1;
    BOOST_THROW_EXCEPTION(DatabaseError() << dev::db::errinfo_dbStatusCode(DatabaseStatus::IOError)
                                          << dev::db::errinfo_dbStatusString("IO error: disk gone")
                                          << dev::core::errinfo_path("/data/blocks")
                                          << dev::core::errinfo_comment("a comment"));
  } catch (const std::exception& e) {
    what = e.what();
  }
  EXPECT_NE(what.find("Exceptions_test.cpp(" + std::to_string(line) + ")"), std::string::npos)
      << what;
  // GoogleTest builds the class name of a test body from the suite and test names, so the throwing
  // function recorded by the macro contains this test's name.
  EXPECT_NE(what.find("WhatListsSiteTypeAndEveryEntry"), std::string::npos) << what;
  EXPECT_NE(what.find("dev::db::DatabaseError"), std::string::npos) << what;
  // The status entry prints both the number and the enumerator's name, so renumbering or renaming
  // IOError breaks this line.
  EXPECT_NE(what.find("[dev::db::tag_dbStatusCode*] = 5 (IOError)\n"), std::string::npos) << what;
  EXPECT_NE(what.find("[dev::db::tag_dbStatusString*] = IO error: disk gone\n"), std::string::npos)
      << what;
  EXPECT_NE(what.find("[dev::core::tag_path*] = /data/blocks\n"), std::string::npos) << what;
  EXPECT_NE(what.find("[dev::core::tag_comment*] = a comment\n"), std::string::npos) << what;
}

TEST(Exceptions, StoreErrorsAreCaughtAsEitherBase) {
  dev::db::MemoryDB store;
  // The same refusal is thrown afresh for each base class, because EXPECT_THROW matches one type
  // at a time.
  EXPECT_THROW(store.commit(nullptr), dev::core::Exception);
  EXPECT_THROW(store.commit(nullptr), boost::exception);
  EXPECT_THROW(store.commit(nullptr), std::exception);
  try {
    store.commit(nullptr);
  } catch (const boost::exception& e) {
    // A boost::exception reference has no what(), so the text is obtained through
    // boost::diagnostic_information.
    EXPECT_NE(boost::diagnostic_information(e).find("Cannot commit null batch"), std::string::npos);
  }
}

TEST(Exceptions, InvalidDatabaseKindIsACoreException) {
  try {
    BOOST_THROW_EXCEPTION(dev::core::InvalidDatabaseKind() << dev::core::errinfo_comment("bad"));
  } catch (const dev::core::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("[dev::core::tag_comment*] = bad\n"), std::string::npos);
  }
}

}  // namespace
