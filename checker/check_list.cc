#include "checker/check_list.h"

#include <array>

#include "protocol/message_type.h"

namespace checker {

namespace {

constexpr CheckInfo plain(std::string_view id, std::string_view what,
                          Needs needs = Needs::Nothing) {
  return {id, what, needs, std::nullopt};
}

// A check of the replies to one message type asked without the set flag.
constexpr CheckInfo replies(std::string_view id, std::string_view what, std::uint16_t type) {
  return {id, what, Needs::Nothing, type};
}

constexpr std::array kChecks = {
    plain("tcp-connect", "a connection can be made, and how long it took"),
    replies("reply-none", "NONE asked --rounds times: each reply as the client needs it",
            TALVO_MESSAGE_NONE),
    replies("reply-connect", "CONNECT asked --rounds times: each reply as the client needs it",
            TALVO_MESSAGE_CONNECT),
    replies("reply-acquisition",
            "ACQUISITION asked --rounds times: each reply as the client needs it",
            TALVO_MESSAGE_ACQUISITION),
    replies("reply-laserpower",
            "LASERPOWER asked --rounds times: each reply as the client needs it",
            TALVO_MESSAGE_LASERPOWER),
    replies("reply-interval", "INTERVAL asked --rounds times: each reply as the client needs it",
            TALVO_MESSAGE_INTERVAL),
    replies("reply-imagecount",
            "IMAGECOUNT asked --rounds times: each reply as the client needs it",
            TALVO_MESSAGE_IMAGECOUNT),
    replies("reply-triggercount",
            "TRIGGERCOUNT asked --rounds times: each reply as the client needs it",
            TALVO_MESSAGE_TRIGGERCOUNT),
    plain("two-connections",
          "a second connection at once: whether the server serves both (never a failure; "
          "skipped when it does not)"),
    plain("write-camera", "the camera connected, and asked back", Needs::Write),
    plain("write-lasers", "the lasers switched on, asked back, switched off, asked back",
          Needs::Write),
    plain("write-interval", "an interval set, and asked back", Needs::Write),
    plain("counts-monotonic",
          "the image and trigger counts advance over one interval while acquisition runs, and "
          "never go down (with --write it is started for this)"),
    plain("write-acquisition",
          "acquisition started and stopped with the camera connected, each asked back",
          Needs::Write),
    plain("write-restore", "the state found at the start restored, and asked back", Needs::Write),
    plain("robust-unknown-type", "a request of an unknown type, then a new connection is served",
          Needs::Robustness),
    plain("robust-bad-magic",
          "a request with a wrong magic number, then a new connection is served",
          Needs::Robustness),
    plain("robust-short-header",
          "a header cut short and the connection closed, then a new connection is served",
          Needs::Robustness),
    plain("robust-mid-message",
          "a connection reset in mid-message, then a new connection is served", Needs::Robustness),
};

}  // namespace

std::span<const CheckInfo> allChecks() {
  return kChecks;
}

const CheckInfo* findCheck(std::string_view id) {
  for (const CheckInfo& check : kChecks) {
    if (check.id == id) {
      return &check;
    }
  }
  return nullptr;
}

}  // namespace checker
