#include "records/meter_events.hpp"

#include <utility>

#include "base/huge_pages.hpp"

namespace dl::records {

DamageEvent MeterEventView::event() const {
  DamageEvent e;
  e.t = t;
  e.ms = ms;
  e.source = std::string(source);
  e.target = target;
  e.spell_id = spell_id;
  e.kind = std::string(kind);
  e.amount = amount;
  e.over = over;
  e.pet = pet;
  if (pet_name) e.pet_name = std::string(*pet_name);
  e.crit = crit;
  e.absorbed = absorbed;
  if (miss) e.miss = std::string(*miss);
  e.raw = raw;
  if (victim) e.victim = std::string(*victim);
  e.shield = shield;
  return e;
}

MeterEvents::MeterEvents(std::vector<std::string> texts) : texts_(std::move(texts)) {
  for (std::uint32_t i = 0; i < texts_.size(); ++i) text_index_.emplace(texts_[i], i);
}

namespace {

template <typename T>
void reserve_column(std::vector<T>& v, std::size_t rows) {
  v.reserve(rows);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

void MeterEvents::reserve(std::size_t rows) {
  reserve_column(t_ms_, rows);
  reserve_column(source_, rows);
  reserve_column(target_, rows);
  reserve_column(spell_, rows);
  reserve_column(amount_, rows);
  reserve_column(over_, rows);
  reserve_column(kind_, rows);
  reserve_column(flags_, rows);
}

std::uint32_t MeterEvents::intern(std::string_view text) {
  auto found = text_index_.find(std::string(text));
  if (found != text_index_.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  text_index_.emplace(texts_.back(), index);
  return index;
}

void MeterEvents::push(const Fields& f) {
  if (t_ms_.size() % kStretch == 0) {
    stretch_starts_.push_back({static_cast<std::uint32_t>(pet_name_.size()),
                               static_cast<std::uint32_t>(miss_.size()),
                               static_cast<std::uint32_t>(victim_.size()),
                               static_cast<std::uint32_t>(absorbed_.size()),
                               static_cast<std::uint32_t>(raw_.size())});
  }
  std::uint8_t flags = 0;
  if (f.pet) flags |= kPet;
  if (f.crit) flags |= kCrit;
  if (f.shield) flags |= kShield;
  if (f.pet_name) {
    flags |= kHasPetName;
    pet_name_.push_back(*f.pet_name);
  }
  if (f.miss) {
    flags |= kHasMiss;
    miss_.push_back(*f.miss);
  }
  if (f.victim) {
    flags |= kHasVictim;
    victim_.push_back(*f.victim);
  }
  if (f.absorbed != 0) {
    flags |= kHasAbsorbed;
    absorbed_.push_back(f.absorbed);
  }
  if (f.raw) {
    flags |= kHasRaw;
    raw_.push_back(*f.raw);
  }
  t_ms_.push_back(f.t_ms);
  source_.push_back(f.source);
  target_.push_back(f.target);
  spell_.push_back(f.spell_id);
  amount_.push_back(f.amount);
  over_.push_back(f.over);
  kind_.push_back(static_cast<std::uint8_t>(f.kind));
  flags_.push_back(flags);
}

MeterEvents::Reader::Reader(const MeterEvents& rows, std::size_t first)
    : rows_(&rows), at_(first - first % kStretch), side_{} {
  if (at_ >= rows.size()) {
    at_ = first;
    side_ = {rows.pet_name_.size(), rows.miss_.size(), rows.victim_.size(), rows.absorbed_.size(),
             rows.raw_.size()};
    return;
  }
  const std::array<std::uint32_t, 5>& start = rows.stretch_starts_[at_ / kStretch];
  for (std::size_t s = 0; s < side_.size(); ++s) side_[s] = start[s];
  for (; at_ < first; ++at_) {
    const std::uint8_t flags = rows.flags_[at_];
    side_[kPetName] += (flags & kHasPetName) != 0;
    side_[kMiss] += (flags & kHasMiss) != 0;
    side_[kVictim] += (flags & kHasVictim) != 0;
    side_[kAbsorbed] += (flags & kHasAbsorbed) != 0;
    side_[kRaw] += (flags & kHasRaw) != 0;
  }
}

MeterEventView MeterEvents::Reader::next() {
  const MeterEvents& r = *rows_;
  const std::size_t i = at_++;
  const std::uint8_t flags = r.flags_[i];
  MeterEventView v;
  v.t = r.t_ms_[i] / 1000;
  v.ms = r.t_ms_[i];
  v.source = r.texts_[r.source_[i]];
  v.target = r.target_[i];
  v.spell_id = r.spell_[i];
  v.kind = kMeterKinds[r.kind_[i]];
  v.amount = r.amount_[i];
  v.over = r.over_[i];
  v.pet = (flags & kPet) != 0;
  v.crit = (flags & kCrit) != 0;
  v.shield = (flags & kShield) != 0;
  if (flags & kHasPetName) v.pet_name = r.texts_[r.pet_name_[side_[kPetName]++]];
  if (flags & kHasMiss) v.miss = r.texts_[r.miss_[side_[kMiss]++]];
  if (flags & kHasVictim) v.victim = r.texts_[r.victim_[side_[kVictim]++]];
  if (flags & kHasAbsorbed) v.absorbed = r.absorbed_[side_[kAbsorbed]++];
  if (flags & kHasRaw) v.raw = r.raw_[side_[kRaw]++];
  return v;
}

MeterEvents::Fields MeterEvents::Reader::next_fields() {
  const MeterEvents& r = *rows_;
  const std::size_t i = at_++;
  const std::uint8_t flags = r.flags_[i];
  Fields f;
  f.t_ms = r.t_ms_[i];
  f.source = r.source_[i];
  f.target = r.target_[i];
  f.spell_id = r.spell_[i];
  f.kind = static_cast<MeterKind>(r.kind_[i]);
  f.amount = r.amount_[i];
  f.over = r.over_[i];
  f.pet = (flags & kPet) != 0;
  f.crit = (flags & kCrit) != 0;
  f.shield = (flags & kShield) != 0;
  if (flags & kHasPetName) f.pet_name = r.pet_name_[side_[kPetName]++];
  if (flags & kHasMiss) f.miss = r.miss_[side_[kMiss]++];
  if (flags & kHasVictim) f.victim = r.victim_[side_[kVictim]++];
  if (flags & kHasAbsorbed) f.absorbed = r.absorbed_[side_[kAbsorbed]++];
  if (flags & kHasRaw) f.raw = r.raw_[side_[kRaw]++];
  return f;
}

std::vector<DamageEvent> MeterEvents::rows() const {
  std::vector<DamageEvent> out;
  out.reserve(size());
  Reader in = reader();
  for (std::size_t i = 0; i < size(); ++i) out.push_back(in.next().event());
  return out;
}

bool operator==(const MeterEvents& a, const std::vector<DamageEvent>& b) {
  if (a.size() != b.size()) return false;
  MeterEvents::Reader in = a.reader();
  for (const DamageEvent& e : b) {
    if (in.next().event() != e) return false;
  }
  return true;
}

}  // namespace dl::records
