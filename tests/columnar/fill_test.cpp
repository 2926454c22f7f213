// Arrays filled in place or reused after clear() match arrays built by
// appending, down to the Parquet bytes written from them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "columnar/arrow.hpp"
#include "columnar/parquet_writer.hpp"

namespace dl::columnar {
namespace {

using Values = std::vector<std::optional<int64_t>>;

// Builds the reference array one value at a time; the filled arrays are measured against it.
template <typename T>
Array appended(Type type, const Values& values) {
  Array a(type);
  for (const auto& v : values) {
    if (v)
      a.append<T>(T(*v));
    else
      a.append_null();
  }
  return a;
}

template <typename T>
void fill(Array& a, const Values& values, bool nullable) {
  uint8_t* valid = nullptr;
  // Passing a pointer for `valid` asks for one flag byte per value next to the value buffer.
  // Without it `valid` stays null and no flags are written.
  uint8_t* out = a.begin_fill(values.size(), nullable ? &valid : nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    // Null slots get a zero, because expect_same compares the stored values at null positions as
    // well.
    T v = values[i] ? T(*values[i]) : T{};
    // The buffer is a plain byte pointer, so copying avoids any question of alignment or aliasing.
    std::memcpy(out + i * sizeof(T), &v, sizeof(T));
    if (valid) valid[i] = values[i] ? 1 : 0;
  }
  // This comes after all values and flags are in place; the callers look at length, nulls and
  // values only afterwards.
  a.end_fill();
}

std::string parquet_of(Type type, Array a) {
  Schema schema;
  // The field is nullable even when the array has no nulls, so both sides of a comparison are
  // written under the same schema.
  schema.fields = {{"v", type, true}};
  auto batch = RecordBatch::make(schema, {std::move(a)});
  EXPECT_TRUE(batch.ok());
  auto writer = ParquetWriter::open(schema, WriterProperties{});
  EXPECT_TRUE(writer.ok());
  EXPECT_TRUE(writer->write(*batch, 0, batch->num_rows).ok());
  auto file = writer->close();
  EXPECT_TRUE(file.ok());
  return file ? *file : std::string();
}

template <typename T>
void expect_same(Type type, const Values& values) {
  Array want = appended<T>(type, values);
  Array got(type);
  fill<T>(got, {7, std::nullopt, 9}, true);  // earlier contents must not show through
  fill<T>(got, values, true);
  ASSERT_EQ(got.length(), want.length());
  EXPECT_EQ(got.null_count(), want.null_count());
  // Only the presence of validity data is compared. Filling with flags that are all 1 must leave
  // the array in the same state as appending without a null.
  EXPECT_EQ(got.validity() == nullptr, want.validity() == nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(got.is_null(i), want.is_null(i)) << i;
    EXPECT_EQ(got.value<T>(i), want.value<T>(i)) << i;
  }
  // This has to stay last, since it moves both arrays away.
  EXPECT_EQ(parquet_of(type, std::move(got)), parquet_of(type, std::move(want)));
}

TEST(ArrayFill, MatchesAppending) {
  // The lengths 10 and 18 go beyond the first eight and sixteen slots, and the fifth case has its
  // only null in the last slot. The -1 turns into 4294967295 or 255 in the unsigned types.
  const Values cases[] = {
      {},
      {1, 2, 3},
      {std::nullopt},
      {std::nullopt, 5, std::nullopt, -1, 0},
      {4, 4, 4, 4, 4, 4, 4, 4, 4, std::nullopt},
      {std::nullopt, 1, std::nullopt, std::nullopt, 2, 3, 4, std::nullopt, 5, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, 6},
  };
  for (const Values& values : cases) {
    SCOPED_TRACE(values.size());
    expect_same<uint32_t>(Type::UInt32, values);
    expect_same<int64_t>(Type::Int64, values);
    expect_same<int32_t>(Type::Int32, values);
    expect_same<uint8_t>(Type::UInt8, values);
  }
}

TEST(ArrayFill, WithoutValidityHasNoNulls) {
  Array a(Type::UInt32);
  // The null appended here must be gone after the fill that passes no flags.
  a.append_null();
  fill<uint32_t>(a, {1, 2}, false);
  EXPECT_EQ(a.null_count(), 0u);
  EXPECT_EQ(a.validity(), nullptr);
  EXPECT_EQ(a.value<uint32_t>(1), 2u);
}

TEST(ArrayFill, TextsMatchAppending) {
  using Texts = std::vector<std::optional<std::string>>;
  const Texts cases[] = {
      {},
      {"a", "", "bc"},
      {std::nullopt},
      {std::nullopt, "x", std::nullopt, "", "yz"},
      {"SPELL_DAMAGE", "SPELL_DAMAGE", std::nullopt, "SWING_DAMAGE", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "SPELL_DAMAGE"},
  };
  for (const Texts& texts : cases) {
    SCOPED_TRACE(texts.size());
    Array want(Type::Utf8);
    for (const auto& t : texts) {
      if (t)
        ASSERT_TRUE(want.append_text(*t));
      else
        want.append_null();
    }
    // A default string_view has a null data pointer, while a view of an empty std::string does
    // not. That is the only difference between null and "" that fill_texts gets to see. The views
    // point into `texts`, which outlives the call.
    auto text_at = [&](size_t i) {
      return texts[i] ? std::string_view(*texts[i]) : std::string_view();
    };
    // Earlier contents, with a null, must not show through.
    Array got(Type::Utf8);
    ASSERT_TRUE(got.append_text("old"));
    got.append_null();
    ASSERT_TRUE(got.fill_texts(texts.size(), text_at));
    ASSERT_EQ(got.length(), want.length());
    EXPECT_EQ(got.null_count(), want.null_count());
    EXPECT_EQ(got.validity() == nullptr, want.validity() == nullptr);
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(got.is_null(i), want.is_null(i)) << i;
      EXPECT_EQ(got.text(i), want.text(i)) << i;
    }
    // The bytes also cover what the accessors above do not show, such as leftovers of "old" that
    // reach the written pages.
    EXPECT_EQ(parquet_of(Type::Utf8, std::move(got)), parquet_of(Type::Utf8, std::move(want)));
  }
}

TEST(ArrayClear, ReusedTextArrayMatchesAFreshOne) {
  Array reused(Type::Utf8);
  ASSERT_TRUE(reused.append_text("old"));
  reused.append_null();
  // The array is cleared while it holds both a text and a null, so both kinds of leftovers could
  // show up below.
  reused.clear();
  EXPECT_EQ(reused.length(), 0u);
  EXPECT_EQ(reused.null_count(), 0u);
  Array fresh(Type::Utf8);
  for (Array* a : {&reused, &fresh}) {
    ASSERT_TRUE(a->append_text("x"));
    ASSERT_TRUE(a->append_text(""));
    ASSERT_TRUE(a->append_text("yz"));
  }
  // After clear() the earlier null must not leave validity data behind, as the three new texts
  // contain no null.
  EXPECT_EQ(reused.validity(), nullptr);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reused.text(i), fresh.text(i));
  EXPECT_EQ(parquet_of(Type::Utf8, std::move(reused)), parquet_of(Type::Utf8, std::move(fresh)));
}

}  // namespace
}  // namespace dl::columnar
