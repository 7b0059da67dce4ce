# Writes OUTPUT, a C++ source holding the bytes of FILES (paths relative to
# BASE, separated by ",") as the table that node/web/resources.hpp declares.
# Run by the build (cmake -P) whenever one of the files changes.
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file_${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Generated from node/web/templates and node/web/static by cmake/embed_files.cmake.\n"
"#include \"node/web/resources.hpp\"\n\n"
"namespace merva::web {\nnamespace {\n\n${body}\n}  // namespace\n\n"
"const std::vector<PackageFile>& package_files() {\n"
"  static const std::vector<PackageFile> files = {\n${table}  };\n"
"  return files;\n}\n\n}  // namespace merva::web\n")
# Rewritten only when it changed, so an unchanged table compiles once.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
