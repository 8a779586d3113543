// Base of the exceptions this system throws itself.
//
// An exception carries its details as Boost error-info entries rather than as
// fields, and is thrown with boost::throw_exception (BOOST_THROW_EXCEPTION) so
// that the throw site travels with it. what() is Boost's verbose diagnostic
// text: the throw site, the dynamic type and every attached entry.
//
// Header-only: the storage library uses it too and needs nothing but
// Boost.Exception for it.
#pragma once

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <exception>
#include <string>

namespace dev {
namespace core {

// Error-info tags. A free message, and a file-system path.
struct tag_comment;
struct tag_path;
using errinfo_comment = boost::error_info<tag_comment, std::string>;
using errinfo_path = boost::error_info<tag_path, std::string>;

class Exception : public virtual std::exception, public virtual boost::exception {
 public:
  const char* what() const noexcept override {
    return boost::diagnostic_information_what(*this, true);
  }
};

// An unknown database kind name was supplied; carries an errinfo_comment.
class InvalidDatabaseKind : public virtual Exception {};

}  // namespace core
}  // namespace dev
