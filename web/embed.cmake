# cmake -DIN=page.html -DOUT=StatusPage.cpp -P embed.cmake
# Writes the page as a raw string literal behind dev::web::statusPage().
file(READ ${IN} page)
string(FIND "${page}" ")tarnwick_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the literal's closing delimiter")
endif()
file(WRITE ${OUT} "// Generated from web/index.html; do not edit.\n#include \"web/StatusPage.h\"\n\n"
  "namespace dev {\nnamespace web {\n\nconst std::string& statusPage() {\n"
  "  static const std::string page = R\"tarnwick_page(${page})tarnwick_page\";\n"
  "  return page;\n}\n\n}  // namespace web\n}  // namespace dev\n")
