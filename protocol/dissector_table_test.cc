// The dissector keeps its own copy of the type table; this test holds the
// copy to the C++ table: the same codes and names, the same two-state types.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "protocol/message_table.h"

namespace {

std::string readDissector() {
  std::ifstream in(TALVO_DISSECTOR_LUA, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body of the Lua table assigned to `local NAME = { ... }`, or "".
std::string luaTable(const std::string& source, const std::string& name) {
  const std::size_t start = source.find("local " + name + " = {");
  if (start == std::string::npos) {
    return "";
  }
  const std::size_t open = source.find('{', start);
  const std::size_t close = source.find('}', open);
  return close == std::string::npos ? "" : source.substr(open + 1, close - open - 1);
}

TEST(DissectorTable, AgreesWithTheMessageTable) {
  const std::string source = readDissector();
  ASSERT_FALSE(source.empty()) << "cannot read " << TALVO_DISSECTOR_LUA;

  std::map<int, std::string> luaNames;
  const std::string names = luaTable(source, "TYPE_NAMES");
  const std::regex nameEntry(R"re(\[(\d+)\]\s*=\s*"([^"]*)")re");
  for (std::sregex_iterator it(names.begin(), names.end(), nameEntry), end; it != end; ++it) {
    luaNames[std::stoi((*it)[1])] = (*it)[2];
  }
  std::set<int> luaTwoState;
  const std::string twoState = luaTable(source, "TWO_STATE");
  const std::regex stateEntry(R"re(\[(\d+)\]\s*=\s*true)re");
  for (std::sregex_iterator it(twoState.begin(), twoState.end(), stateEntry), end; it != end;
       ++it) {
    luaTwoState.insert(std::stoi((*it)[1]));
  }

  std::map<int, std::string> cppNames;
  std::set<int> cppTwoState;
  for (const wire::MessageTypeInfo& info : wire::kMessageTypes) {
    cppNames[info.code] = std::string(info.constantName);
    if (info.twoState) {
      cppTwoState.insert(info.code);
    }
  }
  EXPECT_EQ(luaNames, cppNames) << "TYPE_NAMES in " << TALVO_DISSECTOR_LUA;
  EXPECT_EQ(luaTwoState, cppTwoState) << "TWO_STATE in " << TALVO_DISSECTOR_LUA;
}

}  // namespace
