// The lines of a text split (and decoded) ahead of the parser, and the
// parser fed with them in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/utf8.hpp"
#include "wcl-parser/detail/context.hpp"

namespace dl::wcl {

using detail::Context;
using detail::line_columns;
using detail::routing;
using detail::swing_key;

struct SliceParser::Impl {
  Context ctx;
  Impl(RowSink* sink, size_t block_rows, const LateChanges* known) : ctx(sink, block_rows, known) {}
};

SliceParser::SliceParser(RowSink* sink, size_t block_rows, const LateChanges* known)
    : impl_(std::make_unique<Impl>(sink, block_rows, known)) {}
SliceParser::~SliceParser() = default;

void SliceParser::split(SplitLines& lines) {
  impl_->ctx.count_unreadable_stamps(lines.unreadable_stamps);
  Context& ctx = impl_->ctx;
  const size_t count = lines.lines.size();
  for (size_t k = 0; k < count; ++k) {
    const SplitLines::Line& l = lines.lines[k];
    // A line decoded ahead was written on another processor: the parts the
    // parser reads are fetched a few lines early.
    if (k + 4 < count && lines.lines[k + 4].ahead >= 0) {
      const AheadLine& next = lines.ahead[size_t(lines.lines[k + 4].ahead)];
      const char* row = reinterpret_cast<const char*>(&next.columns);
      for (size_t at = 0; at < sizeof(WclEvent); at += 64) __builtin_prefetch(row + at);
      const char* event = reinterpret_cast<const char*>(&next.event);
      for (size_t at = 0; at < offsetof(WclLineEvent, order); at += 64)
        __builtin_prefetch(event + at);
    }
    if (l.ahead >= 0)
      ctx.ahead_line(l.stamp, *l.route, lines.ahead[size_t(l.ahead)]);
    else
      ctx.split_line(l.stamp, l.fields < 0 ? nullptr : &lines.fields[size_t(l.fields)], l.route);
  }
}

uint8_t SliceParser::block_length() const { return impl_->ctx.block_length(); }

namespace {

// Decodes a line as the parser does when its state holds `block` and, for
// whether blocks are present, `present_before` (-1 not known, 0 or 1;
// updated as the parser would update it), and notes what was assumed.
void decode_ahead(const LineRoute& route, const Fields& f, size_t full_block, size_t block,
                  int8_t& present_before, AheadLine& a) {
  WclLineEvent& e = a.event;
  e.reset();
  a.needs = AheadLine::Needs::nothing;
  if (route.route == Route::absorbed) {
    decode_absorbed(f, e);
  } else {
    const EventSchema& schema = *route.schema;
    bool present = false;
    if (schema.has_advanced_block && !schema.is_special) {
      a.block = uint8_t(block);
      a.guess = advanced_block_guess(schema, f.size(), full_block, block);
      if (schema.ends_in_damage) {
        present_before = int8_t(a.guess);
        a.needs = AheadLine::Needs::block;
      } else {
        a.needs = AheadLine::Needs::block_and_presence;
      }
      present = present_before < 0 ? a.guess : present_before != 0;
      a.present = present;
    }
    decode_schema_line(schema, route.event_type, full_block, block, present, f, e);
  }
  a.columns = WclEvent{};
  line_columns(e, a.columns);
  a.swing_key = e.kind == EventKind::swing_damage || e.kind == EventKind::swing_damage_landed
                    ? swing_key(e)
                    : 0;
}

}  // namespace

void split_lines(std::string_view text, bool last, SplitLines& out, DecodeAhead ahead) {
  out.lines.clear();
  out.fixed.clear();
  out.unreadable_stamps = 0;
  const Context& routes = routing();
  // The parser's state as this text's lines would leave it, from the
  // assumed block length on: what the lines are decoded with.
  const size_t full_block = routes.tables().advanced_field_count;
  size_t block = std::min<size_t>(ahead.block, full_block);
  int8_t present_before = -1;
  out.block_after = uint8_t(block);
  size_t used = 0;     // field lists filled
  size_t decoded = 0;  // lines decoded ahead
  size_t pos = 0;
  // Text without a byte above 0x7F needs no check line by line.
  const bool ascii = is_ascii(text);
  for (;;) {
    std::string_view raw;
    if (last) {
      if (pos != 0) return;
      raw = text;
      pos = 1;
    } else {
      const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
      if (nl == nullptr) return;
      const size_t end = size_t(static_cast<const char*>(nl) - text.data());
      raw = text.substr(pos, end - pos);
      pos = end + 1;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const bool fixed = !ascii && !is_valid_utf8(raw);
    if (fixed) raw = out.fixed.emplace_back(utf8_lossy(raw));
    if (raw.empty()) continue;
    SplitLines::Line line{SplitLines::kNoStamp, -1, -1, nullptr};
    std::string_view event_text = raw;
    if (auto split = split_timestamp(raw)) {
      event_text = split->second;
      if (auto t = parse_stamp_ms(split->first))
        line.stamp = *t;
      else
        ++out.unreadable_stamps;
    }
    if (used == out.fields.size()) out.fields.emplace_back().reserve(64);
    Fields& fields = out.fields[used];
    // The rest of the text after the line may be read (not after a repaired one).
    split_event_fields(event_text, fields,
                       fixed ? 0 : size_t(text.data() + text.size() - event_text.data()));
    const LineRoute* route = routes.route(fields[0]);
    if (route != nullptr) {
      line.route = route;
      if (ahead.on && (route->route == Route::schema || route->route == Route::absorbed)) {
        // Decoded from fields that the next line's split overwrites: the
        // parser splits the text again in the rare case it decodes again.
        if (decoded == out.ahead.size()) out.ahead.emplace_back();
        AheadLine& a = out.ahead[decoded];
        line.ahead = int32_t(decoded++);
        decode_ahead(*route, fields, full_block, block, present_before, a);
        a.text = event_text;
      } else {
        line.fields = int32_t(used++);
        if (ahead.on && route->route == Route::version) {
          block = std::min<size_t>(
              advanced_block_length(parse_log_version(fields).format_version), full_block);
          present_before = -1;
          out.block_after = uint8_t(block);
        }
      }
    } else if (line.stamp == SplitLines::kNoStamp) {
      continue;
    }
    out.lines.push_back(line);
  }
}

bool SliceParser::replay_needed() const { return impl_->ctx.replay_needed(); }
const LateChanges& SliceParser::late() const { return impl_->ctx.late(); }

WclParser SliceParser::finish(std::string_view report_id) { return impl_->ctx.finish(report_id); }

}  // namespace dl::wcl
