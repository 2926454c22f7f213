// The engine state behind a Vm, shared by the two files that talk to the
// engine: vm.cpp (the engine's lifetime, values, jobs and the memory limit)
// and vm_rows.cpp (the event rows scripts read through __find, __all and
// __track). It brings the engine's headers: only those two include it.
#pragma once

#include <jsapi.h>
#include <js/GCVector.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scripting/detail/vm.hpp"

namespace dl::scripting::detail {

// A column's short texts as pinned atoms, so that rows share one string.
struct TextCache {
  std::unordered_map<std::string, JSString*> atoms;  // pinned atoms
};

using ObjectList = JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>;

// The promise jobs of one context (vm.cpp).
class ScriptJobQueue;

struct Vm::Impl {
  JSContext* cx = nullptr;
  LogBuffer logs;
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds limit{};
  std::optional<ScriptRunControl> control;
  bool aborted = false;
  bool created = false;  // the limits hold from the end of create() on
  std::size_t heap_bytes = kScriptHeapBytes;
  // The script's ArrayBuffers (their contents lie outside the engine's heap
  // limit): weakly held, dropped as the collector frees them.
  struct CountedBuffer {
    JS::Heap<JSObject*> object;
    std::size_t bytes = 0;
  };
  std::vector<std::unique_ptr<CountedBuffer>> buffers;
  std::size_t buffer_bytes = 0;
  std::set<const void*> external_data;  // contents of external_buffer(), not counted
  std::shared_ptr<const PullEventStore> store;
  std::vector<JS::PropertyKey> column_keys;  // pinned, one per store column
  std::vector<TextCache> text_caches;
  // The row builder over the columns of `builder_store` (zero-copy views of
  // its batches; texts outside a dictionary as codes owned here).
  std::unique_ptr<JS::PersistentRootedValue> builder;
  const PullEventStore* builder_store = nullptr;
  std::vector<std::vector<std::uint32_t>> text_codes;
  std::vector<std::uint16_t> row_shapes;  // per store row, see row_shapes()
  JS::PropertyKey key_t, key_x, key_y, key_facing;
  std::unique_ptr<JS::PersistentRootedObject> global;
  JS::Realm* old_realm = nullptr;
  std::vector<std::unique_ptr<JS::PersistentRootedValue>> refs;
  std::unique_ptr<ScriptJobQueue> jobs;
  // Promises rejected while no handler was attached, oldest first.
  std::unique_ptr<JS::PersistentRooted<ObjectList>> rejections;
  // Bounds of the value being turned into JSON text.
  std::size_t json_values = 0, json_chars = 0;
  std::size_t json_value_limit = 0, json_char_limit = 0;
  bool json_over = false;

  // Drops the roots, then the context (and frees the thread for another).
  ~Impl();

  Ref keep(JS::HandleValue v) {
    refs.push_back(std::make_unique<JS::PersistentRootedValue>(cx, v));
    return refs.size() - 1;
  }
  JS::HandleValue at(Ref r) { return *refs.at(r); }

  std::string failure();
  std::string binding_failure();
  // Runs the queued jobs; Err: the failure's text (the jobs left dropped).
  Result<void, std::string> drain();
  // The first remembered rejection that still has no handler.
  JSObject* unhandled_rejection();
};

// The Vm of a context, as create() set it.
inline Vm::Impl& impl_of(JSContext* cx) {
  return *static_cast<Vm::Impl*>(JS_GetContextPrivate(cx));
}

// A string's UTF-8 (empty when the engine cannot encode it).
std::string utf8_of(JSContext* cx, JSString* s);
// Throws an Error with `text` as its message (the native then returns false).
void throw_error(JSContext* cx, const std::string& text);
// The errors of a native called with too few arguments or with a value of
// the wrong type, as the conversions write them; both return false.
bool argument_error(JSContext* cx, unsigned given, unsigned expected);
bool conversion_error(JSContext* cx, JS::HandleValue v, const char* into);
// `name` as a pinned atom's key; false on an engine failure.
bool pinned_key(JSContext* cx, std::string_view name, JS::PropertyKey& out);

}  // namespace dl::scripting::detail
