#pragma once
// Reading the application's own records from JSON: a record is an object (members by
// key, unknown keys skipped, a repeated key rejected) or a sequence (members by position).
// Member values are typed exactly: no coercion, no clamping.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/strict_json.h"

namespace pavrin {

class RecordReader {
 public:
  // `record_name` is what error texts say was expected ("struct Settings").
  // `complete_sequence`: a sequence must hold every field (no defaults for the record).
  [[nodiscard]] static Result<RecordReader> open(const Json& value, std::string_view record_name,
                                                 std::span<const std::string_view> fields,
                                                 const DuplicateKeys* duplicates = nullptr,
                                                 std::string path = {},
                                                 bool complete_sequence = true);

  // The member of field i, or nullptr when it is not given.
  [[nodiscard]] const Json* member(std::size_t i) const { return members_[i]; }
  // Where field i sits, for reading nested records with the duplicate index.
  [[nodiscard]] std::string member_path(std::size_t i) const;
  // The member of field i, or "missing field `{}`".
  [[nodiscard]] Result<const Json*> required(std::size_t i) const;

  // Reads field i with `read` (const Json& -> Result<T>) into `out`; a field that is not
  // given is "missing field `{}`".
  template <class T, class Read>
  [[nodiscard]] Status take(std::size_t i, Read&& read, T& out) const {
    auto m = required(i);
    if (!m) return unexpected(m.error());
    return assign(read(**m), out);
  }
  // Same, but a field that is not given leaves `out` as it is (its default).
  template <class T, class Read>
  [[nodiscard]] Status take_if_given(std::size_t i, Read&& read, T& out) const {
    if (members_[i] == nullptr) return {};
    return assign(read(*members_[i]), out);
  }

 private:
  template <class T, class U>
  static Status assign(Result<U> r, T& out) {
    if (!r) return unexpected(r.error());
    out = std::move(r).value();
    return {};
  }

  RecordReader() = default;
  std::vector<std::string_view> fields_;
  std::vector<const Json*> members_;
  std::string path_;
  bool sequence_ = false;
};

[[nodiscard]] Result<std::string> read_string(const Json& v);
[[nodiscard]] Result<std::optional<std::string>> read_optional_string(const Json* v);
// A member that may be null: null is none.
[[nodiscard]] Result<std::optional<std::string>> read_nullable_string(const Json& v);
[[nodiscard]] Result<bool> read_bool(const Json& v);
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Json& v);
[[nodiscard]] Result<std::int64_t> read_i64(const Json& v);
[[nodiscard]] Result<std::uint64_t> read_u64(const Json& v);
[[nodiscard]] Result<std::uint32_t> read_u32(const Json& v);
[[nodiscard]] Result<std::uint16_t> read_u16(const Json& v);
[[nodiscard]] Result<double> read_f64(const Json& v);

// The first failure among member reads, in field order.
[[nodiscard]] Status first_failure(std::initializer_list<Status> steps);

// "invalid type: {json type}, expected {what}"
[[nodiscard]] std::string invalid_type(const Json& v, std::string_view expected);

}  // namespace pavrin
