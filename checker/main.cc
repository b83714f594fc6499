// talvoW6Check: tells whether a server works with talvoW6Client.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "checker/check_list.h"
#include "checker/checker.h"
#include "checker/clock.h"
#include "checker/options.h"
#include "checker/report.h"
#include "checker/report_file.h"
#include "net/network.h"
#include "net/socket.h"
#include "talvo_version.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;  // also: no connection, a report not written

// Standard output as written so far reached its file: false after an error.
bool outputOk() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int finish(int status) {
  if (!outputOk()) {
    std::fprintf(stderr, "talvoW6Check: cannot write standard output: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  return status;
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  checker::Options options;
  try {
    options = checker::parseOptions(args);
  } catch (const checker::UsageError& e) {
    // The one line that says what is wrong: the usage text would push it
    // off the screen.
    std::fprintf(stderr, "talvoW6Check: %s\nTry 'talvoW6Check --help' for more information.\n",
                 e.what());
    return kExitUsage;
  }
  if (options.help) {
    print(checker::usageText());
    return finish(0);
  }
  if (options.version) {
    print(std::string("talvoW6Check ") + talvo::kVersion + "\n");
    return finish(0);
  }
  if (options.list) {
    for (const checker::CheckInfo& check : checker::allChecks()) {
      const char* needs = check.needs.write        ? " (with --write)"
                          : check.needs.robustness ? " (with --robustness)"
                                                   : "";
      print(std::string(check.id) + "  " + std::string(check.what) + needs + "\n");
    }
    return finish(0);
  }

  // The report's file is made before anything is checked, so that a path
  // that cannot be written is told at once.
  std::optional<checker::ReportFile> junit;
  if (!options.junitFile.empty()) {
    try {
      junit.emplace(options.junitFile, options.timeoutMs);
    } catch (const checker::ReportFileError& e) {
      std::fprintf(stderr, "talvoW6Check: %s\n", e.what());
      return kExitUsage;
    }
  }

  checker::RunResult run;
  const auto start = std::chrono::steady_clock::now();
  const std::string startedAt = checker::isoTimestamp(std::chrono::system_clock::now());
  try {
    net::startSockets();
    checker::Checker checker(
        options,
        [](const checker::CheckResult& result) { print(checker::resultLine(result) + "\n"); },
        net::systemNetwork(), checker::steadyClock());
    run = checker.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvoW6Check: %s\n", e.what());
    return kExitUsage;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Printed piece by piece: "\n" + std::string(...) sets off a false
  // -Wrestrict in mingw-w64's GCC 12.
  print("\n");
  if (const std::string table = checker::timesTable(run.times); !table.empty()) {
    print(table);
    print("\n");
  }
  print(checker::summaryLine(run.results));
  print("\n");

  int status = 0;
  for (const checker::CheckResult& result : run.results) {
    if (result.outcome == checker::Outcome::Failed) {
      status = kExitFailed;
    }
  }
  if (junit) {
    const checker::JunitRun about{options.host + ":" + options.port, options.host, startedAt,
                                  seconds};
    try {
      junit->writeAndClose(checker::junitReport(about, run.results), options.timeoutMs);
    } catch (const checker::ReportFileError& e) {
      std::fprintf(stderr, "talvoW6Check: %s\n", e.what());
      status = kExitUsage;
    }
  }
  if (run.noConnection) {
    std::fprintf(stderr, "talvoW6Check: Cannot connect to server at %s:%s: %s\n",
                 options.host.c_str(), options.port.c_str(), run.noConnection->c_str());
    status = kExitUsage;
  }
  return finish(status);
}
