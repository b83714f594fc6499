#ifndef TALVO_SIMULATOR_WEB_WEB_ASSETS_H_
#define TALVO_SIMULATOR_WEB_WEB_ASSETS_H_

#include <string_view>

namespace sim::web {

// A file of the page, embedded in the program when it is built.
struct WebAsset {
  std::string_view path;  // "/", "/console.js", "/console.css", "/chart.min.js", "/favicon.svg"
  std::string_view contentType;
  std::string_view bytes;
};

// The asset served at `path` (without the query), or nullptr.
const WebAsset* findAsset(std::string_view path);

}  // namespace sim::web

#endif  // TALVO_SIMULATOR_WEB_WEB_ASSETS_H_
