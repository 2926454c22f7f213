/*
 * Builds an events table whose cells depend only on the fight ids, the row index and the column
 * index, writes it as Parquet, and renders it as text for comparison. The schema drives the rest:
 * make_events creates one array per field, fills the first five by position and the remaining ones
 * by type, and joins them into a batch. write_events finds the runs of equal fight ids in that
 * batch and flushes after each one. render_rows works on any batch, so the same text form serves
 * for generated rows and for rows read back from a file. Failures are reported through EXPECT
 * inside these helpers, so they show up in the calling test.
 */
#include "events_fixture.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>

namespace dl::columnar::testing {

Schema events_schema() {
  const std::vector<std::pair<const char*, Type>> optional = {
      {"spell_id", Type::UInt32},         {"amount", Type::Int64},
      {"overhealing", Type::Int64},       {"overkill", Type::Int32},
      {"absorbed", Type::Int64},          {"resisted", Type::Int64},
      {"blocked", Type::Int64},           {"critical", Type::Boolean},
      {"miss_type", Type::Utf8},          {"school", Type::UInt8},
      {"aura_type", Type::Utf8},          {"stacks", Type::UInt32},
      {"power_type", Type::Int32},        {"over_energize", Type::Int64},
      {"adv_power_type", Type::Int32},    {"adv_power_current", Type::Int64},
      {"adv_actor_id", Type::UInt32},     {"extra_spell_id", Type::UInt32},
      {"fail_reason", Type::Utf8},        {"ability_hint", Type::Utf8},
      {"environmental_type", Type::Utf8}, {"ui_map_id", Type::UInt32},
      {"pos_x", Type::Float32},           {"pos_y", Type::Float32},
      {"facing", Type::Float32},          {"is_off_hand", Type::Boolean},
      {"current_hp", Type::Int64},        {"max_hp", Type::Int64},
      {"support_actor_id", Type::UInt32}, {"absorb_caster_id", Type::UInt32},
      {"shield_spell_id", Type::UInt32},  {"raw_amount", Type::Int64},
      {"source_marker", Type::UInt8},     {"dest_marker", Type::UInt8},
  };
  Schema s;
  // make_events relies on this order: columns 0 to 4 are the required ones and everything from 5
  // on is optional. A new required field needs its own append there, or the column lengths no
  // longer match.
  s.fields = {{"fight_id", Type::UInt32, false},
              {"t_ms", Type::UInt32, false},
              {"event_type", Type::Utf8, false},
              {"source_actor_id", Type::UInt32, false},
              {"dest_actor_id", Type::UInt32, false}};
  for (const auto& [name, type] : optional) s.fields.push_back({name, type, true});
  s.metadata = {{"dusklanterns.package_version", "3"}};
  return s;
}

std::vector<uint32_t> repeat(uint32_t fight_id, size_t count) {
  return std::vector<uint32_t>(count, fight_id);
}

namespace {

const char* const kTexts[] = {
    "SPELL_DAMAGE", "SWING_DAMAGE_LANDED", "Überschild ✓", "", "SPELL_AURA_APPLIED", "x"};

void append_value(Array& a, size_t row, size_t column) {
  uint64_t i = row;
  switch (a.type()) {
    // The sum is taken in 64 bits and then cut to 32. Row 1 in column 5 gives 2654435761 + 485 =
    // 2654436246, which is above 2^31.
    case Type::UInt32: a.append(uint32_t(i * 2654435761u + column * 97)); break;
    case Type::UInt8: a.append(uint8_t(i * 7 + column)); break;
    // Odd rows are negative: row 2 gives 62 and row 3 gives -94.
    case Type::Int32: a.append(int32_t(i % 2 ? -int64_t(i * 31) - 1 : int64_t(i * 31))); break;
    case Type::Int64: {
      // The values outgrow 32 bits from row 1 on: row 3 in column 6 gives -(12884901933 - 102) =
      // -12884901831.
      int64_t v = int64_t(i) * 4294967311LL - int64_t(column * 17);
      a.append(i % 2 ? -v : v);
      break;
    }
    // Steps of a quarter are exact in binary, so no rounding enters the comparison with other
    // readers' text.
    case Type::Float32: a.append(float((int(i % 1000) - 500) * 0.25f + float(column))); break;
    case Type::Boolean: a.append((i + column) % 3 == 0); break;
    case Type::Utf8: (void)a.append_text(kTexts[(i + column) % 6]); break;
  }
}

}  // namespace

RecordBatch make_events(const std::vector<uint32_t>& fight_ids,
                        const std::vector<size_t>& all_absent) {
  Schema schema = events_schema();
  std::vector<Array> columns;
  for (const Field& f : schema.fields) {
    columns.emplace_back(f.type);
    columns.back().reserve(fight_ids.size(), fight_ids.size() * 8);
  }
  // A single cursor walks `all_absent` alongside the rows, so the list must be ascending and free
  // of duplicates. With {9, 4} the cursor waits at 9 while row 4 goes by, and row 4 keeps its
  // values.
  size_t absent_next = 0;
  for (size_t row = 0; row < fight_ids.size(); ++row) {
    bool absent = absent_next < all_absent.size() && all_absent[absent_next] == row;
    if (absent) ++absent_next;
    // The required columns get a value in every row, whatever `all_absent` says. The empty entry
    // of kTexts is replaced for the event type, so that column never holds an empty text.
    columns[0].append(fight_ids[row]);
    columns[1].append(uint32_t(row * 13));
    (void)columns[2].append_text(kTexts[row % 6][0] ? kTexts[row % 6] : "UNIT_DIED");
    columns[3].append(uint32_t(row % 40));
    columns[4].append(uint32_t(row % 2 ? 0 : row % 45));
    for (size_t c = 5; c < columns.size(); ++c) {
      // Each optional column is null in every fifth row, at an offset that depends on the column:
      // column 5 in rows 0, 5, 10, column 6 in rows 1, 6, 11.
      if (absent || (row * 7 + c * 3) % 5 == 0) {
        columns[c].append_null();
      } else {
        append_value(columns[c], row, c);
      }
    }
  }
  Result<RecordBatch> batch = RecordBatch::make(std::move(schema), std::move(columns));
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one.
  EXPECT_TRUE(batch.ok()) << (batch ? "" : batch.error().message);
  return std::move(batch).value();
}

std::string write_events(const RecordBatch& batch) {
  WriterProperties props;
  props.max_row_group_rows = 65536;
  Result<ParquetWriter> writer = ParquetWriter::open(batch.schema, props);
  EXPECT_TRUE(writer.ok());
  const Array* fights = batch.column("fight_id", Type::UInt32);
  size_t start = 0;
  // The loop goes one step past the last row so that the final run is written too. The end test
  // comes first and keeps value() from reading there. Ids {1, 1, 2} give write(0, 2) and then
  // write(2, 1); an empty batch writes nothing and goes straight to close().
  for (size_t row = 1; row <= batch.num_rows; ++row) {
    if (row == batch.num_rows || fights->value<uint32_t>(row) != fights->value<uint32_t>(start)) {
      Status w = writer->write(batch, start, row - start);
      EXPECT_TRUE(w.ok()) << (w ? "" : w.error().message);
      Status f = writer->flush();
      EXPECT_TRUE(f.ok());
      start = row;
    }
  }
  Result<std::string> file = writer->close();
  EXPECT_TRUE(file.ok());
  return std::move(file).value();
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (uint8_t(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string> render_rows(const RecordBatch& batch) {
  std::vector<std::string> lines(batch.num_rows);
  for (size_t c = 0; c < batch.columns.size(); ++c) {
    const Array& a = batch.columns[c];
    for (size_t row = 0; row < batch.num_rows; ++row) {
      std::string& line = lines[row];
      if (c > 0) line += '\t';
      if (a.is_null(row)) {
        line += "null";
        continue;
      }
      switch (a.type()) {
        case Type::UInt32: line += std::to_string(a.value<uint32_t>(row)); break;
        case Type::UInt8: line += std::to_string(a.value<uint8_t>(row)); break;
        case Type::Int32: line += std::to_string(a.value<int32_t>(row)); break;
        case Type::Int64: line += std::to_string(a.value<int64_t>(row)); break;
        case Type::Boolean: line += a.value<uint8_t>(row) ? "true" : "false"; break;
        case Type::Utf8: line += json_quote(a.text(row)); break;
        case Type::Float32: {
          char buf[32];
          // The float is widened first, so the text is the shortest one that identifies the
          // double. to_chars writes no terminator, hence the append up to r.ptr.
          auto r = std::to_chars(buf, buf + sizeof buf, double(a.value<float>(row)));
          line.append(buf, r.ptr);
          break;
        }
      }
    }
  }
  return lines;
}

}  // namespace dl::columnar::testing
