// Writer of "config.toml". The whole document is built from the record:
// plain values of a table first, in declaration order, then its nested tables
// (depth first); every table header after the first line follows one empty
// line.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "config/detail/fields.hpp"
#include "config/settings_file.hpp"

namespace dl::config {
namespace {

struct WriteFailure {
  std::string message;
};

struct Section {
  std::string header;  // "[recorder]" or "[[games]]"; empty for the root
  std::vector<std::string> lines;
};

std::string quote(std::string_view text) {
  if (!is_valid_utf8(text)) throw WriteFailure{"string contains invalid UTF-8 characters"};
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) bare = false;
  }
  return bare ? std::string(key) : quote(key);
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) throw WriteFailure{"path contains invalid UTF-8 characters"};
  return quote(native);
}

// A single-precision value written as its exact double value (0.8 becomes
// 0.800000011920929), which reads back to the same float.
std::string float_text(float value) {
  const double exact = value;
  if (std::isnan(exact)) return "nan";
  if (std::isinf(exact)) return exact < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", exact);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Two or more elements: one per line, indented by four spaces, each with a
// comma; fewer stay on one line.
std::string array_text(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return "[" + elements[0] + "]";
  std::string out = "[\n";
  for (const std::string& element : elements) out += "    " + element + ",\n";
  out += "]";
  return out;
}

class DocumentWriter {
 public:
  DocumentWriter() { sections_.emplace_back(); }

  // Starts a standard table; gives its index for drop_bare_header.
  std::size_t table(std::string_view dotted) {
    sections_.push_back({"[" + std::string(dotted) + "]", {}});
    return sections_.size() - 1;
  }
  // A table that holds nothing but nested tables gets no header of its own.
  void drop_bare_header(std::size_t index) {
    if (sections_[index].lines.empty() && sections_.size() > index + 1) {
      sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
  void array_table(std::string_view dotted) {
    sections_.push_back({"[[" + std::string(dotted) + "]]", {}});
  }
  void value(std::string_view key, std::string text) {
    sections_.back().lines.push_back(key_text(key) + " = " + text);
  }

  std::string finish() const {
    std::string out;
    for (const Section& section : sections_) {
      if (!section.header.empty()) {
        if (!out.empty()) out += '\n';
        out += section.header;
        out += '\n';
      }
      for (const std::string& line : section.lines) {
        out += line;
        out += '\n';
      }
    }
    return out;
  }

 private:
  std::vector<Section> sections_;
};

void serialize_cover_fill_toml(DocumentWriter& w, const CoverFill& fill) {
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, CoverFill::Color>) {
          w.value("type", quote("color"));
          w.value("r", std::to_string(variant.r));
          w.value("g", std::to_string(variant.g));
          w.value("b", std::to_string(variant.b));
        } else if constexpr (std::is_same_v<V, CoverFill::Image>) {
          w.value("type", quote("image"));
          w.value("path", quote(variant.path));
        } else if constexpr (std::is_same_v<V, CoverFill::Default>) {
          w.value("type", quote("default"));
        } else {
          w.value("type", quote("blur"));
          w.value("radius", std::to_string(variant.radius));
        }
      },
      fill.value);
}

template <typename T>
std::string plain_text(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return bool_text(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw WriteFailure{"out-of-range value for u64 type"};
    }
    return std::to_string(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return float_text(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return quote(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return path_text(value);
  } else if constexpr (std::is_same_v<T, RecorderMode>) {
    return quote(recorder_mode_text(value));
  } else {
    static_assert(detail::is_vector<T>::value);
    std::vector<std::string> elements;
    elements.reserve(value.size());
    for (const auto& element : value) elements.push_back(plain_text(element));
    return array_text(elements);
  }
}

// Whether a field of type T is written as a table (or tables) of its own.
template <typename T>
constexpr bool is_table() {
  if constexpr (detail::is_optional<T>::value || detail::is_vector<T>::value) {
    return detail::SettingsRecord<typename T::value_type>;
  } else {
    return detail::SettingsRecord<T> || detail::is_text_map<T>::value ||
           std::is_same_v<T, CoverFill>;
  }
}

template <typename R>
void write_record(DocumentWriter& w, const std::string& path, const R& record);

// A field written as tables: a record or fill under a header, a present
// optional record, one array-of-tables entry per list element, a map's entries.
template <typename T>
void write_tables(DocumentWriter& w, const std::string& path, const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    if (value) write_tables(w, path, *value);
  } else if constexpr (detail::is_vector<T>::value) {
    for (const auto& element : value) {
      w.array_table(path);
      write_record(w, path, element);
    }
  } else if constexpr (detail::is_text_map<T>::value) {
    const std::size_t header = w.table(path);
    for (const auto& [key, entry] : value) {
      if constexpr (detail::SettingsRecord<typename T::mapped_type>) {
        write_tables(w, path + "." + key_text(key), entry);
      } else {
        w.value(key, plain_text(entry));
      }
    }
    w.drop_bare_header(header);
  } else if constexpr (std::is_same_v<T, CoverFill>) {
    w.table(path);
    serialize_cover_fill_toml(w, value);
  } else {
    const std::size_t header = w.table(path);
    write_record(w, path, value);
    w.drop_bare_header(header);
  }
}

// The plain values of the record in declaration order (an empty list of
// records as `[]`), then its tables in declaration order.
template <typename R>
void write_record(DocumentWriter& w, const std::string& path, const R& record) {
  constexpr detail::Table<R> table = detail::table_of<R>();
  for (const detail::Field<R>& field : table.fields) {
    std::visit(
        [&](auto member) {
          using M = detail::member_type_t<decltype(member)>;
          if constexpr (detail::holds_kind<R, M>()) {
            const M& value = record.*member;
            if constexpr (is_table<M>()) {
              if constexpr (detail::is_vector<M>::value) {
                if (value.empty()) w.value(field.key, "[]");
              }
            } else if constexpr (detail::is_optional<M>::value) {
              if (value) w.value(field.key, plain_text(*value));
            } else {
              if constexpr (std::is_same_v<M, std::string>) {
                if (field.has(detail::kOmitEmpty) && value.empty()) return;
              }
              w.value(field.key, plain_text(value));
            }
          }
        },
        field.member);
  }
  for (const detail::Field<R>& field : table.fields) {
    std::visit(
        [&](auto member) {
          using M = detail::member_type_t<decltype(member)>;
          if constexpr (detail::holds_kind<R, M>() && is_table<M>()) {
            const std::string child =
                path.empty() ? std::string(field.key) : path + "." + std::string(field.key);
            write_tables(w, child, record.*member);
          }
        },
        field.member);
  }
}

std::string write_document(const AppConfig& c) {
  DocumentWriter w;
  write_record(w, "", c);
  return w.finish();
}

}  // namespace

Result<std::string, std::string> serialize_app_config(const AppConfig& config) {
  try {
    return write_document(config);
  } catch (WriteFailure& failure) {
    return Err(std::move(failure.message));
  }
}

Result<std::string, std::string> normalize_config_text(std::string_view text) {
  Result<AppConfig, ReadError> config = parse_app_config(text);
  if (!config) return Err(config.error().to_string());
  return serialize_app_config(*config);
}

}  // namespace dl::config
