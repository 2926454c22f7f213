// The line parser: one pass over a combat-log slice into a WclParser (fights,
// event rows, side records, actors, parses). It has no error result: lines it
// cannot use are skipped.
#pragma once

#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wcl-parser/decode.hpp"
#include "wcl-parser/records.hpp"

namespace dl::wcl {

// The whole slice in memory: lines split at line feeds, one trailing carriage
// return removed, invalid UTF-8 replaced by U+FFFD.
WclParser wcl_event_record_writer(std::string_view bytes, std::string_view report_id);

// A line reader: the first read error or the first line that is not valid
// UTF-8 ends the input there; the lines before it are parsed normally.
WclParser wcl_event_record_writer(std::istream& lines, std::string_view report_id);

// Receives a SliceParser's rows in the table's order, in blocks.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The next rows; the callee may take them (swap) and leave other storage.
  virtual void rows(std::vector<WclEvent>& block) = 0;
};

// Changes a pass found too late, to rows it had handed over already: what a
// further pass needs to make them right the first time.
struct LateChanges {
  std::unordered_map<uint64_t, int64_t> absorbed;  // row number -> absorbed amount
  std::unordered_set<uint32_t> unsorted_fights;    // held whole, then sorted
};

// How the parser takes a line, by its event name (the parser's own).
struct LineRoute;

// A line decoded ahead of the parser, on any thread, on an assumption about
// the log read so far: the length of its advanced block and whether the
// block is present. The parser checks the assumption against what it knows
// and decodes the line again where it was wrong (after a version line the
// splitting thread had not seen, say).
struct AheadLine {
  WclLineEvent event;
  // The row's values that come from the line alone; texts not yet pooled,
  // actors not yet numbered.
  WclEvent columns;
  int64_t swing_key = 0;
  // What the decoding read of the parser's state: nothing, only the block
  // length (a damage line: its own length sets whether blocks are present),
  // or both.
  enum class Needs : uint8_t { nothing, block, block_and_presence };
  Needs needs = Needs::nothing;
  uint8_t block = 0;     // the block length assumed
  bool guess = false;    // the line's own length says a block is present
  bool present = false;  // decoded with a block
  // The event's text (after the time stamp), split again where the
  // assumption was wrong.
  std::string_view text;
};

// Lines split into fields ahead of the parser (on any thread): the line
// grammar, carriage returns and invalid UTF-8 are dealt with; the views
// point into the text or `fixed`.
struct SplitLines {
  static constexpr int64_t kNoStamp = INT64_MIN;
  struct Line {
    int64_t stamp;   // ms since midnight, or kNoStamp
    int32_t fields;  // into `fields`; -1: decoded ahead, or an event the parser does not use
    int32_t ahead;   // into `ahead`; -1: not decoded ahead
    const LineRoute* route;  // how the parser takes the event (with `fields`)
  };
  std::vector<Line> lines;
  // The fields of each used line not decoded ahead; the storage is kept
  // for the next text.
  std::vector<Fields> fields;
  // Lines decoded ahead; the storage is kept likewise.
  std::vector<AheadLine> ahead;
  std::deque<std::string> fixed;
  // Lines whose time stamp does not read.
  size_t unreadable_stamps = 0;
  // The block length assumed after the text's last line (decoding ahead).
  uint8_t block_after = 0;
};

// Whether split_lines decodes the event lines too, and assuming which
// advanced block length before the text's own version lines.
struct DecodeAhead {
  bool on = false;
  uint8_t block = 19;
};

// The complete lines of `text` (each ended by a line feed) into `out`
// (cleared first); with `last`, `text` is the input's last piece, which has
// no line feed.
void split_lines(std::string_view text, bool last, SplitLines& out, DecodeAhead ahead = {});

// The line parser fed in pieces, handing rows over once later lines can no
// longer change them (about two blocks are held back). Without a sink the
// rows stay in the result, as wcl_event_record_writer gives them.
class SliceParser {
 public:
  explicit SliceParser(RowSink* sink = nullptr, size_t block_rows = 32768,
                       const LateChanges* known = nullptr);
  ~SliceParser();
  SliceParser(const SliceParser&) = delete;
  SliceParser& operator=(const SliceParser&) = delete;

  // Lines split_lines made, in the input's order (their field lists are
  // taken, storage left in their place).
  void split(SplitLines& lines);
  // The advanced block length of the log as far as it is parsed (what
  // split_lines best assumes for the text that follows).
  uint8_t block_length() const;
  // Whether rows went out that a later line changed: the output needs a
  // further pass with late() known.
  bool replay_needed() const;
  const LateChanges& late() const;
  // Hands over the last rows; the state without its rows (with a sink).
  WclParser finish(std::string_view report_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The top owner of an actor (at most eight owner links followed).
uint32_t root_owner_actor(const std::vector<WclActor>& actors, uint32_t actor_id);

// One record per fight and player with damage, healing or deaths.
std::vector<WclParse> build_parses(const WclParser& state, std::string_view report_id);

}  // namespace dl::wcl
