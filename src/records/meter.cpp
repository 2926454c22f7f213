#include "records/meter.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/huge_pages.hpp"
#include "base/jobs.hpp"
#include "json/record.hpp"
#include "records/meter_events.hpp"

namespace dl::records {

void write_damage_event_members_json(json::Writer& w, const DamageEvent& e) {
  w.key("t");
  w.u64(e.t);
  if (e.ms) {
    w.key("ms");
    w.u64(*e.ms);
  }
  w.key("source");
  w.string(e.source);
  w.key("target");
  w.u64(e.target);
  w.key("spell_id");
  w.u64(e.spell_id);
  w.key("kind");
  w.string(e.kind);
  w.key("amount");
  w.i64(e.amount);
  w.key("over");
  w.i64(e.over);
  w.key("pet");
  w.boolean(e.pet);
  if (e.pet_name) {
    w.key("pet_name");
    w.string(*e.pet_name);
  }
  w.key("crit");
  w.boolean(e.crit);
  if (e.absorbed != 0) {
    w.key("absorbed");
    w.i64(e.absorbed);
  }
  if (e.miss) {
    w.key("miss");
    w.string(*e.miss);
  }
  if (e.raw) {
    w.key("raw");
    w.i64(*e.raw);
  }
  if (e.victim) {
    w.key("victim");
    w.string(*e.victim);
  }
  if (e.shield) {
    w.key("shield");
    w.boolean(true);
  }
}

void write_damage_event(json::Writer& w, const DamageEvent& e) {
  w.begin_object();
  write_damage_event_members_json(w, e);
  w.end_object();
}

namespace {

// The meter command writes up to millions of rows: straight into the text, with
// the writers' escape rules and number forms.
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <typename I>
void put_int(std::string& out, I v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

template <typename Row>
void put_event(std::string& out, const Row& e) {
  out += "{\"t\":";
  put_int(out, e.t);
  if (e.ms) {
    out += ",\"ms\":";
    put_int(out, *e.ms);
  }
  out += ",\"source\":";
  put_string(out, e.source);
  out += ",\"target\":";
  put_int(out, e.target);
  out += ",\"spell_id\":";
  put_int(out, e.spell_id);
  out += ",\"kind\":";
  put_string(out, e.kind);
  out += ",\"amount\":";
  put_int(out, e.amount);
  out += ",\"over\":";
  put_int(out, e.over);
  out += e.pet ? ",\"pet\":true" : ",\"pet\":false";
  if (e.pet_name) {
    out += ",\"pet_name\":";
    put_string(out, *e.pet_name);
  }
  out += e.crit ? ",\"crit\":true" : ",\"crit\":false";
  if (e.absorbed != 0) {
    out += ",\"absorbed\":";
    put_int(out, e.absorbed);
  }
  if (e.miss) {
    out += ",\"miss\":";
    put_string(out, *e.miss);
  }
  if (e.raw) {
    out += ",\"raw\":";
    put_int(out, *e.raw);
  }
  if (e.victim) {
    out += ",\"victim\":";
    put_string(out, *e.victim);
  }
  if (e.shield) out += ",\"shield\":true";
  out += '}';
}

}  // namespace

void write_damage_event_json(std::string& out, const DamageEvent& e) { put_event(out, e); }

namespace {

std::size_t digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}
std::size_t digits_signed(std::int64_t v) {
  return v < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(v)) : digits(static_cast<std::uint64_t>(v));
}
template <typename Text>
std::size_t optional_size(const std::optional<Text>& s, std::size_t key) {
  return s ? key + s->size() + 2 : 0;
}

// The length put_event writes for `e` when its texts need no escapes; a
// text with escapes makes the list outgrow the estimate, nothing worse.
template <typename Row>
std::size_t event_size(const Row& e) {
  std::size_t n = 91 + digits(e.t) + digits(e.target) + digits(e.spell_id) + digits_signed(e.amount) +
                  digits_signed(e.over) + e.source.size() + e.kind.size();
  if (e.ms) n += 6 + digits(*e.ms);
  if (!e.pet) ++n;
  if (!e.crit) ++n;
  n += optional_size(e.pet_name, 12) + optional_size(e.miss, 8) + optional_size(e.victim, 10);
  if (e.absorbed != 0) n += 12 + digits_signed(e.absorbed);
  if (e.raw) n += 7 + digits_signed(*e.raw);
  if (e.shield) n += 14;
  return n;
}

}  // namespace

namespace {

template <typename Rows>
void encode_result(std::string& out, const Rows& rows) {
  // One allocation of the final size: a growing text of hundreds of
  // megabytes would be copied on every doubling. Its fresh pages are asked
  // for as huge pages: a fault per 4 KiB page costs more than writing it.
  std::size_t size = out.size() + rows.size() + 2;
  {
    auto in = rows.reader(0);
    for (std::size_t i = 0; i < rows.size(); ++i) size += event_size(in.next());
  }
  out.reserve(size);
  advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  out += '[';
  auto in = rows.reader(0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    put_event(out, in.next());
  }
  out += ']';
}

template <typename Rows>
void encode_result_parallel(std::string& out, const Rows& rows, unsigned threads,
                            std::size_t min_rows) {
  const std::size_t parts =
      std::min<std::size_t>(threads, min_rows == 0 ? rows.size() : rows.size() / min_rows);
  if (parts <= 1) {
    encode_result(out, rows);
    return;
  }
  // Each part's rows, comma-joined, into a text of its own, a thread a part;
  // then the calling thread appends them in order. Every text is on huge
  // pages where the kernel has them (see above).
  std::vector<std::string> texts(parts);
  run_jobs(parts, static_cast<unsigned>(parts), [&](std::size_t part) {
    const std::size_t first = rows.size() * part / parts;
    const std::size_t last = rows.size() * (part + 1) / parts;
    std::size_t size = last - first;
    {
      auto in = rows.reader(first);
      for (std::size_t i = first; i < last; ++i) size += event_size(in.next());
    }
    std::string& text = texts[part];
    text.reserve(size);
    advise_huge_pages(text.data(), text.capacity());
    auto in = rows.reader(first);
    for (std::size_t i = first; i < last; ++i) {
      if (i != first) text += ',';
      put_event(text, in.next());
    }
  });
  std::size_t size = out.size() + parts + 1;
  for (const std::string& text : texts) size += text.size();
  out.reserve(size);
  advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  out += '[';
  for (std::size_t part = 0; part < parts; ++part) {
    if (part != 0) out += ',';
    out += texts[part];
    std::string().swap(texts[part]);
  }
  out += ']';
}

}  // namespace

void encode_damage_events_result(std::string& out, const std::vector<DamageEvent>& rows) {
  encode_result(out, DamageEventRows{rows});
}
void encode_damage_events_result(std::string& out, const MeterEvents& rows) {
  encode_result(out, rows);
}
void encode_damage_events_result_parallel(std::string& out, const std::vector<DamageEvent>& rows,
                                          unsigned threads, std::size_t min_rows) {
  encode_result_parallel(out, DamageEventRows{rows}, threads, min_rows);
}
void encode_damage_events_result_parallel(std::string& out, const MeterEvents& rows,
                                          unsigned threads, std::size_t min_rows) {
  encode_result_parallel(out, rows, threads, min_rows);
}

const json::RecordDesc& describe(const EngineRelease*) {
  static const auto desc = json::Record<EngineRelease>("EngineRelease")
                               .required("version", &EngineRelease::version)
                               .required("api", &EngineRelease::api)
                               .required("url", &EngineRelease::url)
                               .required("sha256", &EngineRelease::sha256)
                               .required("signature", &EngineRelease::signature)
                               .done();
  return desc;
}

std::string write_engine_release_pretty_json(const EngineRelease& release) {
  return *json::write_text(release, json::Style::Pretty);
}

}  // namespace dl::records
