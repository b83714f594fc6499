# The version the programs print with --version: the project's, which the
# packages carry too, so that a bug report names the package it came from.
# Only what includes talvo_version.h is rebuilt when it changes.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/talvo_version.h
  CONTENT [[
#ifndef TALVO_VERSION_H_
#define TALVO_VERSION_H_

namespace talvo {

inline constexpr char kVersion[] = "@PROJECT_VERSION@";

}  // namespace talvo

#endif  // TALVO_VERSION_H_
]] @ONLY)
add_library(talvo_version INTERFACE)
target_include_directories(talvo_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
