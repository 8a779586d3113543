// The node's status page: one self-contained HTML document (styles and
// script inline, nothing fetched from elsewhere) that reads the node through
// its JSON-RPC on the same origin. Served by the node on GET /.
#pragma once

#include <string>

namespace dev {
namespace web {

// The page, as web/index.html holds it. Thread-safe.
const std::string& statusPage();

}  // namespace web
}  // namespace dev
