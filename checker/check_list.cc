/*
 * Holds the checker's fixed, ordered table of checks and finds an entry by id. Each entry pairs an
 * id and a one-line description with its Needs and the function that runs it. Reply checks are
 * built through the RepliesTo constructor, so they all share one function that passes the entry's
 * own type to replyRounds. The runner reads this order as given: the connection check comes first,
 * the reply checks follow the message table's order, and no check that changes the state comes
 * after write-restore.
 */
#include "checker/check_list.h"

#include <array>

#include "checker/reply_checks.h"
#include "checker/robustness_checks.h"
#include "checker/write_checks.h"
#include "protocol/message_type.h"

namespace checker {

namespace {

// Shorthands for the two needs most entries use; every other field stays false.
constexpr Needs kWrite{.write = true};
constexpr Needs kRobustness{.robustness = true};

// A check of the replies to one message type asked without the set flag.
consteval CheckInfo replies(std::string_view id, std::string_view what, std::uint16_t type) {
  // consteval, like both CheckInfo constructors, so the table can only be built at compile time
  // and a bad entry is a build error, not a runtime one.
  return {id, what, RepliesTo{type}};
}

// The robustness entries can come after write-restore because neither write nor acquisition is set
// on them, so changesState is false for them with or without --write. counts-monotonic comes
// before it because it starts acquisition under --write.
constexpr std::array kChecks = {
    CheckInfo{"tcp-connect", "a connection can be made, and how long it took", {}, connectCheck},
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
    CheckInfo{"two-connections",
              "a second connection at once: whether the server serves both (never a failure; "
              "skipped when it does not)",
              {},
              twoConnections},
    CheckInfo{"write-camera", "the camera connected, and asked back", kWrite, writeCamera},
    CheckInfo{"write-lasers", "the lasers switched on, asked back, switched off, asked back",
              kWrite, writeLasers},
    CheckInfo{"write-interval", "an interval set, and asked back", kWrite, writeInterval},
    CheckInfo{"counts-monotonic",
              "the image and trigger counts advance over one interval while acquisition runs, "
              "and never go down (with --write it is started for this)",
              {.acquisition = true},
              countsMonotonic},
    CheckInfo{"write-acquisition",
              "acquisition started and stopped with the camera connected, each asked back", kWrite,
              writeAcquisition},
    CheckInfo{"write-restore",
              "the state found at the start restored, and asked back",
              {.write = true, .restores = true},
              writeRestore},
    CheckInfo{"robust-unknown-type",
              "a request of an unknown type, then a new connection is served", kRobustness,
              robustness<Fault::UnknownType>},
    CheckInfo{"robust-bad-magic",
              "a request with a wrong magic number, then a new connection is served", kRobustness,
              robustness<Fault::BadMagic>},
    CheckInfo{"robust-short-header",
              "a header cut short and the connection closed, then a new connection is served",
              kRobustness, robustness<Fault::ShortHeader>},
    CheckInfo{"robust-mid-message",
              "a connection reset in mid-message, then a new connection is served", kRobustness,
              robustness<Fault::MidMessage>},
};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const CheckInfo> allChecks() {
  return kChecks;
}

// A linear scan that compares ids by content and returns the first match. The pointer refers into
// the static table; an id that matches no entry gives nullptr.
const CheckInfo* findCheck(std::string_view id) {
  for (const CheckInfo& check : kChecks) {
    if (check.id == id) {
      return &check;
    }
  }
  return nullptr;
}

}  // namespace checker
