// The socket-owning classes in-process, on the in-memory network and with
// the time passed in: what takes seconds of real time (the silence and
// connect limits) takes none here.

#include "simulator/simulator_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/fake_network.h"
#include "protocol/wire_testing.h"
#include "simulator/faults/faults.h"
#include "simulator/server_test_fixture.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

class ProxyTest : public ServerTest {
 protected:
  ProxyTest() {
    options_.upstream = kUpstream;
    network_.answer(kUpstream, net::FakeNetwork::Answer::Accept);
  }

  // A client and the link's far end, at the real server.
  struct Relay {
    Remote client;
    Remote server;
  };

  Relay open() {
    Relay relay;
    relay.client = connect();
    auto server = network_.takeAccepted(kUpstream);
    EXPECT_TRUE(server) << "no connection upstream";
    if (server) {
      relay.server = *server;
    }
    return relay;
  }

  const net::Endpoint kUpstream{"127.0.0.1", 2021, false};
};

TEST_F(ProxyTest, HalfCloseIsPassedOnAndTheRepliesStillComeBack) {
  start();
  Relay relay = open();
  relay.client.send(kConnect1);
  relay.client.finishSending();
  turns();
  EXPECT_EQ(relay.server.take(), kConnect1);
  EXPECT_TRUE(relay.server.ended());
  EXPECT_FALSE(relay.server.closed());
  EXPECT_FALSE(relay.client.ended());

  relay.server.send(kCountReply);
  turns();
  EXPECT_EQ(relay.client.take(), kCountReply);
  EXPECT_FALSE(relay.client.ended());

  // The server's close after the client's end is the usual end.
  relay.server.close();
  turns();
  EXPECT_TRUE(relay.client.closed());
  EXPECT_FALSE(relay.client.wasReset());
  EXPECT_TRUE(logged(relay.client.address() + " close peer closed\n")) << traffic_.str();
  EXPECT_EQ(errors_.str(), "");
}

TEST_F(ProxyTest, ResetByTheServerComesAfterTheRepliesAlreadyDue) {
  start();
  Relay relay = open();
  relay.client.send(kConnect1);
  turns();
  relay.server.send(kCountReply);
  turns(1);  // read from the server; not yet sent on
  relay.server.reset();
  turns();
  EXPECT_EQ(relay.client.take(), kCountReply);
  EXPECT_TRUE(relay.client.wasReset());
  EXPECT_TRUE(logged(relay.client.address() + " close upstream reset\n")) << traffic_.str();
  EXPECT_EQ(errors_.str(),
            "talvoW6Sim: " + relay.client.address() + ": upstream reset; connection reset\n");
}

TEST_F(ProxyTest, ServerSilentAfterTheClientsEndEndsTheConnectionAtTheLimit) {
  const struct {
    UpstreamLink::Limits limits;
    std::chrono::milliseconds silence;
  } cases[] = {{{}, 10s}, {{.silence = 250ms}, 250ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence.count());
    start(c.limits);
    Relay relay = open();
    relay.client.send(kConnect1);
    relay.client.finishSending();
    turns();
    ASSERT_TRUE(relay.server.ended());
    EXPECT_EQ(server_->turn(now_), c.silence.count());  // the loop wakes then

    advance(c.silence - 1ms);
    EXPECT_FALSE(relay.client.closed());
    // What the server sends starts the silence again.
    relay.server.send(kCountReply);
    turns();
    advance(c.silence - 1ms);
    EXPECT_EQ(relay.client.take(), kCountReply);
    EXPECT_FALSE(relay.client.closed());
    advance(1ms);
    EXPECT_TRUE(relay.client.closed());
    EXPECT_FALSE(relay.client.wasReset());
    EXPECT_TRUE(relay.server.closed());
    EXPECT_TRUE(logged(relay.client.address() + " close upstream silent after the client's end\n"))
        << traffic_.str();
  }
  EXPECT_EQ(errors_.str(), "");
}

TEST_F(ProxyTest, SilenceDoesNotCountWhileTheClientHoldsTheRepliesBack) {
  start();
  Relay relay = open();
  relay.client.send(kConnect1);
  relay.client.finishSending();
  turns();
  // The client reads nothing: the server's replies fill the bound and wait.
  const Bytes replies = repeated(kCountReply, 2 * kBound / kCountReply.size());
  relay.server.send(replies);
  for (int i = 0; i < 100; ++i) {
    turns(1);
  }
  ASSERT_GT(relay.server.unread(), 0u);
  advance(30s);
  EXPECT_FALSE(relay.client.closed());
  EXPECT_EQ(drain(relay.client, replies.size()), replies);
  advance(10s - 1ms);
  EXPECT_FALSE(relay.client.closed());
  advance(1ms);
  EXPECT_TRUE(relay.client.closed());
}

TEST_F(ProxyTest, ConnectNotMadeWithinTheLimitFails) {
  network_.answer(kUpstream, net::FakeNetwork::Answer::Silence);
  const struct {
    UpstreamLink::Limits limits;
    std::chrono::milliseconds connect;
    const char* text;
  } cases[] = {{{}, 10s, "10 s"}, {{.connect = 250ms}, 250ms, "250 ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    errors_.str("");
    start(c.limits);
    Remote client = connect();
    client.send(kConnect1);
    turns();
    EXPECT_EQ(server_->turn(now_), c.connect.count());
    advance(c.connect - 1ms);
    EXPECT_FALSE(client.closed());
    advance(1ms);
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(client.wasReset());
    const std::string reason = std::string("upstream unreachable: no connection within ") + c.text;
    EXPECT_TRUE(logged(client.address() + " close " + reason + "\n")) << traffic_.str();
    EXPECT_EQ(errors_.str(),
              "talvoW6Sim: " + client.address() + ": " + reason + "; connection closed\n");
  }
}

TEST_F(ProxyTest, APeerNotReadingHoldsTheOtherBackAt64KiB) {
  const struct {
    const char* name;
    Bytes message;
    Remote Relay::*from;
    Remote Relay::*to;
  } directions[] = {
      {"a server not reading", kConnect1, &Relay::client, &Relay::server},
      {"a client not reading", kCountReply, &Relay::server, &Relay::client},
  };
  for (const auto& d : directions) {
    start();
    Relay relay = open();
    Remote& from = relay.*d.from;
    Remote& to = relay.*d.to;
    const Bytes sent = repeated(d.message, 20000);
    from.send(sent);
    turns(200);
    const std::size_t unread = from.unread();
    ASSERT_GT(unread, 0u) << d.name;
    // What the server holds: read from one end, not yet taken by the other's socket.
    const std::size_t held = sent.size() - unread - to.waiting();
    EXPECT_GE(held, kBound) << d.name;
    EXPECT_LT(held, kBound + kOneRead + d.message.size()) << d.name;  // and a message begun
    turns(50);
    EXPECT_EQ(from.unread(), unread) << d.name;

    EXPECT_EQ(drain(to, sent.size()), sent) << d.name;
  }
}

TEST_F(ProxyTest, TheServersFramingLostIsToldWithWhatEndsTheConnectionInTheOrderTheyCame) {
  options_.control = net::Endpoint{"127.0.0.1", 0, false};
  const Bytes badMagic = wire::TestMessage(9).setFlag(1).value(5).magic(0x1234).bytes();
  const std::string framingLost =
      "upstream framing lost: bad magic number 0x1234; relaying unframed";
  enum class Then { CableUnplugged, LinkLost };
  const struct {
    Then then;
    std::string reason;
    std::vector<std::string> notices;
  } cases[] = {
      // The framing is lost as the link is read, before the control port
      // unplugs the cable: the connection ends with no notice of its own.
      {Then::CableUnplugged, "cable unplugged", {framingLost}},
      // The server closed after its bytes: the request read in the same
      // poll finds the link gone when it is sent on, after the bytes were read.
      {Then::LinkLost,
       "upstream lost: send: Broken pipe",
       {framingLost, "upstream lost: send: Broken pipe; connection closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    traffic_.str("");
    errors_.str("");
    start();
    Remote control = network_.connect(*server_->controlAddress());
    Relay relay = open();
    // All in one poll: the client's socket, the link, the control port.
    relay.server.send(badMagic);
    switch (c.then) {
      case Then::CableUnplugged:
        control.send(bytesOf("cable unplug\n"));
        break;
      case Then::LinkLost:
        relay.client.send(kConnect1);
        relay.server.close();
        break;
    }
    turns(1);
    std::string expected;
    for (const std::string& notice : c.notices) {
      expected += "talvoW6Sim: " + relay.client.address() + ": " + notice + "\n";
    }
    EXPECT_EQ(errors_.str(), expected);
    EXPECT_TRUE(logged(relay.client.address() + " close " + c.reason + "\n")) << traffic_.str();
    EXPECT_TRUE(relay.client.closed());
  }
}

class ControlTest : public ServerTest {
 protected:
  ControlTest() { options_.control = net::Endpoint{"127.0.0.1", 0, false}; }

  Remote connectControl() {
    Remote control = network_.connect(*server_->controlAddress());
    turns();
    return control;
  }

  std::string ask(Remote& control, std::string_view line) {
    control.send(bytesOf(line));
    turns();
    return textOf(control.take());
  }
};

TEST_F(ControlTest, EachEndOnTheSocketClosesAtOnceWithItsReasonAndNoNotice) {
  enum class End {
    Lost,
    ReceiveFailed,
    SendFailed,
    Unplugged,
    UnpluggedAsTheRequestIsRead,
    Shutdown
  };
  const struct {
    End end;
    std::string reason;
  } cases[] = {
      // Hung up while not read from: the client had finished sending.
      {End::Lost, "connection lost"},
      {End::ReceiveFailed, "recv: Connection reset by peer"},
      // The client closed; the delayed reply finds no one to take it.
      {End::SendFailed, "send failed"},
      {End::Unplugged, "cable unplugged"},
      // Undelayed: the reply is due as the cable is unplugged, in the poll
      // that read its request, and is not sent.
      {End::UnpluggedAsTheRequestIsRead, "cable unplugged"},
      {End::Shutdown, "shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    traffic_.str("");
    errors_.str("");
    options_.faults.clear();
    if (c.end != End::UnpluggedAsTheRequestIsRead) {
      options_.faults.push_back(parseFault("delay=1000"));
    }
    start();
    Remote control = connectControl();
    Remote client = connect();
    client.send(kConnect1);
    if (c.end != End::UnpluggedAsTheRequestIsRead) {
      turns();
    }
    switch (c.end) {
      case End::Lost:
        client.finishSending();
        turns();
        client.reset();
        break;
      case End::ReceiveFailed:
        client.reset();
        break;
      case End::SendFailed:
        client.close();
        turns();
        now_ += 1000ms;
        break;
      case End::Unplugged:
      case End::UnpluggedAsTheRequestIsRead:
        EXPECT_EQ(ask(control, "cable unplug\n"), "ok\n\n");
        break;
      case End::Shutdown:
        server_.reset();
        break;
    }
    if (server_) {
      turns();
    }
    const std::string closeLine = client.address() + " close " + c.reason + "\n";
    EXPECT_TRUE(logged(closeLine)) << traffic_.str();
    EXPECT_TRUE(traffic_.str().ends_with(closeLine)) << "nothing after the close line";
    // The reply never leaves, unless the send that failed took it.
    EXPECT_EQ(logged(" out "), c.end == End::SendFailed) << traffic_.str();
    EXPECT_EQ(client.take(), Bytes{});
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(errors_.str(), "");
  }
}

TEST_F(ControlTest, ClientNotReadingIsNotReadFromOnce64KiBOfRepliesWait) {
  start();
  Remote client = connect();
  const std::size_t count = 20000;
  client.send(repeated(kConnect1, count));
  turns(200);
  const std::size_t unread = client.unread();
  ASSERT_GT(unread, 0u);
  turns(50);
  EXPECT_EQ(client.unread(), unread);

  // The server keeps what it has made for the client (due or not) within the
  // bound plus the replies to one read.
  Remote control = connectControl();
  const std::string shown = ask(control, "show connections\n");
  const auto at = shown.find(" pending=");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::size_t pending = std::stoul(shown.substr(at + 9));
  EXPECT_GE(pending, kBound);
  EXPECT_LT(pending, kBound + kOneRead + kConnect1.size());

  const Bytes replies = drain(client, count * kConnect1.size());
  EXPECT_EQ(ask(control, "show connections\n"),
            client.address() + " requests=20000 replies=20000 pending=0\n\n");
  EXPECT_EQ(replies.size() % count, 0u);
}

TEST_F(ControlTest, NinthConnectionIsRefusedAndAFreedPlaceIsTakenAgain) {
  start();
  std::vector<Remote> controls;
  for (int i = 0; i < 8; ++i) {
    controls.push_back(connectControl());
  }
  Remote ninth = connectControl();
  EXPECT_EQ(textOf(ninth.take()), "error: at most 8 control connections\n\n");
  EXPECT_TRUE(ninth.closed());
  for (Remote& control : controls) {
    EXPECT_FALSE(control.closed());
  }
  EXPECT_EQ(ask(controls.back(), "show faults\n"), "\n");

  // A connection that ends and one that comes in the same turn.
  controls.front().close();
  Remote tenth = network_.connect(*server_->controlAddress());
  turns();
  EXPECT_TRUE(controls.front().closed());
  EXPECT_FALSE(tenth.closed());
  EXPECT_EQ(ask(tenth, "show faults\n"), "\n");
}

TEST_F(ControlTest, ClientNotReadingIsNotReadFromOnceItsRepliesReachTheBound) {
  start();
  Remote control = connectControl();
  const std::string help = ask(control, "help\n");
  ASSERT_GT(help.size(), 100u);
  const std::size_t count = 2000;
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += "help\n";
  }
  control.send(bytesOf(lines));
  turns(200);
  const std::size_t unread = control.unread();
  ASSERT_GT(unread, 0u);
  turns(50);
  EXPECT_EQ(control.unread(), unread);
  // Device traffic goes on meanwhile.
  Remote client = connect();
  client.send(kConnect1);
  turns();
  EXPECT_FALSE(client.take().empty());

  const std::string replies = textOf(drain(control, count * help.size()));
  std::string expected;
  for (std::size_t i = 0; i < count; ++i) {
    expected += help;
  }
  EXPECT_TRUE(replies == expected) << replies.size() << " bytes, not " << expected.size();
  EXPECT_FALSE(control.closed());
}

constexpr std::string_view kInitialState =
    "connected=0 acquiring=0 lasers=0 interval=1000 imagecount=0 triggercount=0";

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// What a web page's fetch(url, {method: "POST", mode: "no-cors", body})
// sends to the control port, with commands in its body.
std::string pagePost(std::string_view eol) {
  const std::string body = "fault add close\nset connected 1\n";
  std::string post;
  for (const std::string& line :
       {std::string("POST / HTTP/1.1"), std::string("Host: 127.0.0.1:7000"),
        std::string("Origin: http://example.com"),
        std::string("Content-Type: text/plain;charset=UTF-8"),
        "Content-Length: " + std::to_string(body.size()), std::string()}) {
    post += line;
    post += eol;
  }
  return post + body;
}

// What a page can make a browser send to the port without a line that
// looksLikeHttp(): a request line longer than a control line, and a TLS
// handshake (https:// on the port) whose session id the page's own server
// chose, commands in it.
std::string longPost() {
  return "POST /" + std::string(2 * ControlLineReader::kMaxLine, 'a') +
         " HTTP/1.1\r\n\r\nfault add close\nset connected 1\n";
}
std::string tlsHello() {
  return std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(32, 'r') +
         "\x20\nfault add close\nset connected 1\n";
}

TEST_F(ControlTest, HttpIsClosedAtOnceAndRunsNothingItSent) {
  struct Case {
    const char* name;
    std::string sent;
    const char* protocol;
  };
  const Case cases[] = {
      {"CRLF", pagePost("\r\n"), "HTTP"},
      {"LF", pagePost("\n"), "HTTP"},
      {"a request line over a line's limit", longPost(), "HTTP"},
      {"a TLS handshake", tlsHello(), "TLS"},
  };
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", in one write"));
      errors_.str("");
      start();
      Remote page = connectControl();
      const Bytes post = bytesOf(c.sent);
      if (byteByByte) {
        for (std::size_t i = 0; i < post.size() && !page.closed() && !page.wasReset(); ++i) {
          page.send(std::span(post).subspan(i, 1));
          turns(1);
        }
      } else {
        page.send(post);
      }
      turns();
      EXPECT_TRUE(page.closed() || page.wasReset());
      EXPECT_EQ(textOf(page.take()), "");
      EXPECT_EQ(occurrences(errors_.str(), "talvoW6Sim: control connection from " + page.address() +
                                               " closed: it spoke " + c.protocol +
                                               " (a web page may be trying "
                                               "to reach the control port)\n"),
                1u)
          << errors_.str();
      // Neither the fault nor the state came in, and the next control
      // connection and client are served.
      Remote control = connectControl();
      EXPECT_EQ(ask(control, "show faults\nshow state\n"),
                "\n" + std::string(kInitialState) + "\n\n");
      Remote client = connect();
      const Bytes none = wire::TestMessage(0).bytes();
      client.send(none);
      turns();
      EXPECT_EQ(client.take().size(), none.size());
      EXPECT_FALSE(client.closed());
    }
  }
}

TEST_F(ControlTest, AHeaderStopsTheLinesOfItsReadButNotThoseThatRanBefore) {
  start();
  Remote control = connectControl();
  EXPECT_EQ(ask(control, "set lasers 1\n"), "ok\n\n");
  control.send(bytesOf("set connected 1\nUser-Agent: x\nfault add close\n"));
  turns();
  EXPECT_TRUE(control.closed() || control.wasReset());
  EXPECT_EQ(textOf(control.take()), "");
  Remote next = connectControl();
  EXPECT_EQ(ask(next, "show state\nshow faults\n"),
            "connected=0 acquiring=0 lasers=1 interval=1000 imagecount=0 triggercount=0\n\n\n");
}

TEST_F(ControlTest, WatchStreamsTheTrafficAndTheStateUntilAnyLine) {
  struct Case {
    const char* ending;  // nullptr: the watcher finishes sending
    const char* tail;    // after the watch's empty line
    bool closes;
  };
  const Case cases[] = {
      {"show faults\n", "\n", false}, {"\n", "", false},   {"# enough\n", "", false},
      {"quit\n", "ok\n\n", true},     {nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending ? c.ending : "end of input");
    start();
    traffic_.str("");  // the last case's server closing its client
    Remote watcher = connectControl();
    EXPECT_EQ(ask(watcher, "watch\n"), "ok\n");
    Remote client = connect();
    client.send(kConnect1);
    turns();
    EXPECT_EQ(client.take().size(), kConnect1.size());
    Remote other = connectControl();
    EXPECT_EQ(ask(other, "set lasers 1\nset lasers 1\n"), "ok\n\nok\n\n");

    // Every line of the traffic log, as it writes it, and a line for each
    // change of the state, saying who made it.
    const std::vector<std::string> seen = linesOf(textOf(watcher.take()));
    std::vector<std::string> traffic;
    std::vector<std::string> states;
    for (const std::string& line : seen) {
      (line.find(" state ") != std::string::npos ? states : traffic).push_back(line.substr(25));
    }
    std::vector<std::string> logged;
    for (const std::string& line : linesOf(traffic_.str())) {
      logged.push_back(line.substr(25));
    }
    EXPECT_EQ(traffic, logged);
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(states,
              (std::vector<std::string>{
                  client.address() + " state connected=1 acquiring=0 lasers=0 interval=1000 "
                                     "imagecount=0 triggercount=0",
                  "control state connected=1 acquiring=0 lasers=1 interval=1000 imagecount=0 "
                  "triggercount=0"}));

    if (c.ending) {
      watcher.send(bytesOf(c.ending));
    } else {
      watcher.finishSending();
    }
    turns();
    EXPECT_EQ(textOf(watcher.take()), "\n" + std::string(c.tail));
    EXPECT_EQ(watcher.closed(), c.closes);
    // Nothing more is streamed.
    client.send(kConnect1);
    turns();
    EXPECT_EQ(client.take().size(), kConnect1.size());
    EXPECT_EQ(textOf(watcher.take()), "");
  }
}

TEST_F(ControlTest, WatchSentOverAndOverByAReaderThatDoesNotReadIsNotReadFrom) {
  // Each line ends a watch and starts another: two replies a line, which
  // wait as any other replies do.
  start();
  Remote watcher = connectControl();
  const std::size_t lines = 100000;
  Bytes flood;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string_view line = "watch\n";
    flood.insert(flood.end(), line.begin(), line.end());
  }
  watcher.send(flood);
  turns(2000);
  EXPECT_LE(watcher.waiting(), net::FakeNetwork::kDefaultBufferBytes);
  EXPECT_GT(watcher.unread(), flood.size() / 2);

  // Read, it is served to the last line, still watching.
  std::string got;
  for (int i = 0; i < 20000 && watcher.unread() + watcher.waiting() > 0; ++i) {
    got += textOf(watcher.take());
    turns(1);
  }
  got += textOf(watcher.take());
  EXPECT_EQ(got.size(), lines * 4 - 1);
  EXPECT_TRUE(got.starts_with("ok\n\nok\n")) << got.substr(0, 20);
}

TEST_F(ControlTest, AWatcherThatFallsBehindLosesLinesCountedAndHoldsNoOneUp) {
  start();
  Remote watcher = connectControl();
  EXPECT_EQ(ask(watcher, "watch\n"), "ok\n");
  Remote client = connect();
  const Bytes none = wire::TestMessage(0).bytes();
  const std::size_t exchanges = 5000;  // 10000 lines, far over the watch's bound
  const std::size_t notice = ControlServer::dropNotice(1).size() + 8;

  // Lines streamed while the client's exchanges go on as if nobody watched,
  // then the notice of those dropped, and the rest. Every line of the log is
  // either streamed or counted.
  const auto flood = [&] {
    for (std::size_t i = 0; i < exchanges / 100; ++i) {
      client.send(repeated(none, 100));
      ASSERT_EQ(drain(client, 100 * none.size()).size(), 100 * none.size());
    }
  };
  const auto dropped = [](std::string_view text) -> std::size_t {
    const auto at = text.find("talvoW6Sim: ");
    return at == std::string_view::npos ? 0 : std::stoul(std::string(text.substr(at + 12)));
  };

  // Takes what the watcher is sent until nothing more comes.
  const auto takeAll = [&] {
    std::string got;
    for (int quiet = 0, i = 0; quiet < 2 && i < 1000; ++i) {
      const std::string taken = textOf(watcher.take());
      quiet = taken.empty() ? quiet + 1 : 0;
      got += taken;
      turns(1);
    }
    return got;
  };

  flood();
  const std::string behind = takeAll();
  EXPECT_GE(behind.size(), ControlServer::kMaxWatchBytes - notice);
  EXPECT_LE(behind.size(),
            ControlServer::kMaxWatchBytes + net::FakeNetwork::kDefaultBufferBytes + notice);
  EXPECT_EQ(dropped(behind), 0u);
  // Caught up: the next line comes after the count.
  client.send(none);
  EXPECT_EQ(drain(client, none.size()).size(), none.size());
  const std::string after = textOf(watcher.take());
  const std::size_t lost = dropped(after);
  EXPECT_TRUE(after.starts_with(ControlServer::dropNotice(lost))) << after.substr(0, 200);
  EXPECT_EQ(linesOf(behind).size() + lost + linesOf(after).size() - 1,
            linesOf(traffic_.str()).size());

  // Behind again, the line that ends the watch is read at once: the count
  // comes before the watch's empty line, and the line is run.
  traffic_.str("");
  flood();
  watcher.send(bytesOf("show faults\n"));
  turns();
  EXPECT_EQ(watcher.unread(), 0u);
  const std::string ended = takeAll();
  ASSERT_TRUE(ended.ends_with("\n\n\n")) << ended.substr(ended.size() - 200);
  const std::size_t lostAgain = dropped(ended);
  EXPECT_GT(lostAgain, 0u);
  EXPECT_TRUE(ended.ends_with(ControlServer::dropNotice(lostAgain) + "\n\n"));
  EXPECT_EQ(linesOf(ended).size() - 3 + lostAgain, linesOf(traffic_.str()).size());
}

// One request that a recording answers with many times the bound's worth
// of replies: they are made as the outbox drains, not all at once.
class ReplayTest : public ControlTest {
 protected:
  static constexpr std::size_t kRepliesPerRequest = 10000;

  static Bytes countReply(std::size_t i) {
    return wire::TestMessage(9).setFlag(1).value(static_cast<std::int32_t>(i)).bytes();
  }

  void startReplaying() {
    Recording recording;
    RecordedExchange flood{kCountRequest, {}, 0};
    for (std::size_t i = 0; i < kRepliesPerRequest; ++i) {
      flood.replies.push_back({countReply(i), {}});
    }
    recording.exchanges = {std::move(flood), {kConnect1, {{kCountReply, {}}}, 0}};
    recording.connections = 1;
    options_.replayFile = "flood.rec";  // the table is passed in; the name is not read
    start({}, ReplayTable(recording, false));
  }

  // The replies made for a connection and not yet sent, as the control port
  // shows them.
  std::size_t pendingFor(Remote& control, const Remote& client) {
    const std::string shown = ask(control, "show connections\n");
    const auto line = shown.find(client.address() + " ");
    const auto at = shown.find(" pending=", line);
    EXPECT_NE(at, std::string::npos) << shown;
    return at == std::string::npos ? 0 : std::stoul(shown.substr(at + 9));
  }

  const Bytes kCountRequest = wire::TestMessage(9).setFlag(0).bytes();
};

TEST_F(ReplayTest, ManyRepliesToOneRequestStayWithinTheBoundAndHoldNoOtherClientUp) {
  startReplaying();
  Remote control = connectControl();
  Remote flooder = connect();
  const std::size_t requests = 20;
  flooder.send(repeated(kCountRequest, requests));
  const std::size_t replySize = countReply(0).size();
  for (int round = 0; round < 5; ++round) {
    turns(40);
    const std::size_t pending = pendingFor(control, flooder);
    EXPECT_GE(pending, kBound) << "round " << round;
    EXPECT_LT(pending, kBound + kOneRead + replySize) << "round " << round;
  }

  // Another client is answered at once meanwhile.
  Remote other = connect();
  other.send(kConnect1);
  turns();
  EXPECT_EQ(other.take(), kCountReply);

  // Once the flooder reads, every reply comes, in order; each request's
  // replies after the first leave a little after it.
  const Bytes got =
      drain(flooder, requests * kRepliesPerRequest * replySize, ConnectionSession::kReplayGap);
  ASSERT_EQ(got.size(), requests * kRepliesPerRequest * replySize);
  std::size_t wrong = 0;
  for (std::size_t r = 0; r < requests * kRepliesPerRequest; ++r) {
    const Bytes expected = countReply(r % kRepliesPerRequest);
    if (!std::equal(expected.begin(), expected.end(), got.begin() + r * replySize)) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(pendingFor(control, flooder), 0u);
  EXPECT_FALSE(flooder.closed());
}

TEST_F(ReplayTest, ShutdownClosesEveryConnectionAtOnceWithAFloodPending) {
  startReplaying();
  std::vector<Remote> flooders;
  for (int i = 0; i < 3; ++i) {
    flooders.push_back(connect());
    flooders.back().send(repeated(kCountRequest, 100));
  }
  turns(20);
  const std::string before = traffic_.str();
  server_.reset();
  // Only the close lines follow: no reply is made on the way out.
  std::istringstream after(traffic_.str().substr(before.size()));
  std::vector<std::string> closed;
  for (std::string line; std::getline(after, line);) {
    const auto at = line.find(" close shutdown");
    EXPECT_TRUE(at != std::string::npos && at + 15 == line.size()) << line;
    closed.push_back(line.substr(0, at));
  }
  ASSERT_EQ(closed.size(), flooders.size());
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    EXPECT_TRUE(closed[i].ends_with(" " + flooders[i].address())) << closed[i];
    EXPECT_TRUE(flooders[i].closed()) << flooders[i].address();
  }
}

}  // namespace
}  // namespace sim
