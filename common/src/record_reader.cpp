#include "pavrin/record_reader.h"

#include <limits>

namespace pavrin {
namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string: {
      std::string s = v.get_ref<const std::string&>();
      if (s.size() > 64) {
        // Cut on a character boundary: half a character would make dump() throw.
        std::size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s = s.substr(0, cut) + "...";
      }
      return "string " + Json(s).dump();
    }
    default:
      return json_type_name(v);
  }
}

template <class T>
Result<T> read_unsigned(const Json& v, std::string_view name) {
  // Parsed non-negative integers are unsigned; values built in code may be signed.
  if (v.is_number_integer()) {
    const bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    if (!negative) {
      const auto n = v.get<std::uint64_t>();
      if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    }
    return unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
  }
  return unexpected(invalid_type(v, name));
}

}  // namespace

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record_name,
                                        std::span<const std::string_view> fields,
                                        const DuplicateKeys* duplicates, std::string path,
                                        bool complete_sequence) {
  RecordReader r;
  r.fields_.assign(fields.begin(), fields.end());
  r.members_.assign(fields.size(), nullptr);
  r.path_ = std::move(path);

  if (value.is_object()) {
    if (duplicates != nullptr) {
      auto it = duplicates->at.find(r.path_);
      if (it != duplicates->at.end()) {
        // Only a field of the record counts; a repeated unknown key is skipped like any other.
        for (const auto& key : it->second) {
          for (auto f : fields) {
            if (key == f) return unexpected("duplicate field `" + key + "`");
          }
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(std::string(fields[i]));
      if (it != value.end()) r.members_[i] = &*it;
    }
    return r;
  }

  if (value.is_array()) {
    r.sequence_ = true;
    const std::size_t n = value.size();
    if (n > fields.size() || (complete_sequence && n < fields.size())) {
      return unexpected("invalid length " + std::to_string(n) + ", expected " +
                        std::string(record_name) + " with " + std::to_string(fields.size()) +
                        " elements");
    }
    for (std::size_t i = 0; i < n; ++i) r.members_[i] = &value[i];
    return r;
  }

  return unexpected(invalid_type(value, record_name));
}

std::string RecordReader::member_path(std::size_t i) const {
  if (sequence_) return path_ + "/" + std::to_string(i);
  return path_ + "/" + escape_pointer_token(fields_[i]);
}

Result<const Json*> RecordReader::required(std::size_t i) const {
  if (members_[i] == nullptr) return unexpected("missing field `" + std::string(fields_[i]) + "`");
  return members_[i];
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return unexpected(invalid_type(*v, "a string or null"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<std::string>> read_nullable_string(const Json& v) {
  return read_optional_string(&v);
}

Status first_failure(std::initializer_list<Status> steps) {
  for (const Status& step : steps) {
    if (!step) return step;
  }
  return {};
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return unexpected("invalid value: " + describe(v) + ", expected i64");
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return unexpected(invalid_type(v, "i64"));
}

Result<std::uint64_t> read_u64(const Json& v) {
  return read_unsigned<std::uint64_t>(v, "u64");
}
Result<std::uint32_t> read_u32(const Json& v) {
  return read_unsigned<std::uint32_t>(v, "u32");
}
Result<std::uint16_t> read_u16(const Json& v) {
  return read_unsigned<std::uint16_t>(v, "u16");
}

Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

}  // namespace pavrin
