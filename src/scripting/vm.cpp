// The SpiderMonkey side of the script host: the engine's lifetime, values,
// promise jobs and the memory limit. The event rows that scripts read are in
// vm_rows.cpp; nothing of the engine's headers leaves these two files and
// detail/vm_impl.hpp.
#include "scripting/detail/vm_impl.hpp"

#include "base/utf8.hpp"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/GCVector.h>
#include <js/MemoryCallbacks.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SharedArrayBuffer.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>

#include <span>
#include <cstring>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace dl::scripting::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Native stack the engine may use below the point where the runtime starts;
// deeper recursion fails with the engine's "too much recursion".
constexpr std::size_t kStackQuota = 1024 * 1024;
// How often the watchdog asks running contexts to check the interrupt rule.
constexpr std::chrono::milliseconds kTick{5};

struct Teardowns {
  std::mutex lock;
  std::condition_variable ended;
  std::size_t running = 0;
};

Teardowns& teardowns() {
  static Teardowns* t = new Teardowns();  // never destroyed: used from atexit
  return *t;
}

void init_engine_once() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = JS_Init();
    // Stops the engine's helper threads before the library's statics go,
    // once no runtime is being dropped any more.
    if (ok) {
      std::atexit([] {
        Teardowns& t = teardowns();
        {
          std::unique_lock lock(t.lock);
          t.ended.wait(lock, [&] { return t.running == 0; });
        }
        JS_ShutDown();
      });
    }
  });
  if (!ok) throw std::runtime_error("JS_Init failed");
}

// One process-wide thread that requests an interrupt check of every live
// context at each tick; the check itself runs on the context's own thread.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();  // never destroyed: contexts may outlive statics
    return *w;
  }
  void add(JSContext* cx) {
    std::lock_guard lock(mutex_);
    live_.insert(cx);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    wake_.notify_one();
  }
  void remove(JSContext* cx) {
    std::lock_guard lock(mutex_);
    live_.erase(cx);
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !live_.empty(); });
      for (JSContext* cx : live_) JS_RequestInterruptCallback(cx);
      wake_.wait_for(lock, kTick);
    }
  }
  std::mutex mutex_;  // guards live_, started_
  std::condition_variable wake_;
  std::set<JSContext*> live_;
  bool started_ = false;
};

// The engine allows one live context per thread.
thread_local bool t_context_alive = false;

// Promise jobs queued but not yet run; past this many the run stops at its
// memory limit.
constexpr std::size_t kMaxQueuedJobs = 1 << 20;
// Rejections without a handler that are remembered for the run's end.
constexpr std::size_t kMaxRejections = 1 << 14;

}  // namespace

// The promise jobs (and FinalizationRegistry clean-ups) of one context, run
// in the order queued by drain(). Nothing runs after the context's run ends:
// jobs left then are dropped with the context.
class ScriptJobQueue final : public JS::JobQueue {
 public:
  explicit ScriptJobQueue(JSContext* cx) : jobs_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (closed_ || jobs_.length() - next_ >= kMaxQueuedJobs || !jobs_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }

  // Called by the collector: must not collect. Dropped once closed.
  void enqueue_cleanup(JSObject* fn) {
    if (closed_ || jobs_.length() - next_ >= kMaxQueuedJobs) return;
    (void)jobs_.append(fn);
  }

  void runJobs(JSContext* cx) override;
  bool empty() const override { return next_ >= jobs_.length(); }

  // Runs jobs until none is left; false when one ended uncatchably (the
  // limits) or with an exception, which stays pending. The rest is dropped.
  // `job` and `ignored` are the caller's roots.
  bool drain(JSContext* cx, JS::MutableHandleObject job, JS::MutableHandleValue ignored) {
    if (draining_) return true;
    draining_ = true;
    bool ok = true;
    while (next_ < jobs_.length()) {
      job.set(jobs_[next_]);
      jobs_[next_].set(nullptr);
      ++next_;
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), ignored)) {
        ok = false;
        break;
      }
      // A long chain keeps only what is still to run.
      if (next_ >= 4096 && 2 * next_ >= jobs_.length()) {
        jobs_.erase(jobs_.begin(), jobs_.begin() + next_);
        next_ = 0;
      }
    }
    jobs_.clear();
    next_ = 0;
    draining_ = false;
    return ok;
  }

  // No more jobs; the roots go before the context does.
  void close() {
    closed_ = true;
    jobs_.clear();
    jobs_.reset();
    next_ = 0;
  }

 protected:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return js::MakeUnique<SavedJobQueue>(); }

 private:
  JS::PersistentRooted<ObjectList> jobs_;
  std::size_t next_ = 0;
  bool draining_ = false;
  bool closed_ = false;
};

void sweep_buffers_of(JSTracer* trc, void* data);

Vm::Impl::~Impl() {
  refs.clear();
  builder.reset();
  if (jobs) jobs->close();
  rejections.reset();
  if (cx != nullptr) {
    JS_RemoveWeakPointerZonesCallback(cx, &sweep_buffers_of);
    buffers.clear();
    Watchdog::get().remove(cx);
    if (global) JS::LeaveRealm(cx, old_realm);
    global.reset();
    JS_DestroyContext(cx);
    t_context_alive = false;
  }
  jobs.reset();
}

namespace {

bool interrupt_check(JSContext* cx) {
  Vm::Impl& vm = impl_of(cx);
  if (!vm.created) return true;
  const Clock::time_point now = Clock::now();
  bool stop = now - vm.start > vm.limit;
  if (!stop && vm.control) {
    stop = vm.control->cancel->load(std::memory_order_relaxed) || Clock::now() > vm.control->deadline;
  }
  if (stop) vm.aborted = true;
  return !stop;
}

void on_out_of_memory(JSContext*, void* data) { static_cast<Vm::Impl*>(data)->aborted = true; }

void on_rejection(JSContext*, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state,
                  void* data) {
  auto& vm = *static_cast<Vm::Impl*>(data);
  if (state != JS::PromiseRejectionHandlingState::Unhandled || !vm.rejections) return;
  ObjectList& list = vm.rejections->get();
  if (list.length() >= kMaxRejections) {
    // Those handled since make room; the oldest unhandled ones are kept.
    list.eraseIf([](JSObject* const& p) {
      return JS::GetPromiseIsHandled(JS::HandleObject::fromMarkedLocation(&p));
    });
    if (list.length() >= kMaxRejections) return;
  }
  (void)list.append(promise);
}

void on_finalization_cleanup(JSFunction* cleanup, JSObject*, void* data) {
  auto& vm = *static_cast<Vm::Impl*>(data);
  if (vm.jobs) vm.jobs->enqueue_cleanup(JS_GetFunctionObject(cleanup));
}

// Of a longer text (a log line, an error's message or stack) only this many
// characters are copied out of the engine, followed by a note of its length.
constexpr std::size_t kMaxTextChars = 1 << 16;

std::string bounded_utf8_of(JSContext* cx, JSString* s) {
  const std::size_t length = JS::GetStringLength(s);
  if (length <= kMaxTextChars) return utf8_of(cx, s);
  JS::RootedString str(cx, s);
  // A surrogate pair is not cut in two.
  std::size_t keep = kMaxTextChars;
  char16_t last = 0;
  if (JS_GetStringCharAt(cx, str, keep - 1, &last) && last >= 0xD800 && last <= 0xDBFF) --keep;
  JSString* head = JS_NewDependentString(cx, str, 0, keep);
  std::string out;
  if (head != nullptr) {
    out = utf8_of(cx, head);
  } else {
    JS_ClearPendingException(cx);
  }
  return out + "… [" + std::to_string(length) + " Zeichen, zu lang]";
}

// The engine's name of a value's type, as the conversion errors write it.
std::string type_name_of(JSContext* cx, JS::HandleValue v) {
  if (v.isUndefined()) return "undefined";
  if (v.isNull()) return "null";
  if (v.isBoolean()) return "bool";
  if (v.isInt32()) return "int";
  if (v.isDouble()) return "float";
  if (v.isString()) return "string";
  if (v.isSymbol()) return "symbol";
  if (v.isBigInt()) return "big_int";
  JS::RootedObject obj(cx, &v.toObject());
  if (JS::IsCallable(obj)) return "function";
  bool is_array = false;
  if (JS::IsArrayObject(cx, obj, &is_array) && is_array) return "array";
  JS_ClearPendingException(cx);
  return "object";
}

}  // namespace

std::string utf8_of(JSContext* cx, JSString* s) {
  JS::RootedString str(cx, s);
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  if (!chars) {
    JS_ClearPendingException(cx);
    return {};
  }
  return std::string(chars.get());
}

void throw_error(JSContext* cx, const std::string& text) {
  JS_ReportErrorUTF8(cx, "%s", text.c_str());
}

bool argument_error(JSContext* cx, unsigned given, unsigned expected) {
  throw_error(cx, "Error calling function with " + std::to_string(given) + " argument(s) while " +
                      std::to_string(expected) + " where expected");
  return false;
}

bool conversion_error(JSContext* cx, JS::HandleValue v, const char* into) {
  throw_error(cx, "Error converting from js '" + type_name_of(cx, v) + "' into type '" + into + "'");
  return false;
}

namespace {

// UTF-16 chunks of JSON.stringify to UTF-8, bounded by the heap limit.
struct Utf8Sink {
  std::string out;
  char16_t pending_high = 0;
  bool over = false;
};

bool sink_write(const char16_t* buf, std::uint32_t len, void* data) {
  auto& sink = *static_cast<Utf8Sink*>(data);
  for (std::uint32_t i = 0; i < len; ++i) {
    char16_t c = buf[i];
    if (sink.pending_high != 0) {
      char16_t high = sink.pending_high;
      sink.pending_high = 0;
      if (c >= 0xDC00 && c <= 0xDFFF) {
        append_utf8(sink.out, 0x10000 + ((std::uint32_t(high) - 0xD800) << 10) + (c - 0xDC00));
        continue;
      }
      append_utf8(sink.out, 0xFFFD);
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      sink.pending_high = c;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      append_utf8(sink.out, 0xFFFD);
    } else {
      append_utf8(sink.out, c);
    }
  }
  if (sink.out.size() > kScriptHeapBytes) {
    sink.over = true;
    return false;
  }
  return true;
}

// The replacer of every conversion to JSON text: counts the values and the
// characters of strings and keys, and stops the conversion uncatchably
// beyond the bounds (the memory limit: the text and the values read from it
// would take far more than the heap).
bool json_guard(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Vm::Impl& vm = impl_of(cx);
  ++vm.json_values;
  for (unsigned i = 0; i < 2 && i < args.length(); ++i) {
    if (args[i].isString()) vm.json_chars += JS::GetStringLength(args[i].toString());
  }
  if (vm.json_values > vm.json_value_limit || vm.json_chars > vm.json_char_limit) {
    vm.json_over = true;
    return false;
  }
  args.rval().set(args.get(1));
  return true;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// ---- natives ---------------------------------------------------------------

bool native_log(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return argument_error(cx, args.length(), 1);
  if (!args[0].isString()) return conversion_error(cx, args[0], "string");
  Vm::Impl& vm = impl_of(cx);
  if (vm.logs.lines.size() < kLogCapacity) vm.logs.offer(bounded_utf8_of(cx, args[0].toString()));
  args.rval().setUndefined();
  return true;
}

}  // namespace

// After a collection: the buffers it freed leave the count.
void sweep_buffers_of(JSTracer* trc, void* data) {
  auto& vm = *static_cast<Vm::Impl*>(data);
  std::erase_if(vm.buffers, [&](const std::unique_ptr<Vm::Impl::CountedBuffer>& b) {
    if (JS_UpdateWeakPointerAfterGC(trc, &b->object)) return false;
    vm.buffer_bytes -= b->bytes;
    return true;
  });
}

namespace {

bool over_limit(JSContext* cx, const Vm::Impl& vm) {
  return vm.buffer_bytes + JS_GetGCParameter(cx, JSGC_BYTES) > vm.heap_bytes;
}

// __count(buffer): a new ArrayBuffer of the script. Its contents count with
// the engine's heap against the limit; beyond it, after a collection, the
// run stops as at the limit (uncatchable).
bool native_count_buffer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (args.length() < 1 || !args[0].isObject()) return true;
  JSObject* buffer = &args[0].toObject();
  const bool shared_buffer = JS::IsSharedArrayBufferObject(buffer);
  if (!shared_buffer && !JS::IsArrayBufferObject(buffer)) return true;
  Vm::Impl& vm = impl_of(cx);
  const std::size_t bytes = shared_buffer ? JS::GetSharedArrayBufferByteLength(buffer)
                                          : JS::GetArrayBufferByteLength(buffer);
  if (!shared_buffer) {
    bool shared = false;
    JS::AutoCheckCannotGC nogc;
    if (vm.external_data.count(JS::GetArrayBufferData(buffer, &shared, nogc)) != 0) return true;
  }
  auto counted = std::make_unique<Vm::Impl::CountedBuffer>();
  counted->object = buffer;
  counted->bytes = bytes;
  vm.buffers.push_back(std::move(counted));
  vm.buffer_bytes += bytes;
  if (over_limit(cx, vm)) {
    JS_GC(cx);
    if (over_limit(cx, vm)) {
      vm.aborted = true;
      return false;
    }
  }
  return true;
}

// Every way a script makes an ArrayBuffer goes through these constructors
// (species and from/of look them up), so each new buffer is counted once.
constexpr const char* kBufferCountSource = R"js((function (count) {
  "use strict";
  var g = globalThis, construct = Reflect.construct, apply = Reflect.apply;
  var seen = new WeakSet(), has = WeakSet.prototype.has, add = WeakSet.prototype.add;
  var bufferOf = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Int8Array.prototype), "buffer").get;
  function note(buffer) {
    if (apply(has, seen, [buffer])) return;
    apply(add, seen, [buffer]);
    count(buffer);
  }
  ["ArrayBuffer", "SharedArrayBuffer", "Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array", "Uint16Array",
   "Int32Array", "Uint32Array", "Float32Array", "Float64Array", "BigInt64Array", "BigUint64Array"
  ].forEach(function (name) {
    var C = g[name];
    if (typeof C !== "function") return;
    var isBuffer = name === "ArrayBuffer" || name === "SharedArrayBuffer";
    var P = new Proxy(C, {
      construct: function (target, args, newTarget) {
        var made = construct(target, args, newTarget === P ? target : newTarget);
        note(isBuffer ? made : apply(bufferOf, made, []));
        return made;
      }
    });
    Object.defineProperty(C.prototype, "constructor", { value: P, writable: true, configurable: true });
    Object.defineProperty(g, name, { value: P, writable: true, configurable: true });
  });
}))js";

bool install_buffer_count(JSContext* cx) {
  JS::CompileOptions options(cx);
  options.setFileAndLine("buffer_count", 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, kBufferCountSource, std::strlen(kBufferCountSource),
                 JS::SourceOwnership::Borrowed)) {
    return false;
  }
  JS::RootedValue wrap(cx);
  if (!JS::Evaluate(cx, options, text, &wrap)) return false;
  JSFunction* count = JS_NewFunction(cx, &native_count_buffer, 1, 0, "count");
  if (count == nullptr) return false;
  JS::RootedValueArray<1> args(cx);
  args[0].setObject(*JS_GetFunctionObject(count));
  JS::RootedValue ignored(cx);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  return JS_CallFunctionValue(cx, global, wrap, args, &ignored);
}

// Error.isError: true for objects made as errors (a proxy is not one),
// which script code cannot tell apart from look-alikes.
bool native_is_error(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool is_error = false;
  if (args.get(0).isObject()) {
    JS::RootedObject obj(cx, &args[0].toObject());
    js::ESClass cls;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
    is_error = cls == js::ESClass::Error;
  }
  args.rval().setBoolean(is_error);
  return true;
}

bool install_is_error(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue error(cx);
  if (!JS_GetProperty(cx, global, "Error", &error) || !error.isObject()) return false;
  JS::RootedObject ctor(cx, &error.toObject());
  bool has = false;
  if (!JS_HasOwnProperty(cx, ctor, "isError", &has)) return false;
  return has || JS_DefineFunction(cx, ctor, "isError", &native_is_error, 1, 0) != nullptr;
}

}  // namespace

bool pinned_key(JSContext* cx, std::string_view name, JS::PropertyKey& out) {
  JSString* atom = JS_AtomizeAndPinStringN(cx, name.data(), name.size());
  if (atom == nullptr) return false;
  out = JS::PropertyKey::fromPinnedString(atom);
  return true;
}

std::span<const std::string_view> missing_engine_features() {
  static constexpr std::string_view kMissing[] = {
      "structuredClone",
      "performance",
      "Float16Array",
      "Math.f16round",
      "DataView.prototype.getFloat16",
      "DataView.prototype.setFloat16",
      "ArrayBuffer.prototype.resize",
      "ArrayBuffer.prototype.transfer",
      "ArrayBuffer.prototype.transferToFixedLength",
  };
  return kMissing;
}

std::optional<std::string_view> missing_feature_in(std::string_view message) {
  if (message == "invalid regular expression flag v") return "the RegExp flag v";
  std::string_view name;
  for (std::string_view tail : {std::string_view(" is not a function"), std::string_view(" is not defined")}) {
    if (message.size() > tail.size() && message.ends_with(tail)) {
      name = message.substr(0, message.size() - tail.size());
      break;
    }
  }
  if (name.empty()) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  const std::string_view member = dot == std::string_view::npos ? name : name.substr(dot + 1);
  const bool global = dot == std::string_view::npos;
  std::optional<std::string_view> found;
  for (std::string_view feature : missing_engine_features()) {
    const std::size_t at = feature.rfind('.');
    const std::string_view last = at == std::string_view::npos ? feature : feature.substr(at + 1);
    if (last != member) continue;
    if (at == std::string_view::npos) {
      if (global) return feature;
      continue;
    }
    if (global) continue;
    // A static (Object.groupBy, Map.groupBy) is named by its owner; a method
    // by its name alone, whatever the receiver's expression.
    const std::string_view owner = feature.substr(0, at);
    if (!owner.ends_with(".prototype")) {
      if (name == feature) return feature;
      continue;
    }
    if (!found) found = feature;
  }
  return found;
}

std::string Vm::Impl::failure() {
  if (aborted || JS_IsThrowingOutOfMemory(cx)) {
    aborted = true;
    JS_ClearPendingException(cx);
    return kAbortText;
  }
  if (!JS_IsExceptionPending(cx)) return "js: the engine stopped without an exception";
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) {
    JS_ClearPendingException(cx);
    return kAbortText;
  }
  JS_ClearPendingException(cx);
  if (exc.isObject()) {
    JS::RootedObject obj(cx, &exc.toObject());
    if (JSErrorReport* report = JS_ErrorFromException(cx, obj)) {
      std::string message;
      JS::RootedValue m(cx);
      if (JS_GetProperty(cx, obj, "message", &m)) {
        if (m.isString()) message = bounded_utf8_of(cx, m.toString());
      } else {
        JS_ClearPendingException(cx);
        if (aborted) return kAbortText;
        if (report->message()) message = report->message().c_str();
      }
      if (auto missing = missing_feature_in(message)) {
        message += " (" + std::string(*missing) + " is not available in this script engine)";
      }
      JS::RootedValue stack(cx);
      std::string trace;
      if (JS_GetProperty(cx, obj, "stack", &stack)) {
        if (stack.isString()) {
          trace = bounded_utf8_of(cx, stack.toString());
          while (!trace.empty() && trace.back() == '\n') trace.pop_back();
        }
      } else {
        JS_ClearPendingException(cx);
        if (aborted) return kAbortText;
      }
      // A syntax error has no stack: its place, as a stack line would name it.
      if (trace.empty() && report->exnType == JSEXN_SYNTAXERR && report->filename &&
          report->lineno > 0) {
        trace = "@" + std::string(report->filename) + ":" + std::to_string(report->lineno) + ":" +
                std::to_string(report->column + 1);
      }
      if (!trace.empty()) message += "\n" + trace;
      return message;
    }
    const std::string kind = type_name_of(cx, exc);
    return "uncaught " + kind;
  }
  const std::string kind = type_name_of(cx, exc);
  if (exc.isString()) {
    std::string text = bounded_utf8_of(cx, exc.toString());
    return "uncaught string \"" + text + "\"";
  }
  if (exc.isNumber() || exc.isBoolean() || exc.isBigInt()) {
    JSString* s = JS::ToString(cx, exc);
    if (s == nullptr) {
      JS_ClearPendingException(cx);
      return "uncaught " + kind;
    }
    return "uncaught " + kind + " " + utf8_of(cx, s);
  }
  return "uncaught " + kind;
}

Result<void, std::string> Vm::Impl::drain() {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  const bool ok = jobs->drain(cx, &job, &ignored);
  JS::ClearKeptObjects(cx);
  if (!ok) return Err(failure());
  return Ok();
}

void ScriptJobQueue::runJobs(JSContext* cx) { (void)impl_of(cx).drain(); }

JSObject* Vm::Impl::unhandled_rejection() {
  for (JSObject*& p : rejections->get()) {
    JS::HandleObject promise = JS::HandleObject::fromMarkedLocation(&p);
    if (!JS::GetPromiseIsHandled(promise) && JS::GetPromiseState(promise) == JS::PromiseState::Rejected) {
      return p;
    }
  }
  return nullptr;
}

std::string Vm::Impl::binding_failure() {
  if (aborted || JS_IsThrowingOutOfMemory(cx)) {
    aborted = true;
    JS_ClearPendingException(cx);
    return kAbortText;
  }
  JS_ClearPendingException(cx);
  return kExceptionText;
}

void begin_background_teardown() {
  Teardowns& t = teardowns();
  std::lock_guard lock(t.lock);
  ++t.running;
}

void end_background_teardown() {
  Teardowns& t = teardowns();
  std::lock_guard lock(t.lock);
  if (--t.running == 0) t.ended.notify_all();
}

Vm::Vm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Vm::~Vm() = default;

Result<std::unique_ptr<Vm>, std::string> Vm::create(const VmLimits& limits) {
  init_engine_once();
  if (t_context_alive) return Err(std::string("js: another runtime is alive on this thread"));
  auto impl = std::make_unique<Impl>();
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (cx == nullptr) return Err(std::string("js: the runtime could not be created"));
  t_context_alive = true;
  impl->cx = cx;
  JS_SetContextPrivate(cx, impl.get());
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, std::uint32_t(limits.heap_bytes));
  impl->heap_bytes = limits.heap_bytes;
  JS_SetNativeStackQuota(cx, kStackQuota);
  JS::SetOutOfMemoryCallback(cx, &on_out_of_memory, impl.get());
  impl->start = Clock::now();
  impl->limit = limits.time_limit;
  impl->control = limits.control;
  if (!JS::InitSelfHostedCode(cx)) return Err(std::string("js: the runtime could not be created"));
  JS_AddInterruptCallback(cx, &interrupt_check);
  Watchdog::get().add(cx);

  impl->jobs = std::make_unique<ScriptJobQueue>(cx);
  JS::SetJobQueue(cx, impl->jobs.get());
  impl->rejections = std::make_unique<JS::PersistentRooted<ObjectList>>(cx);
  JS::SetPromiseRejectionTrackerCallback(cx, &on_rejection, impl.get());
  JS::SetHostCleanupFinalizationRegistryCallback(cx, &on_finalization_cleanup, impl.get());

  JS::RealmOptions options;
  options.creationOptions().setSharedMemoryAndAtomicsEnabled(true).setWeakRefsEnabled(
      JS::WeakRefSpecifier::EnabledWithoutCleanupSome);
  JSObject* global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (global == nullptr) return Err(std::string("js: the context could not be created"));
  impl->global = std::make_unique<JS::PersistentRootedObject>(cx, global);
  impl->old_realm = JS::EnterRealm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) {
    JS_ClearPendingException(cx);
    return Err(std::string("js: the context could not be created"));
  }
  // WebAssembly memories are not counted against the heap limit.
  JS::RootedObject g(cx, global);
  JS::ObjectOpResult deleted;
  if (!JS_DeleteProperty(cx, g, "WebAssembly", deleted)) JS_ClearPendingException(cx);
  if (!JS_AddWeakPointerZonesCallback(cx, &sweep_buffers_of, impl.get()) ||
      !install_buffer_count(cx) || !install_is_error(cx, g)) {
    JS_ClearPendingException(cx);
    return Err(std::string("js: the context could not be created"));
  }
  if (!pinned_key(cx, "t", impl->key_t) || !pinned_key(cx, "x", impl->key_x) ||
      !pinned_key(cx, "y", impl->key_y) || !pinned_key(cx, "facing", impl->key_facing)) {
    JS_ClearPendingException(cx);
    return Err(std::string("js: the context could not be created"));
  }
  impl->created = true;
  return std::unique_ptr<Vm>(new Vm(std::move(impl)));
}

LogBuffer& Vm::logs() { return impl_->logs; }
bool Vm::aborted() const { return impl_->aborted; }

Result<void, std::string> Vm::install_log() {
  JSContext* cx = impl_->cx;
  if (!JS_DefineFunction(cx, *impl_->global, "__log", &native_log, 1, JSPROP_ENUMERATE)) {
    return Err(impl_->binding_failure());
  }
  return Ok();
}

Result<void, std::string> Vm::eval(std::string_view source) {
  JSContext* cx = impl_->cx;
  JS::CompileOptions options(cx);
  options.setFileAndLine("eval_script", 1).setForceStrictMode();
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    return Err(impl_->failure());
  }
  JS::RootedValue ignored(cx);
  if (!JS::Evaluate(cx, options, text, &ignored)) return Err(impl_->failure());
  return impl_->drain();
}

Result<Vm::Ref, std::string> Vm::settle(Ref value) {
  JSContext* cx = impl_->cx;
  if (auto r = impl_->drain(); !r) return Err(std::move(r).error());
  JS::RootedValue v(cx, impl_->at(value));
  auto rejected = [&](JS::HandleObject promise, const char* prefix) -> std::string {
    JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
    if (!JS::SetAnyPromiseIsHandled(cx, promise)) JS_ClearPendingException(cx);
    JS_SetPendingException(cx, reason);
    return prefix + impl_->failure();
  };
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    if (JS::IsPromiseObject(obj)) {
      switch (JS::GetPromiseState(obj)) {
        case JS::PromiseState::Pending: return Err(std::string(kNeverSettledText));
        case JS::PromiseState::Rejected: return Err(rejected(obj, ""));
        case JS::PromiseState::Fulfilled: v = JS::GetPromiseResult(obj); break;
      }
    }
  }
  JS::RootedObject unhandled(cx, impl_->unhandled_rejection());
  if (unhandled) return Err(rejected(unhandled, kUnhandledRejectionText));
  return impl_->keep(v);
}

Result<Vm::Ref, std::string> Vm::global(std::string_view name) {
  JSContext* cx = impl_->cx;
  JS::RootedValue v(cx);
  std::string key(name);
  if (!JS_GetProperty(cx, *impl_->global, key.c_str(), &v)) return Err(impl_->failure());
  return impl_->keep(v);
}

Result<Vm::Ref, std::string> Vm::get(Ref object, std::string_view name) {
  JSContext* cx = impl_->cx;
  JS::HandleValue o = impl_->at(object);
  if (!o.isObject()) return Err(std::string("not an object"));
  JS::RootedObject obj(cx, &o.toObject());
  JS::RootedValue v(cx);
  std::string key(name);
  if (!JS_GetProperty(cx, obj, key.c_str(), &v)) return Err(impl_->failure());
  return impl_->keep(v);
}

Result<void, std::string> Vm::set(Ref object, std::string_view name, Ref value) {
  JSContext* cx = impl_->cx;
  JS::HandleValue o = impl_->at(object);
  if (!o.isObject()) return Err(std::string("not an object"));
  JS::RootedObject obj(cx, &o.toObject());
  std::string key(name);
  if (!JS_SetProperty(cx, obj, key.c_str(), impl_->at(value))) return Err(impl_->failure());
  return Ok();
}

bool Vm::is_function(Ref value) {
  JS::HandleValue v = impl_->at(value);
  return v.isObject() && JS::IsCallable(&v.toObject());
}

bool Vm::is_object(Ref value) { return impl_->at(value).isObject(); }

Vm::Ref Vm::undefined() { return impl_->keep(JS::UndefinedHandleValue); }

Result<Vm::Ref, std::string> Vm::new_object() {
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return Err(impl_->failure());
  JS::RootedValue v(cx, JS::ObjectValue(*obj));
  return impl_->keep(v);
}

Result<Vm::Ref, std::string> Vm::json_parse(std::string_view text) {
  JSContext* cx = impl_->cx;
  JS::RootedString str(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
  if (!str) return Err(impl_->failure());
  JS::RootedValue v(cx);
  if (!JS_ParseJSON(cx, str, &v)) return Err(impl_->failure());
  return impl_->keep(v);
}

Result<Vm::Ref, std::string> Vm::call(Ref function, std::optional<Ref> self,
                                      const std::vector<Ref>& args) {
  JSContext* cx = impl_->cx;
  JS::RootedValueVector argv(cx);
  for (Ref a : args) {
    if (!argv.append(impl_->at(a))) return Err(impl_->failure());
  }
  JS::RootedValue thisv(cx);
  if (self) thisv = impl_->at(*self);
  JS::RootedValue rval(cx);
  if (!JS::Call(cx, thisv, impl_->at(function), argv, &rval)) return Err(impl_->failure());
  return impl_->keep(rval);
}

Result<std::optional<std::string>, std::string> Vm::stringify(Ref value) {
  JSContext* cx = impl_->cx;
  JS::RootedValue v(cx, impl_->at(value));
  Utf8Sink sink;
  JSFunction* guard = JS_NewFunction(cx, &json_guard, 2, 0, "guard");
  if (guard == nullptr) return Err(impl_->failure());
  JS::RootedObject replacer(cx, JS_GetFunctionObject(guard));
  impl_->json_values = impl_->json_chars = 0;
  impl_->json_over = false;
  impl_->json_value_limit = impl_->heap_bytes / 128;
  impl_->json_char_limit = impl_->heap_bytes / 4;
  if (!JS_Stringify(cx, &v, replacer, JS::NullHandleValue, &sink_write, &sink)) {
    if (sink.over || impl_->json_over) {
      impl_->aborted = true;
      JS_ClearPendingException(cx);
      return Err(std::string(kAbortText));
    }
    return Err(impl_->failure());
  }
  if (sink.out.empty()) return std::optional<std::string>{};
  return std::optional(std::move(sink.out));
}

std::optional<std::string> Vm::text_of(Ref value) {
  JS::HandleValue v = impl_->at(value);
  if (!v.isString()) return std::nullopt;
  return utf8_of(impl_->cx, v.toString());
}

std::optional<std::int32_t> Vm::int32_of(Ref value) {
  JS::HandleValue v = impl_->at(value);
  if (!v.isNumber() && !v.isBoolean() && !v.isString()) return std::nullopt;
  std::int32_t out = 0;
  if (!JS::ToInt32(impl_->cx, v, &out)) {
    JS_ClearPendingException(impl_->cx);
    return std::nullopt;
  }
  return out;
}

Result<Vm::Ref, std::string> Vm::number_array(const std::vector<double>& numbers) {
  JSContext* cx = impl_->cx;
  JS::RootedValueVector values(cx);
  for (double d : numbers) {
    if (!values.append(JS::NumberValue(d))) return Err(impl_->failure());
  }
  JSObject* array = JS::NewArrayObject(cx, values);
  if (array == nullptr) return Err(impl_->failure());
  JS::RootedValue v(cx, JS::ObjectValue(*array));
  return impl_->keep(v);
}

}  // namespace dl::scripting::detail
