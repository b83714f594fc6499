#ifndef TALVO_BASE_NUMBER_H_
#define TALVO_BASE_NUMBER_H_

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// The types parseNumber reads.
template <typename T>
concept ParsedNumber =
    std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t> || std::same_as<T, double>;

// The number that the whole of `text` is, or nullopt: for an empty text, any
// byte that is not part of the number (a space, a plus sign, a unit), or a
// number outside T's range. Integers are decimal digits, with a minus sign
// in front for a signed type; a double is read as std::from_chars reads it
// ("0.25", "1e-3", "inf").
template <ParsedNumber T>
std::optional<T> parseNumber(std::string_view text);

extern template std::optional<std::int64_t> parseNumber(std::string_view);
extern template std::optional<std::uint64_t> parseNumber(std::string_view);
extern template std::optional<double> parseNumber(std::string_view);

}  // namespace base

#endif  // TALVO_BASE_NUMBER_H_
