#include "simulator/web/state_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sim::web {
namespace {

ConsoleState modelState() {
  ConsoleState state;
  // Fields in order: camera, acquiring, lasers, interval, frame count, trigger count; the switches
  // must come out as 1 and 0, not true and false.
  state.device = ConsoleState::Device{true, true, false, 250, 42, 7};
  state.clock = {10, true};
  // The empty last field leaves upstream unset, which must print as null.
  state.connections.push_back({"127.0.0.1:50412", 3, 2, 17, "2026-12-13T15:00:00.000Z", {}});
  state.faults.push_back({1, "garbage"});
  state.faults.push_back({4, "delay=200ms,type=1"});
  return state;
}

TEST(StateJsonTest, ModelMode) {
  EXPECT_EQ(
      stateJson(modelState()),
      "{\"device\":{\"camera\":1,\"acquiring\":1,\"lasers\":0,\"interval_ms\":250,"
      "\"frame_count\":42,\"trigger_count\":7},"
      "\"clock\":{\"speed\":10,\"paused\":true},\"cable\":\"plugged\","
      "\"connections\":[{\"peer\":\"127.0.0.1:50412\",\"requests\":3,\"replies\":2,"
      "\"pending_bytes\":17,\"since\":\"2026-12-13T15:00:00.000Z\",\"upstream\":null}],"
      "\"faults\":[{\"id\":1,\"text\":\"garbage\"},{\"id\":4,\"text\":\"delay=200ms,type=1\"}],"
      "\"mode\":{\"kind\":\"model\"}}");
}

TEST(StateJsonTest, ProxyModeWithoutDeviceAndUnplugged) {
  ConsoleState state;
  state.mode = ConsoleState::Mode::Proxy;
  state.upstream = "[::1]:2021";
  state.cablePlugged = false;
  // A relayed connection's upstream is its link's state in words.
  state.connections.push_back({"[::1]:40000", 0, 0, 0, "2026-12-13T15:00:01.500Z", "connecting"});
  state.connections.push_back({"[::1]:40001", 1, 1, 0, "2026-12-13T15:00:02.000Z", "open"});
  // No device prints as null, and no faults as an empty array.
  EXPECT_EQ(stateJson(state),
            "{\"device\":null,\"clock\":{\"speed\":1,\"paused\":false},\"cable\":\"unplugged\","
            "\"connections\":[{\"peer\":\"[::1]:40000\",\"requests\":0,\"replies\":0,"
            "\"pending_bytes\":0,\"since\":\"2026-12-13T15:00:01.500Z\","
            "\"upstream\":\"connecting\"},"
            "{\"peer\":\"[::1]:40001\",\"requests\":1,\"replies\":1,\"pending_bytes\":0,"
            "\"since\":\"2026-12-13T15:00:02.000Z\",\"upstream\":\"open\"}],"
            "\"faults\":[],\"mode\":{\"kind\":\"proxy\",\"upstream\":\"[::1]:2021\"}}");
}

TEST(StateJsonTest, ReplayModeEscapesTheFileName) {
  ConsoleState state;
  state.mode = ConsoleState::Mode::Replay;
  // The string holds C:\logs\"a".log; each backslash and quote must gain a backslash in the JSON.
  state.replayFile = "C:\\logs\\\"a\".log";
  state.replayMatched = 3;
  // The largest 64-bit count must print in full, with no sign.
  state.replayMissed = 18446744073709551615u;
  const std::string json = stateJson(state);
  EXPECT_TRUE(json.ends_with(
      "\"mode\":{\"kind\":\"replay\",\"file\":\"C:\\\\logs\\\\\\\"a\\\".log\",\"matched\":3,"
      "\"missed\":18446744073709551615}}"))
      << json;
}

TEST(JsonStringTest, Escapes) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"plain", "127.0.0.1:5000", "\"127.0.0.1:5000\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control bytes", std::string_view("\0\n\r\t\x1f\x7f", 6),
       "\"\\u0000\\u000a\\u000d\\u0009\\u001f\\u007f\""},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
      {"Latin-1 byte", "caf\xe9.log", "\"caf\\ufffd.log\""},
      {"stray continuation", "\x80x", "\"\\ufffdx\""},
      {"truncated at end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"overlong three bytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"lead byte then ASCII", "\xc3(", "\"\\ufffd(\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.text), c.json) << c.name;
  }
}

// Whatever bytes a peer's address or a file name holds, the JSON holds no raw
// control byte and no byte that is not UTF-8.
TEST(JsonStringTest, EveryByteGivesValidJson) {
  // Every first byte is paired with NUL, an ASCII letter, the lowest and highest continuation
  // bytes, a lead byte and FF.
  for (int first = 0; first < 256; ++first) {
    for (int second : {0x00, 0x41, 0x80, 0xbf, 0xc3, 0xff}) {
      const char text[] = {static_cast<char>(first), static_cast<char>(second)};
      const std::string json = jsonString(std::string_view(text, 2));
      ASSERT_TRUE(json.size() >= 2 && json.front() == '"' && json.back() == '"') << json;
      for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        // A byte below 0x20 between the quotes would be a raw control character.
        ASSERT_GE(c, 0x20) << first << " " << second;
        if (c == '"') {
          // A quote inside the string must follow a backslash.
          ASSERT_EQ(json[i - 1], '\\') << json;
        }
        if (c >= 0x80) {
          // Only where the input is one 2-byte sequence, copied as it is.
          ASSERT_TRUE(first >= 0xc2 && first <= 0xdf && (second == 0x80 || second == 0xbf)) << json;
          ASSERT_EQ(json, std::string("\"") + text[0] + text[1] + "\"");
          // Skips the second byte of the pair just checked.
          ++i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sim::web
