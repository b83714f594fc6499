#ifndef TALVO_SIMULATOR_WEB_STATE_JSON_H_
#define TALVO_SIMULATOR_WEB_STATE_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::web {

// What the console shows, as the server knows it at one moment.
struct ConsoleState {
  struct Device {
    bool camera = false;
    bool acquiring = false;
    bool lasers = false;
    std::int64_t intervalMs = 0;
    std::int64_t frameCount = 0;
    std::int64_t triggerCount = 0;
  };
  struct Clock {
    std::int64_t speed = 1;
    bool paused = false;
  };
  struct Connection {
    std::string peer;
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;
    std::uint64_t pendingBytes = 0;
    std::string since;                    // UTC, as the traffic log writes times
    std::optional<std::string> upstream;  // relaying: the link's state in words
  };
  struct Fault {
    std::uint64_t id = 0;
    std::string text;  // as --fault takes it
  };
  enum class Mode { Model, Proxy, Replay };

  std::optional<Device> device;  // nullopt unless the device model answers
  Clock clock;
  bool cablePlugged = true;
  std::vector<Connection> connections;
  std::vector<Fault> faults;
  Mode mode = Mode::Model;
  std::string upstream;    // Proxy: the server's address
  std::string replayFile;  // Replay: the file
  std::uint64_t replayMatched = 0;
  std::uint64_t replayMissed = 0;
};

// The state as JSON, the body of GET /api/state and of each "state" event:
//   {"device":{"camera":1,"acquiring":0,"lasers":0,"interval_ms":1000,
//              "frame_count":0,"trigger_count":0} (or null),
//    "clock":{"speed":1,"paused":false},
//    "cable":"plugged" (or "unplugged"),
//    "connections":[{"peer":"127.0.0.1:50412","requests":3,"replies":3,
//                    "pending_bytes":0,"since":"2026-12-13T15:00:00.000Z",
//                    "upstream":"open" (or null)}],
//    "faults":[{"id":1,"text":"garbage"}],
//    "mode":{"kind":"model"} | {"kind":"proxy","upstream":"127.0.0.1:2021"} |
//           {"kind":"replay","file":"session.log","matched":3,"missed":0}}
// One line, no spaces; strings escaped as JSON requires.
std::string stateJson(const ConsoleState& state);

// A JSON string literal of `text`, quotes included.
std::string jsonString(std::string_view text);

}  // namespace sim::web

#endif  // TALVO_SIMULATOR_WEB_STATE_JSON_H_
