// The web console's sockets in the simulator's loop, on the in-memory
// network with the time passed in: what takes seconds of real time (the
// header deadline, the state's tick) takes none here.

#include "simulator/web_console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/server_test_fixture.h"
#include "simulator/simulator_server.h"
#include "simulator/web/state_json.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// One event of a stream: its name and its data lines joined by line feeds.
struct Event {
  std::string name;
  std::string data;
};

// The events in `text`, a stream's bytes after its response's headers.
std::vector<Event> parseEvents(std::string_view text) {
  std::vector<Event> events;
  Event event;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      break;  // an event cut off: not counted
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty()) {
      events.push_back(std::move(event));
      event = {};
    } else if (line.starts_with("event: ")) {
      event.name = line.substr(7);
    } else if (line.starts_with("data: ")) {
      event.data += (event.data.empty() ? "" : "\n") + std::string(line.substr(6));
    }
  }
  return events;
}

class WebConsoleTest : public ServerTest {
 protected:
  explicit WebConsoleTest(std::size_t bufferBytes = net::FakeNetwork::kDefaultBufferBytes)
      : ServerTest(bufferBytes) {
    options_.control = net::Endpoint{"127.0.0.1", 0, false};
    options_.web = net::Endpoint{"127.0.0.1", 0, false};
    start();
    const std::string url = server_->webUrl().value();
    const auto token = url.find("/?token=");
    webAddress_ = url.substr(7, token - 7);
    token_ = url.substr(token + 8);
  }

  // A request with the console's own Host and the token as a bearer.
  std::string request(std::string_view method, std::string_view path,
                      std::string_view body = {}) const {
    std::string text = std::string(method) + " " + std::string(path) +
                       " HTTP/1.1\r\nHost: " + webAddress_ + "\r\nAuthorization: Bearer " + token_ +
                       "\r\n";
    if (method == "POST") {
      text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + std::string(body);
  }

  // Sends one request on a new connection and returns the response's body,
  // after checking its status line.
  std::string exchange(std::string_view method, std::string_view path, std::string_view body = {}) {
    Remote web = connectTo(webAddress_);
    web.send(bytesOf(request(method, path, body)));
    turns();
    const std::string response = textOf(web.take());
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 ")) << response;
    web.close();
    turns();
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
  }

  // A connection whose event stream has started; its response's headers
  // taken.
  Remote openStream() {
    Remote stream = connectTo(webAddress_);
    stream.send(bytesOf(request("GET", "/api/events")));
    turns();
    const std::string head = textOf(stream.take());
    const auto end = head.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    streamText_ = head.substr(end + 4);
    return stream;
  }

  // The events the stream has got since the last call.
  std::vector<Event> takeEvents(Remote& stream) {
    streamText_ += textOf(stream.take());
    const auto last = streamText_.rfind("\n\n");
    if (last == std::string::npos) {
      return {};
    }
    auto events = parseEvents(std::string_view(streamText_).substr(0, last + 2));
    streamText_.erase(0, last + 2);
    return events;
  }

  // A new connection that has sent `count` requests for the largest file
  // at once, each response larger than a connection may keep unsent.
  Remote pipelineLargeFiles(int count) {
    Remote web = connectTo(webAddress_);
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += request("GET", "/chart.min.js");
    }
    web.send(bytesOf(text));
    return web;
  }

  std::string control(Remote& port, std::string_view line) {
    port.send(bytesOf(line));
    turns();
    return textOf(port.take());
  }

  std::string webAddress_;
  std::string token_;
  std::string streamText_;
};

TEST_F(WebConsoleTest, TheTokenIsFreshAndTheHostsAreTheBoundAddressAndLocalhost) {
  EXPECT_EQ(token_.size(), 32u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos) << token_;
  EXPECT_NE(WebConsole::newToken(), WebConsole::newToken());
  // A page that names the console by its port on localhost gets in; under
  // another name, not (DNS rebinding).
  const std::string port = webAddress_.substr(webAddress_.rfind(':') + 1);
  for (const auto& [host, status] :
       {std::pair{"localhost:" + port, "200"}, std::pair{"LocalHost:" + port, "200"},
        std::pair{"attacker.example:" + port, "421"},
        std::pair{std::string("localhost:1"), "421"}}) {
    Remote web = connectTo(webAddress_);
    web.send(bytesOf("GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                     token_ + "\r\n\r\n"));
    turns();
    EXPECT_TRUE(textOf(web.take()).starts_with(std::string("HTTP/1.1 ") + status)) << host;
  }
}

TEST_F(WebConsoleTest, StateAndCommandsThroughTheSocketAreTheControlPortsToo) {
  Remote port = connectTo(*server_->controlAddress());
  Remote client = connect();
  client.send(kConnect1);
  turns();
  ASSERT_EQ(client.take(), kConnect1);

  const std::string state = exchange("GET", "/api/state");
  EXPECT_TRUE(state.starts_with(
      "{\"device\":{\"camera\":1,\"acquiring\":0,\"lasers\":0,\"interval_ms\":1000,"
      "\"frame_count\":0,\"trigger_count\":0},"))
      << state;
  EXPECT_NE(state.find("\"connections\":[{\"peer\":\"" + client.address() +
                       "\",\"requests\":1,\"replies\":1,\"pending_bytes\":0,\"since\":\""),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("\"mode\":{\"kind\":\"model\"}"), std::string::npos) << state;

  // The reply's JSON, or its start for a text that ends in `...`.
  const auto json = [](bool ok, std::string_view text) {
    std::string out = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"text\":";
    if (text.ends_with("...")) {
      const std::string literal = web::jsonString(text.substr(0, text.size() - 3));
      return out + literal.substr(0, literal.size() - 1);
    }
    return out + web::jsonString(text) + "}";
  };
  struct Case {
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"set lasers 1", json(true, "ok\n")},
      {"fault add garbage\n", json(true, "ok 1\n")},
      {"show faults", json(true, "1 garbage\n")},
      {"# a comment", json(true, "")},
      {"set lasers 7", json(false, "error: ...")},
      {"watch", json(false,
                     "error: watch streams on the control port; this console's stream is "
                     "/api/events\n")},
      {"quit", json(true, "ok\n")},
      {"set lasers " + std::string(2000, '1'), json(false, "error: line too long\n")},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange("POST", "/api/command", c.body);
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.body << " -> " << reply;
  }
  // The control port sees what the console did, and the console what the
  // port does.
  EXPECT_EQ(control(port, "show state\n"),
            "connected=1 acquiring=0 lasers=1 interval=1000 imagecount=0 triggercount=0\n\n");
  EXPECT_EQ(control(port, "fault clear\n"), "ok\n\n");
  EXPECT_NE(exchange("GET", "/api/state").find("\"faults\":[],"), std::string::npos);
  // Nothing was closed by the quit.
  EXPECT_FALSE(client.closed());
}

TEST_F(WebConsoleTest, FullTheOldestWithoutTheTokenMakesRoomAndWithNoneSuchTheNewOneGoes) {
  // Eight connections that never send: the ninth takes the oldest's place,
  // so that whoever reaches the port cannot shut the operator out.
  std::vector<Remote> webs;
  for (std::size_t i = 0; i < WebConsole::kMaxConnections; ++i) {
    webs.push_back(connectTo(webAddress_));
  }
  Remote ninth = connectTo(webAddress_);
  turns();
  EXPECT_FALSE(ninth.closed());
  EXPECT_TRUE(webs.front().closed());
  for (std::size_t i = 1; i < webs.size(); ++i) {
    EXPECT_FALSE(webs[i].closed()) << i;
  }
  ninth.send(bytesOf(request("GET", "/api/state")));
  turns();
  EXPECT_TRUE(textOf(ninth.take()).starts_with("HTTP/1.1 200 "));

  // Eight that have shown the token: a ninth is closed at once.
  for (std::size_t i = 1; i < webs.size(); ++i) {
    webs[i].send(bytesOf(request("GET", "/api/state")));
  }
  turns();
  Remote another = connectTo(webAddress_);
  turns();
  EXPECT_TRUE(another.closed());
  for (std::size_t i = 1; i < webs.size(); ++i) {
    EXPECT_TRUE(textOf(webs[i].take()).starts_with("HTTP/1.1 200 ")) << i;
    EXPECT_FALSE(webs[i].closed()) << i;
  }
}

TEST_F(WebConsoleTest, HeadersNotCompleteTenSecondsAfterOpeningOrTheLastResponseClose) {
  Remote slow = connectTo(webAddress_);
  Remote idle = connectTo(webAddress_);
  // The loop wakes for the deadline: nothing else is due.
  EXPECT_EQ(server_->turn(now_), 10'000);
  slow.send(bytesOf("GET /api/state HTTP/1.1\r\nHost: " + webAddress_ + "\r\n"));
  advance(9'999ms);
  EXPECT_FALSE(slow.closed());
  EXPECT_EQ(server_->turn(now_), 1);
  advance(1ms);
  EXPECT_TRUE(slow.closed());
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(server_->turn(now_), -1);

  // A response starts the wait again: a kept-alive connection closes ten
  // seconds after its last response.
  Remote kept = connectTo(webAddress_);
  advance(5'000ms);
  kept.send(bytesOf(request("GET", "/api/state")));
  turns();
  EXPECT_TRUE(textOf(kept.take()).starts_with("HTTP/1.1 200 "));
  advance(9'999ms);
  EXPECT_FALSE(kept.closed());
  advance(1ms);
  EXPECT_TRUE(kept.closed());
}

TEST_F(WebConsoleTest, StreamGetsTheStateAndTheTrafficOfEachTickInOneEvent) {
  Remote stream = openStream();
  // The loop wakes for the next tick, and no sooner.
  EXPECT_EQ(server_->turn(now_), WebConsole::kStateTick.count());
  std::vector<Event> events = takeEvents(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "state");
  EXPECT_EQ(events[0].data, exchange("GET", "/api/state"));

  // A client's command: nothing until the tick, then its lines in one
  // event and the state it changed.
  Remote client = connect();
  advance(WebConsole::kStateTick);
  events = takeEvents(stream);  // the open line, and the connection in the state
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "traffic");
  client.send(kConnect1);
  server_->turn(now_);
  server_->turn(now_);
  EXPECT_TRUE(takeEvents(stream).empty());
  advance(WebConsole::kStateTick);
  events = takeEvents(stream);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "traffic");
  const std::string peer = client.address();
  EXPECT_EQ(occurrences(events[0].data, "\n"), 1u) << events[0].data;
  EXPECT_NE(events[0].data.find(" " + peer + " in  "), std::string::npos) << events[0].data;
  EXPECT_NE(events[0].data.find(" " + peer + " out "), std::string::npos) << events[0].data;
  EXPECT_EQ(events[1].name, "state");
  EXPECT_NE(events[1].data.find("\"camera\":1"), std::string::npos) << events[1].data;

  // Counts rising with the device clock show within a tick; an unchanged
  // state is not sent again.
  Remote port = connectTo(*server_->controlAddress());
  EXPECT_EQ(control(port, "set acquiring 1\n"), "ok\n\n");
  events = takeEvents(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].data.find("\"acquiring\":1"), std::string::npos) << events[0].data;
  EXPECT_EQ(control(port, "set acquiring 1\n"), "ok\n\n");
  advance(WebConsole::kStateTick);
  EXPECT_TRUE(takeEvents(stream).empty());
  advance(1000ms);
  events = takeEvents(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].data.find("\"frame_count\":1,"), std::string::npos) << events[0].data;
}

TEST_F(WebConsoleTest, StalledStreamLosesEventsCountedAndHoldsNoClientUp) {
  Remote stream = openStream();
  Remote client = connect();
  // Many requests, many traffic lines; the stream is not read from.
  constexpr int kRounds = 100;
  constexpr int kPerRound = 200;
  std::size_t replied = 0;
  for (int round = 0; round < kRounds; ++round) {
    Bytes requests;
    for (int i = 0; i < kPerRound; ++i) {
      requests.insert(requests.end(), kConnect1.begin(), kConnect1.end());
    }
    client.send(requests);
    advance(WebConsole::kStateTick);  // a tick a round: each round's lines are sent
    replied += client.take().size();
  }
  // Every reply came while the stream was stalled.
  EXPECT_EQ(replied, kConnect1.size() * kRounds * kPerRound);

  // Read again, the stream catches up and tells how many events it lost.
  // What it held for the stalled browser stayed within the bound: the
  // socket's buffer and the stream's own.
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += textOf(stream.take());
    turns(1);
  }
  EXPECT_LE(text.size(), net::FakeNetwork::kDefaultBufferBytes + WebConsole::kMaxStreamBytes + 64);
  text = streamText_ + text;
  const auto events = parseEvents(text);
  ASSERT_FALSE(events.empty());
  std::uint64_t dropped = 0;
  for (const Event& event : events) {
    if (event.name == "dropped") {
      dropped += std::stoull(event.data);
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(events.back().name, "dropped");
  EXPECT_TRUE(text.ends_with("\n\n"));  // no event cut off

  // A live stream again: the next traffic arrives.
  client.send(kConnect1);
  advance(WebConsole::kStateTick);
  const auto after = parseEvents(textOf(stream.take()));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().name, "traffic");
}

TEST_F(WebConsoleTest, TrafficOverTheLinesOfATickIsNotMadeAndIsCountedDropped) {
  Remote stream = openStream();
  Remote client = connect();
  advance(WebConsole::kStateTick);
  takeEvents(stream);
  // More requests in one tick than the streams take lines: each gives two
  // lines, in and out.
  constexpr std::size_t kRequests = WebConsole::kTrafficLinesPerTick / 2 + 100;
  Bytes requests;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests.insert(requests.end(), kConnect1.begin(), kConnect1.end());
  }
  client.send(requests);
  std::size_t lines = 0;
  std::uint64_t dropped = 0;
  // The stream is read as it comes, so that nothing waits.
  const auto read = [&] {
    for (const Event& event : takeEvents(stream)) {
      if (event.name == "traffic") {
        lines += occurrences(event.data, "\n") + 1;
      } else if (event.name == "dropped") {
        dropped += std::stoull(event.data);
      }
    }
  };
  std::size_t replied = 0;
  for (int i = 0; i < 200 && replied < kConnect1.size() * kRequests; ++i) {
    turns(1);
    replied += client.take().size();
    read();
  }
  ASSERT_EQ(replied, kConnect1.size() * kRequests);
  advance(WebConsole::kStateTick);
  for (int i = 0; i < 200 && lines + dropped < 2 * kRequests; ++i) {
    turns(1);
    read();
  }
  // Every line either came or was counted; no more came than a tick takes.
  EXPECT_EQ(lines + dropped, 2 * kRequests);
  EXPECT_LE(lines, WebConsole::kTrafficLinesPerTick);
  EXPECT_GE(dropped, 2 * kRequests - WebConsole::kTrafficLinesPerTick);
}

TEST_F(WebConsoleTest, PipelinedRequestsAreAnsweredAsTheirPeerReads) {
  // Each response is larger than what a connection may keep unsent: the
  // console answers the next once the peer has read enough.
  constexpr int kRequests = 12;
  Remote web = pipelineLargeFiles(kRequests);
  std::string received;
  for (int i = 0; i < 1000 && occurrences(received, "HTTP/1.1 200 ") < kRequests; ++i) {
    turns(1);
    received += textOf(web.take());
  }
  EXPECT_EQ(occurrences(received, "HTTP/1.1 200 "), static_cast<std::size_t>(kRequests));
  EXPECT_FALSE(web.closed());
}

// Sockets that take whole responses at once: nothing is left unsent, so
// only the console itself can tell the loop that requests still wait.
class WebConsoleWideSocketTest : public WebConsoleTest {
 protected:
  WebConsoleWideSocketTest() : WebConsoleTest(16 * 1024 * 1024) {}
};

TEST_F(WebConsoleWideSocketTest, PipelinedRequestsDoNotWaitForAnotherEvent) {
  constexpr int kRequests = 6;
  Remote web = pipelineLargeFiles(kRequests);
  // No time passes: every response comes in a few turns, none waiting for
  // the header deadline to wake the loop.
  std::string received;
  for (int i = 0; i < 4; ++i) {
    server_->turn(now_);
    received += textOf(web.take());
  }
  EXPECT_EQ(occurrences(received, "HTTP/1.1 200 "), static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace sim
