#pragma once
// The outcome of an operation that can fail: a value, or one English sentence saying why.
#include <expected>
#include <string>

namespace http {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace http
