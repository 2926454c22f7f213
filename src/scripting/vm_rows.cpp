// The event rows that scripts read: __find, __all, __track and __lastT over
// a pull's store, and the row objects the engine host asks for. Rows become
// plain objects by a builder function compiled once per store over
// zero-copy views of the store's batches.
#include "scripting/detail/vm_impl.hpp"

#include "json/value.hpp"
#include "json/write.hpp"

#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/GCAPI.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/String.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace dl::scripting::detail {

namespace {

// Distinct short texts per column kept as shared strings.
constexpr std::size_t kTextCacheLimit = 4096;

// Equal short ASCII texts of a column share one pinned atom; longer or non-ASCII texts are copied
// into a new string on each call. `col` has to index vm.text_caches, so the caches must be sized
// for the store's columns before this runs.
bool text_value(JSContext* cx, Vm::Impl& vm, std::size_t col, std::string_view text,
                JS::MutableHandleValue out) {
  bool ascii = text.size() <= 64;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // JS_AtomizeAndPinStringN takes each byte as one Latin-1 character, so a UTF-8 sequence would
  // come out as several wrong characters; such texts go to the UTF-8 copy below.
  if (ascii) {
    TextCache& cache = vm.text_caches[col];
    auto it = cache.atoms.find(std::string(text));
    if (it != cache.atoms.end()) {
      out.setString(it->second);
      return true;
    }
    // A full cache evicts nothing: the texts it has stay shared and new ones are copied, which
    // bounds the memory that pinning holds for good. The pin is also what lets the cache keep bare
    // pointers, as the collector leaves pinned atoms alone.
    if (cache.atoms.size() < kTextCacheLimit) {
      JSString* atom = JS_AtomizeAndPinStringN(cx, text.data(), text.size());
      if (atom == nullptr) return false;
      cache.atoms.emplace(std::string(text), atom);
      out.setString(atom);
      return true;
    }
  }
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (s == nullptr) return false;
  out.setString(s);
  return true;
}

// Free callback for buffers the engine only borrows: when it drops such a buffer, the memory stays
// with its owner.
void no_free(void*, void*) {}

// An ArrayBuffer over memory that outlives the runtime (the store's batches
// or the Vm's copies); never handed to script code.
JSObject* external_buffer(JSContext* cx, const void* data, std::size_t bytes) {
  static std::uint64_t empty = 0;
  // Zero bytes need no borrowed memory, so an empty store gets an ordinary empty buffer.
  if (bytes == 0) return JS::NewArrayBuffer(cx, 0);
  impl_of(cx).external_data.insert(data ? data : &empty);
  return JS::NewExternalArrayBuffer(cx, bytes, const_cast<void*>(data ? data : &empty), &no_free);
}

// Which columns hold a value in a row: bit j for column j. Rows of one shape
// are built by one object literal, so the engine makes each object at its
// final shape in one allocation instead of growing it member by member.
using ShapeMask = std::uint64_t;
// One bit per column: shifting a 64-bit mask by 64 or more would be undefined.
constexpr std::size_t kMaxMaskColumns = 64;
// Distinct shapes with a literal of their own; rows of further shapes take
// the member-by-member path.
constexpr std::size_t kMaxShapes = 128;
// Cannot clash with a real code, as those stop at kMaxShapes - 1 = 127. The builder has no case
// for it, so such rows reach its default branch.
constexpr std::uint16_t kOtherShape = 0xFFFF;

// The shape of every row of `store` (an index into `shapes`, or kOtherShape),
// shapes numbered by first appearance.
std::vector<std::uint16_t> row_shapes(const PullEventStore& store, std::vector<ShapeMask>& shapes) {
  // The columns are sorted per batch first, so the row loop tests validity only for the partly
  // null ones. With columns 0 and 2 full and column 1 partly null, a row's mask is 0b101 or, where
  // column 1 has a value, 0b111.
  const auto& columns = store.columns();
  std::vector<std::uint16_t> out(store.size(), kOtherShape);
  shapes.clear();
  // With too many columns for a mask, `shapes` stays empty and the whole store is built member by
  // member.
  if (columns.size() > kMaxMaskColumns) return out;
  std::size_t batches = 0;
  // The loop below reads per_batch[b] of each column up to this count, so the lists must be
  // equally long; a column missing from a batch holds a null pointer there.
  for (const StoreColumn& c : columns) batches = std::max(batches, c.per_batch.size());
  // Per batch: the columns with a value in every row, and those with some nulls.
  std::vector<ShapeMask> full(batches, 0);
  std::vector<std::vector<std::pair<std::size_t, const std::uint8_t*>>> partial(batches);
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const columnar::Array* a = columns[j].per_batch[b];
      // A column that is missing or wholly null in the batch sets no bit. make_builder uses the
      // same test to leave out the column's view, and the two must stay alike, or a literal would
      // read a view that is null.
      if (a == nullptr || a->null_count() == a->length()) continue;
      if (a->null_count() == 0) {
        full[b] |= ShapeMask(1) << j;
      } else {
        // Validity is one byte per row, nonzero for a value, not a packed bitmap.
        partial[b].emplace_back(j, a->validity());
      }
    }
  }
  std::unordered_map<ShapeMask, std::uint16_t> known;
  ShapeMask last_mask = 0;
  std::uint16_t last_code = kOtherShape;
  // Needed because 0 is a real mask, that of a row without values: comparing with the initial
  // last_mask alone would give such a first row kOtherShape.
  bool have_last = false;
  for (std::uint32_t row = 0; row < store.size(); ++row) {
    const PullEventStore::Loc& l = store.loc(row);
    ShapeMask mask = full[l.batch];
    for (const auto& [j, valid] : partial[l.batch]) {
      if (valid[l.row] != 0) mask |= ShapeMask(1) << j;
    }
    // Runs of rows with the same mask reuse the last code and skip the map lookup.
    if (!have_last || mask != last_mask) {
      auto it = known.find(mask);
      if (it != known.end()) {
        last_code = it->second;
      } else if (shapes.size() < kMaxShapes) {
        // The code is the mask's index in `shapes`, which builder_source uses as its case label.
        last_code = std::uint16_t(shapes.size());
        shapes.push_back(mask);
        known.emplace(mask, last_code);
      } else {
        // Only new shapes are turned away once the table is full; rows of the shapes already known
        // still get their code.
        last_code = kOtherShape;
      }
      last_mask = mask;
      have_last = true;
    }
    out[row] = last_code;
  }
  return out;
}

// The builder's source: one function over views of every batch's columns that
// turns a list of row numbers into plain objects, members by column order,
// null cells left out. Rows of a known shape are built by that shape's object
// literal; the others member by member.
std::string builder_source(const PullEventStore& store, const std::vector<ShapeMask>& shapes) {
  // The source has two levels. The outer function runs once per store and keeps the typed views in
  // its closure; the inner one it returns is called for each list, with row numbers or with null
  // for rows 0 to every - 1.
  const auto& columns = store.columns();
  auto num = [](std::size_t j) { return std::to_string(j); };
  // The kinds tested in this text are the numbers make_builder puts into each descriptor, so both
  // have to change together. A descriptor c is [kind, values, validity or null].
  std::string src =
      "(function (locBuf, shapeBuf, cols, dicts) {\n"
      "  'use strict';\n"
      "  var L = new Uint32Array(locBuf), S = new Uint16Array(shapeBuf);\n"
      "  var views = cols.map(function (batch) { return batch.map(function (c) {\n"
      "    if (c === null) return null;\n"
      "    var k = c[0], b = c[1];\n"
      "    var v = k <= 1 ? new Uint8Array(b) : k === 2 ? new Int32Array(b) : (k === 3 || k === 6) ? new Uint32Array(b)"
      " : k === 4 ? new Int32Array(b) : new Float32Array(b);\n"
      "    return { v: v, n: c[2] === null ? null : new Uint8Array(c[2]) };\n"
      "  }); });\n";
  // The expression that reads column j at position k of the current batch; a text column 3 gives
  // D3[V3[k]]. It makes no null test, so its users must know that the cell has a value. For an
  // Int64 the high word is signed and the low one unsigned: words 1 and 5 (high, low) give
  // 4294967301, and words -1 and -1 give -4294967296 + 4294967295 = -1.
  auto value_of = [&](std::size_t j) -> std::string {
    switch (columns[j].type) {
      case columnar::Type::Boolean: return "V" + num(j) + "[k] !== 0";
      case columnar::Type::Utf8: return "D" + num(j) + "[V" + num(j) + "[k]]";
      // A 64-bit integer from its two words: one rounding, as its conversion
      // to a double would do.
      case columnar::Type::Int64: return "(V" + num(j) + "[2 * k + 1] * 4294967296 + (V" + num(j) + "[2 * k] >>> 0))";
      default: return "V" + num(j) + "[k]";
    }
  };
  // `last` starts at -1, which no unsigned batch number equals, so the first row loads its batch's
  // columns.
  src +=
      "  return function (rows, every) {\n"
      "    var n = rows === null ? every : rows.length, out = new Array(n), last = -1, c = null, k = 0, o, x";
  // Each column gets local variables of its own, so that a cell read is one index into a typed
  // array.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    src += ", V" + num(j) + " = null";
    if (columns[j].type == columnar::Type::Utf8) src += ", D" + num(j) + " = null";
  }
  // L holds two words per row, the batch and then the position within it: row 3 is at words 6 and
  // 7. PullEventStore::Loc has to keep that order.
  src +=
      ";\n"
      "    for (var i = 0; i < n; i++) {\n"
      "      var r = rows === null ? i : rows[i], b = L[2 * r];\n"
      "      k = L[2 * r + 1];\n"
      "      if (b !== last) {\n"
      "        last = b;\n"
      "        c = views[b];\n";
  // The column variables change only with the batch, so neighbouring rows of one batch share them.
  // A column without a view becomes null here; no literal for a row of this batch reads it, since
  // its bit is clear.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    src += "        V" + num(j) + " = c[" + num(j) + "] === null ? null : c[" + num(j) + "].v;\n";
    if (columns[j].type == columnar::Type::Utf8) src += "        D" + num(j) + " = dicts[b][" + num(j) + "];\n";
  }
  src +=
      "      }\n"
      "      switch (S[r]) {\n";
  // These literals read cells without a null test, which holds because a row gets this code only
  // if each column named in the mask has a value in it.
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    src += "        case " + num(s) + ": o = {";
    bool first = true;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if ((shapes[s] >> j & 1) == 0) continue;
      if (!first) src += ", ";
      first = false;
      // Names are quoted as JSON, so a quote or backslash in a column name still gives valid
      // source.
      src += json::to_text(json::Value(columns[j].script_name)) + ": " + value_of(j);
    }
    src += "}; break;\n";
  }
  // Taken by rows coded kOtherShape, whose set of values is not known beforehand; hence the null
  // test on each column.
  src +=
      "        default:\n"
      "          o = {};\n";
  // A null x.n means that the column has no validity bytes and so a value in each row of the
  // batch. Going by column order gives the members the same order as in the literals.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const std::string key = json::to_text(json::Value(columns[j].script_name));
    src += "          x = c[" + num(j) + "]; if (x !== null && (x.n === null || x.n[k] !== 0)) o[" + key +
           "] = " + value_of(j) + ";\n";
  }
  src +=
      "      }\n"
      "      out[i] = o;\n"
      "    }\n"
      "    return out;\n"
      "  };\n"
      "})";
  return src;
}

// 64-bit integers are read as pairs of 32-bit words, low word first.
static_assert(std::endian::native == std::endian::little);

// Wraps the columns in buffers, compiles the source for this store and calls the outer function
// once to get the builder. builder_store is set only at the very end, so after a failure on the
// way the next call of rows_to_value starts over.
bool make_builder(JSContext* cx, Vm::Impl& vm, const PullEventStore& store) {
  // The old builder is dropped before text_codes and row_shapes are cleared, because its views
  // point into them.
  vm.builder.reset();
  vm.text_codes.clear();
  vm.row_shapes.clear();
  vm.builder_store = nullptr;
  const auto& columns = store.columns();
  std::size_t batches = 0;
  for (const StoreColumn& c : columns) batches = std::max(batches, c.per_batch.size());
  JS::RootedValueVector dict_values(cx);
  // `dicts` finds the code of a text and `dict_texts` the text of a code. Both borrow their texts
  // from the store, and both run across batches, so a text has the same code in each batch coded
  // here.
  std::vector<std::unordered_map<std::string_view, std::uint32_t>> dicts(columns.size());
  std::vector<std::vector<std::string_view>> dict_texts(columns.size());
  JS::RootedValueVector batch_values(cx);
  // Per batch and text column: its dictionary; undefined for the texts coded
  // here, which share one dictionary per column.
  JS::RootedValueVector batch_dicts(cx);
  // Flat table with the slot b * columns + j: with 5 columns, batch 2 and column 3 is slot 13.
  if (!batch_dicts.resize(batches * columns.size())) return false;
  JS::RootedValue v(cx);
  for (std::size_t b = 0; b < batches; ++b) {
    JS::RootedValueVector descs(cx);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const columnar::Array* a = columns[j].per_batch[b];
      // The null keeps the positions aligned, as the builder finds a column's view by its number
      // j.
      if (a == nullptr || a->null_count() == a->length()) {
        if (!descs.append(JS::NullValue())) return false;
        continue;
      }
      int kind = 0;
      const void* data = nullptr;
      std::size_t bytes = 0;
      const std::size_t n = a->length();
      switch (columns[j].type) {
        case columnar::Type::Boolean: kind = 0; data = a->values<std::uint8_t>(); bytes = n; break;
        case columnar::Type::UInt8: kind = 1; data = a->values<std::uint8_t>(); bytes = n; break;
        case columnar::Type::Int32: kind = 2; data = a->values<std::int32_t>(); bytes = 4 * n; break;
        case columnar::Type::UInt32: kind = 3; data = a->values<std::uint32_t>(); bytes = 4 * n; break;
        case columnar::Type::Float32: kind = 5; data = a->values<float>(); bytes = 4 * n; break;
        // Eight bytes per cell, which the builder views as 2 * n Int32 words because kind 4 maps
        // to Int32Array.
        case columnar::Type::Int64: kind = 4; data = a->values<std::int64_t>(); bytes = 8 * n; break;
        case columnar::Type::Utf8: {
          kind = 6;
          if (a->dictionary_encoded()) {
            // The batch's own codes and dictionary, as the reader gave them.
            const columnar::Array& dict = *a->dictionary();
            JS::RootedValueVector texts(cx);
            // The codes index this array directly, so each entry is taken, in order, whether or
            // not a row uses it.
            for (std::size_t d = 0; d < dict.length(); ++d) {
              if (!text_value(cx, vm, j, dict.text(d), &v) || !texts.append(v)) return false;
            }
            JSObject* array = JS::NewArrayObject(cx, texts);
            if (array == nullptr) return false;
            batch_dicts[b * columns.size() + j].setObject(*array);
            data = a->codes();
            bytes = 4 * n;
            break;
          }
          // The codes are kept in the Vm because the buffer made below only borrows them, and the
          // builder reads them on later calls.
          std::vector<std::uint32_t>& codes = vm.text_codes.emplace_back(n);
          for (std::size_t r = 0; r < n; ++r) {
            // A null cell keeps code 0, the vector's initial value. That code is not read as a
            // text, since null cells are left out of the objects.
            if (a->is_null(r)) continue;
            std::string_view text = a->text(r);
            // The new code is the text's coming position in dict_texts: the cells "a", "b", "a"
            // get 0, 1, 0.
            auto [it, added] = dicts[j].try_emplace(text, std::uint32_t(dict_texts[j].size()));
            if (added) dict_texts[j].push_back(text);
            codes[r] = it->second;
          }
          data = codes.data();
          bytes = 4 * n;
          break;
        }
      }
      // Rooted, as the allocations that follow may start a collection.
      JS::RootedObject values(cx, external_buffer(cx, data, bytes));
      if (!values) return false;
      JS::RootedValue validity(cx, JS::NullValue());
      // Without validity bytes the descriptor's third part stays null, which the builder reads as
      // no nulls.
      if (a->validity() != nullptr) {
        JSObject* valid = external_buffer(cx, a->validity(), n);
        if (valid == nullptr) return false;
        validity.setObject(*valid);
      }
      JS::RootedValueArray<3> parts(cx);
      parts[0].setInt32(kind);
      parts[1].setObject(*values);
      parts[2].set(validity);
      JSObject* desc = JS::NewArrayObject(cx, parts);
      if (desc == nullptr || !descs.append(JS::ObjectValue(*desc))) return false;
    }
    JSObject* batch = JS::NewArrayObject(cx, descs);
    if (batch == nullptr || !batch_values.append(JS::ObjectValue(*batch))) return false;
  }
  // The shared dictionaries are made only now, since their texts keep growing until the last batch
  // is coded. Columns of other types get a null, so that j still finds the right entry.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].type != columnar::Type::Utf8) {
      if (!dict_values.append(JS::NullValue())) return false;
      continue;
    }
    JS::RootedValueVector texts(cx);
    for (std::string_view t : dict_texts[j]) {
      if (!text_value(cx, vm, j, t, &v) || !texts.append(v)) return false;
    }
    JSObject* dict = JS::NewArrayObject(cx, texts);
    if (dict == nullptr || !dict_values.append(JS::ObjectValue(*dict))) return false;
  }
  JS::RootedValueVector per_batch(cx);
  // Makes the table the builder reads as dicts[b][j]: the batch's own dictionary where it brought
  // one, else the column's shared one.
  for (std::size_t b = 0; b < batches; ++b) {
    JS::RootedValueVector row(cx);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const JS::Value& own = batch_dicts[b * columns.size() + j];
      if (!row.append(own.isUndefined() ? dict_values[j] : own)) return false;
    }
    JSObject* array = JS::NewArrayObject(cx, row);
    if (array == nullptr || !per_batch.append(JS::ObjectValue(*array))) return false;
  }
  static_assert(sizeof(PullEventStore::Loc) == 8);
  // The locations are borrowed as one block starting at the first, 8 bytes each, so the store has
  // to keep them contiguous and in place while the builder is in use.
  JS::RootedObject locs(cx, external_buffer(cx, store.size() ? &store.loc(0) : nullptr, 8 * store.size()));
  if (!locs) return false;
  JS::RootedObject cols(cx, JS::NewArrayObject(cx, batch_values));
  JS::RootedObject dict_array(cx, JS::NewArrayObject(cx, per_batch));
  if (!cols || !dict_array) return false;

  std::vector<ShapeMask> shapes;
  // Kept in the Vm, not in a local, because the builder's S view reads this memory on later calls.
  vm.row_shapes = row_shapes(store, shapes);
  JS::RootedObject shape_buffer(
      cx, external_buffer(cx, vm.row_shapes.empty() ? nullptr : vm.row_shapes.data(), 2 * vm.row_shapes.size()));
  if (!shape_buffer) return false;
  const std::string src = builder_source(store, shapes);
  JS::CompileOptions options(cx);
  options.setFileAndLine("row_builder", 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  // Borrowed leaves the text with `src`, which lives until the evaluation is over.
  if (!text.init(cx, src.data(), src.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedValue factory(cx);
  // The source is one parenthesised function expression, so evaluating it gives the outer function
  // without running it.
  if (!JS::Evaluate(cx, options, text, &factory)) return false;
  JS::RootedValueArray<4> args(cx);
  // The order is that of the outer function's parameters: locBuf, shapeBuf, cols, dicts.
  args[0].setObject(*locs);
  args[1].setObject(*shape_buffer);
  args[2].setObject(*cols);
  args[3].setObject(*dict_array);
  JS::RootedValue fn(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, factory, args, &fn)) return false;
  // The persistent root keeps the function between calls, and through its closure the views and
  // dictionaries.
  vm.builder = std::make_unique<JS::PersistentRootedValue>(cx, fn);
  vm.builder_store = &store;
  return true;
}

// The builder's objects all stay reachable until it returns, so a collection
// while it runs would only mark them: the heap size that starts the first
// collection is raised to cover them, never past the heap limit.
void make_room_for(JSContext* cx, std::size_t rows) {
  constexpr std::size_t kBytesPerRow = 104;  // an object of eight members and its slot in the list
  const std::size_t limit = JS_GetGCParameter(cx, JSGC_MAX_BYTES);
  const std::size_t wanted = std::min(std::size_t(JS_GetGCParameter(cx, JSGC_BYTES)) + rows * kBytesPerRow, limit);
  // The threshold is set in MiB, and the 1 makes up for the fraction cut off. With 50 MiB in use
  // and 1,000,000 rows, 52,428,800 + 104,000,000 bytes come to 149 whole MiB, so 150 is asked for.
  const auto mb = std::uint32_t((wanted >> 20) + 1);
  // The threshold is only ever raised here: a small list after a large one leaves it as it is.
  if (mb > JS_GetGCParameter(cx, JSGC_ALLOCATION_THRESHOLD)) JS_SetGCParameter(cx, JSGC_ALLOCATION_THRESHOLD, mb);
}

// Free callback of the buffer made in rows_to_value: it gets the list object itself, not its data,
// and runs when the engine lets go of the buffer.
void free_rows(void*, void* rows) { delete static_cast<PullEventStore::RowList*>(rows); }

// `rows` (none: every row of the store) as the builder's objects; the list is
// handed over to the engine as the buffer of the builder's argument, without
// a copy.
bool rows_to_value(JSContext* cx, Vm::Impl& vm, const PullEventStore& store,
                   std::optional<PullEventStore::RowList> given, JS::MutableHandleValue out) {
  // The builder is reused as long as the store's address is the same; taking turns between two
  // stores compiles it anew at each change.
  if (vm.builder_store != &store && !make_builder(cx, vm, store)) return false;
  make_room_for(cx, given ? given->size() : store.size());
  JS::RootedValueArray<2> args(cx);
  // This is the builder's `every`, read only when its first argument is null.
  args[1].setNumber(double(store.size()));
  if (!given) {
    args[0].setNull();
    JS::RootedValue builder(cx, *vm.builder);
    return JS::Call(cx, JS::UndefinedHandleValue, builder, args, out);
  }
  PullEventStore::RowList& rows = *given;
  JS::RootedObject buffer(cx);
  // An empty list has no data to lend, so it gets an ordinary empty buffer.
  if (rows.empty()) {
    buffer = JS::NewArrayBuffer(cx, 0);
  } else {
    // The list moves to the heap so that the object and its data outlive this call, for as long as
    // the engine holds the buffer.
    auto owned = std::make_unique<PullEventStore::RowList>(std::move(rows));
    buffer = JS::NewExternalArrayBuffer(cx, 4 * owned->size(), owned->data(), &free_rows, owned.get());
    // From here the engine owns the list and free_rows deletes it. If no buffer was made, `owned`
    // still deletes it, so it is freed once either way.
    if (buffer) owned.release();
  }
  if (!buffer) return false;
  JS::RootedValue list(cx);
  {
    // new Uint32Array(buffer) through the realm's constructor.
    JS::RootedValue ctor(cx);
    JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
    JS::RootedObject proto(cx);
    // This yields the Uint32Array constructor, not its prototype, despite the variable's name;
    // Construct below needs the constructor.
    if (!JS_GetClassObject(cx, JSProto_Uint32Array, &proto)) return false;
    JS::RootedValueArray<1> view_args(cx);
    view_args[0].setObject(*buffer);
    JS::RootedObject made(cx);
    JS::RootedValue proto_value(cx, JS::ObjectValue(*proto));
    if (!JS::Construct(cx, proto_value, view_args, &made)) return false;
    list.setObject(*made);
  }
  args[0].set(list);
  JS::RootedValue builder(cx, *vm.builder);
  return JS::Call(cx, JS::UndefinedHandleValue, builder, args, out);
}

// Takes a filter as text and a flag. With the flag false it returns a list of row objects, which
// may be empty; with it true, the first object or null. Missing arguments, wrong types and a
// filter that does not parse are thrown to the script as errors.
bool native_find(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 2) return argument_error(cx, args.length(), 2);
  if (!args[0].isString()) return conversion_error(cx, args[0], "string");
  if (!args[1].isBoolean()) return conversion_error(cx, args[1], "bool");
  Vm::Impl& vm = impl_of(cx);
  auto filter = parse_filter(utf8_of(cx, args[0].toString()));
  if (!filter) {
    throw_error(cx, "Error converting from js 'filter' into type 'Filter': " + filter.error());
    return false;
  }
  const bool first = args[1].toBoolean();
  PullEventStore::RowList rows = vm.store->filter(*filter, first);
  if (first) {
    if (rows.empty()) {
      args.rval().setNull();
      return true;
    }
    // rows_to_value gives a list even for a single row, so the object is taken out of it.
    JS::RootedValue list(cx);
    if (!rows_to_value(cx, vm, *vm.store, std::move(rows), &list)) return false;
    JS::RootedObject array(cx, &list.toObject());
    return JS_GetElement(cx, array, 0, args.rval());
  }
  return rows_to_value(cx, vm, *vm.store, std::move(rows), args.rval());
}

// Passing no list spares making one with each row number: the builder counts through the store
// itself.
bool native_all(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Vm::Impl& vm = impl_of(cx);
  return rows_to_value(cx, vm, *vm.store, std::nullopt, args.rval());
}

// Returns a list of points {t, x, y, facing} from the rows the store lists for an actor id. An id
// without rows, or a store without usable x and y columns, gives an empty list and no error.
bool native_track(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return argument_error(cx, args.length(), 1);
  if (!args[0].isNumber()) return conversion_error(cx, args[0], "f64");
  const double d = args[0].toNumber();
  std::uint32_t id = 0;
  // The number is clamped first because casting a double outside the target's range is undefined.
  // NaN and -3 become 0, 7.9 becomes 7 and 1e10 becomes 4294967295.
  if (std::isnan(d) || d <= 0) {
    id = 0;
  } else if (d >= 4294967295.0) {
    id = 4294967295u;
  } else {
    id = std::uint32_t(d);
  }
  Vm::Impl& vm = impl_of(cx);
  const PullEventStore& store = *vm.store;
  JS::RootedValueVector points(cx);
  const PullEventStore::RowList* rows = store.adv_actor_rows(id);
  const StoreColumn* xs = nullptr;
  const StoreColumn* ys = nullptr;
  const StoreColumn* facing = nullptr;
  // If a name occurs twice, the first column with it counts.
  for (const StoreColumn& c : store.columns()) {
    if (c.script_name == "x" && xs == nullptr) xs = &c;
    if (c.script_name == "y" && ys == nullptr) ys = &c;
    if (c.script_name == "facing" && facing == nullptr) facing = &c;
  }
  // The cells are read as floats below, so a column of another type must not get that far.
  const bool usable = xs != nullptr && ys != nullptr && xs->type == columnar::Type::Float32 &&
                      ys->type == columnar::Type::Float32;
  // A facing column of another type counts as missing: the points are still made, with facing
  // null.
  if (facing != nullptr && facing->type != columnar::Type::Float32) facing = nullptr;
  if (rows != nullptr && usable) {
    JS::RootedValue v(cx);
    JS::RootedId key(cx);
    for (std::uint32_t row : *rows) {
      const PullEventStore::Loc& loc = store.loc(row);
      const columnar::Array* xa = xs->per_batch[loc.batch];
      const columnar::Array* ya = ys->per_batch[loc.batch];
      // A point needs both coordinates, so a row lacking either is dropped, whereas a missing
      // facing only becomes null.
      if (xa == nullptr || ya == nullptr || xa->is_null(loc.row) || ya->is_null(loc.row)) continue;
      JS::RootedObject point(cx, JS_NewPlainObject(cx));
      if (!point) return false;
      v.setNumber(store.time(row));
      // The members are defined, not assigned, so a setter that a script put on Object.prototype
      // is not run.
      key = vm.key_t;
      if (!JS_DefinePropertyById(cx, point, key, v, JSPROP_ENUMERATE)) return false;
      v.setDouble(xa->values<float>()[loc.row]);
      key = vm.key_x;
      if (!JS_DefinePropertyById(cx, point, key, v, JSPROP_ENUMERATE)) return false;
      v.setDouble(ya->values<float>()[loc.row]);
      key = vm.key_y;
      if (!JS_DefinePropertyById(cx, point, key, v, JSPROP_ENUMERATE)) return false;
      const columnar::Array* fa = facing != nullptr ? facing->per_batch[loc.batch] : nullptr;
      if (fa != nullptr && !fa->is_null(loc.row)) {
        v.setDouble(fa->values<float>()[loc.row]);
      } else {
        v.setNull();
      }
      key = vm.key_facing;
      if (!JS_DefinePropertyById(cx, point, key, v, JSPROP_ENUMERATE)) return false;
      if (!points.append(JS::ObjectValue(*point))) return false;
    }
  }
  JSObject* array = JS::NewArrayObject(cx, points);
  if (array == nullptr) return false;
  args.rval().setObject(*array);
  return true;
}

}  // namespace

// Makes `store` the one that the three natives read and keeps a share of it, since the builder's
// views borrow its batches. No builder is made here: the first call that asks for rows makes it.
Result<void, std::string> Vm::install_event_natives(std::shared_ptr<const PullEventStore> store) {
  JSContext* cx = impl_->cx;
  impl_->store = std::move(store);
  impl_->column_keys.clear();
  // text_value looks its cache up by column number, so there must be one per column before any row
  // is built.
  impl_->text_caches.assign(impl_->store->columns().size(), {});
  for (const StoreColumn& c : impl_->store->columns()) {
    JS::PropertyKey key;
    if (!pinned_key(cx, c.script_name, key)) return Err("js: " + impl_->binding_failure());
    impl_->column_keys.push_back(key);
  }
  JS::HandleObject g = *impl_->global;
  if (!JS_DefineFunction(cx, g, "__find", &native_find, 2, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, g, "__all", &native_all, 0, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, g, "__track", &native_track, 1, JSPROP_ENUMERATE)) {
    return Err("js: " + impl_->binding_failure());
  }
  // The number is taken once, at this point; scripts read a plain property, not a call into the
  // store.
  JS::RootedValue last(cx, JS::NumberValue(impl_->store->last_time()));
  if (!JS_DefineProperty(cx, g, "__lastT", last, JSPROP_ENUMERATE)) {
    return Err("js: " + impl_->binding_failure());
  }
  return Ok();
}

// Builds the objects for `rows` and returns a reference under which the Vm keeps them. The store
// is not kept alive here, yet the builder's views go on pointing into it, so the caller has to let
// it outlive their use.
Result<Vm::Ref, std::string> Vm::row_objects(const PullEventStore& store,
                                             const PullEventStore::RowList& rows) {
  JSContext* cx = impl_->cx;
  if (impl_->store.get() != &store) {
    // Keys for a store the natives do not serve (the engine runs).
    impl_->column_keys.clear();
    impl_->text_caches.assign(store.columns().size(), {});
    for (const StoreColumn& c : store.columns()) {
      JS::PropertyKey key;
      if (!pinned_key(cx, c.script_name, key)) return Err("js: " + impl_->binding_failure());
      impl_->column_keys.push_back(key);
    }
  }
  JS::RootedValue v(cx);
  // `rows` is copied into the argument, because rows_to_value gives its list away to the engine.
  if (!rows_to_value(cx, *impl_, store, rows, &v)) return Err(impl_->failure());
  return impl_->keep(v);
}

}  // namespace dl::scripting::detail
