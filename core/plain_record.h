// Records that copy completely with one assignment.
#pragma once

#include <type_traits>

namespace qkd {

namespace detail {
// The builtin behind std::bit_cast, which not every standard library we build
// with provides yet.
template <typename T>
constexpr bool bit_castable() {
  return (void)__builtin_bit_cast(T, T{}), true;
}
}  // namespace detail

// Trivially copyable and without a pointer anywhere inside (a bit-cast is a
// constant expression only then), so that a copy shares nothing with its
// source and nothing in it points back into the source.
template <typename T>
concept PlainRecord = std::is_trivially_copyable_v<T> && requires {
  typename std::bool_constant<detail::bit_castable<T>()>;
};

}  // namespace qkd
