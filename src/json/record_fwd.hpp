// The names a record's header needs to declare its descriptor:
//
//   const dl::json::RecordDesc& describe(const Pull*);
//   const dl::json::EnumDesc& describe_enum(const CastState*);
//   const dl::json::ChoiceDesc& describe_choice(const PhaseTrigger*);
//
// and to declare a Codec of its own (members defined in the .cpp) or a Discarded
// field. The readers, writers and descriptor builders are in json/record.hpp,
// which only the .cpp files that use them include.
#pragma once

namespace dl::json {

struct Error;
class Source;
class Value;
class Writer;

struct RecordDesc;
struct EnumDesc;
struct ChoiceDesc;

// How a field type is read, written and turned into a Value (json/record.hpp).
template <typename T>
struct Codec;

// A field read and checked as an X, with X's failures, whose value is not
// kept: lists and maps are read element by element into one scratch value.
// It writes as X's empty value. X: std::vector<E> or std::map<std::uint32_t, E>.
template <typename X>
struct Discarded {
  bool empty() const { return true; }
  bool operator==(const Discarded&) const = default;
};

}  // namespace dl::json
