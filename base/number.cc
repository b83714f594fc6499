/*
 * Parses a whole text with std::from_chars; the template is instantiated here for each of the
 * three types.
 */
#include "base/number.h"

#include <charconv>
#include <system_error>

namespace base {

template <ParsedNumber T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // The check stop != end refuses trailing bytes such as '1x'; an empty text is refused outright.
  if (text.empty() || ec != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

template std::optional<std::int64_t> parseNumber(std::string_view);
template std::optional<std::uint64_t> parseNumber(std::string_view);
template std::optional<double> parseNumber(std::string_view);

}  // namespace base
