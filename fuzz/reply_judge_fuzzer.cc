// Feeds arbitrary reads to the checker's reply judge, as a server under test
// may cut any bytes into any pieces. The first byte picks the request's type
// and how the wait ended, each further piece is a length byte and that many
// bytes. Checks that the judge's account holds together: pieces and sizes
// match the bytes that came, a reply in step is whole and framed, and every
// message it writes reaches a JUnit report with nothing XML cannot carry.

#include <cstdint>
#include <string>
#include <vector>

#include "checker/reply_judge.h"
#include "checker/report.h"
#include "fuzz/fuzz_support.h"
#include "protocol/wire_header.h"

namespace {

using fuzz::require;

constexpr std::uint16_t kTypes[] = {0, 2, 4, 5, 6, 9, 10, 7};
constexpr checker::Ending kEndings[] = {checker::Ending::Done, checker::Ending::TimedOut,
                                        checker::Ending::Closed, checker::Ending::Reset,
                                        checker::Ending::Failed};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t choice = data[0];
  checker::Expectation expected{kTypes[choice % 8], std::nullopt, 2000};
  if (choice & 0x80) {
    expected.value = 1;
  }
  checker::Observation seen;
  seen.ending = kEndings[(choice >> 3) % 5];
  seen.error = "recv: <error> & \"text\"";
  std::vector<std::uint8_t> all;
  std::size_t at = 1;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at] + 1u, size - at - 1);
    ++at;
    if (length == 0) {
      break;
    }
    std::vector<std::uint8_t> read(data + at, data + at + length);
    all.insert(all.end(), read.begin(), read.end());
    seen.reads.push_back({std::move(read), static_cast<double>(seen.reads.size())});
    at += length;
  }
  if (choice & 0x40) {
    seen.unaskedBytes = choice;
    seen.unaskedStart.assign(std::min<std::size_t>(choice, 16), choice);
  }

  const checker::Judgement judgement = checker::judgeReply(expected, seen);
  require(judgement.pieces <= seen.reads.size());
  require(judgement.ok() == judgement.problems.empty());
  if (all.empty()) {
    require(!judgement.ok() && judgement.pieces == 0);
  }
  if (judgement.whole) {
    // A whole reply: the judge and the reader agree that nothing is missing.
    require(checker::bytesStillNeeded(all) == 0);
    require(judgement.bytes <= all.size() && judgement.wholeAtMs.has_value());
    const auto header = wire::Header::parse(all);
    require(header && header->magicOk() && header->lengthOk());
    require(judgement.bytes == header->messageSize());
  }
  if (judgement.inStep) {
    require(judgement.whole && judgement.bytes == all.size() && seen.unaskedBytes == 0);
  }
  // The reader never waits for more than one reply the format allows.
  require(checker::bytesStillNeeded(all) <= 13 + 1399);

  std::vector<checker::CheckResult> results;
  for (const checker::Problem& problem : judgement.problems) {
    results.push_back(
        {"reply-x", checker::Outcome::Failed, problem.expected + ": " + problem.seen, 0});
  }
  const std::string xml =
      checker::junitReport({"fuzz:1", "fuzz", "2026-12-13T09:29:39", 0}, results);
  for (const char c : xml) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte < 0x7f && (byte >= 0x20 || c == '\n' || c == '\t'));
  }
  for (const auto& result : results) {
    const std::string text = checker::xmlEscaped(result.text);
    require(text.find_first_of("<>\"'") == std::string::npos);
  }
  return 0;
}
