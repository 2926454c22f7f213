// The two Source implementations; internal to this module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/source.hpp"

namespace dl::json::internal {

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // A \uXXXX escape of a surrogate without its pair reads as U+FFFD instead
  // of failing.
  void replace_lone_surrogates() { replace_lone_surrogates_ = true; }

  Result<Token, Error> next() override;
  Result<bool, Error> take_null() override;
  Result<void, Error> begin_array() override;
  Result<bool, Error> more_elements() override;
  Result<void, Error> end_array() override;
  Result<void, Error> begin_object() override;
  Result<bool, Error> next_key(std::string_view& key) override;
  Result<void, Error> end_object() override;
  Result<void, Error> skip() override;
  Result<Value, Error> take_value() override;
  Result<std::vector<std::pair<std::string, Value>>, Error> take_entries() override;
  Error locate(Error e) override;
  void settle_array() override;
  void settle_object() override;
  std::size_t size_hint() const override { return 0; }

  // Reads a compactly written array of exactly n unsigned 32-bit integers
  // ("[1,22,3]") into out in one pass. False, with nothing consumed, for any
  // other text: the general reading then takes it, with its own errors.
  bool take_compact_u32s(std::uint32_t* out, std::size_t n) override;

  // Only white space may follow the value read.
  Result<void, Error> finish();
  bool at_end() const { return p_ == end_; }

 private:
  Error at(const char* where, const char* message) const;
  Error here(const char* message) const { return at(p_, message); }
  Error peeked(const char* message) const { return at(p_ < end_ ? p_ + 1 : end_, message); }
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  Result<void, Error> colon();
  Result<void, Error> ident(const char* rest);
  Result<void, Error> string(bool validate, std::string_view* out);
  Result<void, Error> number(Token* tok);
  Result<Value, Error> build();
  Result<void, Error> enter();

  const char* begin_;
  const char* p_;
  const char* end_;
  bool replace_lone_surrogates_ = false;
  int remaining_depth_ = 128;
  bool pending_colon_ = false;
  std::vector<bool> first_;  // per open container: nothing read in it yet
  std::string scratch_;
};

class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : pending_(&root) {}

  Result<Token, Error> next() override;
  Result<bool, Error> take_null() override;
  Result<void, Error> begin_array() override;
  Result<bool, Error> more_elements() override;
  Result<void, Error> end_array() override;
  Result<void, Error> begin_object() override;
  Result<bool, Error> next_key(std::string_view& key) override;
  Result<void, Error> end_object() override;
  Result<void, Error> skip() override;
  Result<Value, Error> take_value() override;
  Result<std::vector<std::pair<std::string, Value>>, Error> take_entries() override;
  Error locate(Error e) override { return e; }
  void settle_array() override {}
  void settle_object() override {}
  std::size_t size_hint() const override;

 private:
  struct Frame {
    const Value* container;
    std::size_t index = 0;
    Object::const_iterator it;
  };
  const Value* pending_;
  std::vector<Frame> stack_;
};

// The token a value reads as (arrays and objects only by kind).
Token token_of(const Value& v);

}  // namespace dl::json::internal
