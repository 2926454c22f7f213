// Generated combat logs with the untidy parts real ones have: raid pulls and
// keystone runs with inner encounters, lines before and between fights,
// carriage returns, blank and broken lines, invalid UTF-8, names with commas,
// time stamps that step back or pass midnight, swings whose landed line comes
// late or never, further version lines (of other versions and block
// lengths when asked). The same seed gives the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dl::wcl::testing {

struct MessyLogOptions {
  uint64_t seed = 1;
  size_t lines = 5000;
  // Events per fight, about.
  size_t fight_lines = 1500;
  // One line in `untidy` is mangled (0: none).
  uint32_t untidy = 40;
  // Rows within a fight sometimes step back in time.
  bool backwards = true;
  // Landed swing lines sometimes come this many lines late.
  uint32_t late_swing = 30;
  bool crlf = true;
  bool final_newline = false;
  // The versions the later version lines name in turn, each followed by
  // advanced blocks of that version's length, or none when the line turns
  // advanced logging off (none given: 21 and always 20 fields).
  std::vector<uint32_t> versions;
};

class MessyLog {
 public:
  explicit MessyLog(const MessyLogOptions& o) : o_(o), state_(o.seed * 0x9E3779B97F4A7C15ull + 7) {}

  std::string build() {
    line("COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1");
    line("ZONE_CHANGE,2657,\"Nerub-ar Palace, the Hive\",16");
    int pull = 0;
    while (n_ < o_.lines) {
      ++pull;
      prepull();
      const bool key = pull % 4 == 3;
      if (key) {
        line("CHALLENGE_MODE_START,\"City of Threads\",2669,463," + num(2 + pull % 12) +
             ",[9, 148,10,152]");
        for (int inner = 0; inner < 2 && n_ < o_.lines; ++inner) {
          trash(o_.fight_lines / 4);
          line("ENCOUNTER_START," + num(2900 + inner) + ",\"Orator, Krix'vizk\",8,5,2669");
          combat(o_.fight_lines / 3);
          line("ENCOUNTER_END," + num(2900 + inner) + ",\"Orator, Krix'vizk\",8,5," + num(rnd(2)) +
               ",90000");
        }
        if (rnd(3) != 0)
          line("CHALLENGE_MODE_END,2669," + num(rnd(2)) + "," + num(2 + pull % 12) + "," +
               num(1500000 + rnd(100000)) + ",2130.5,2340");
      } else {
        line("ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657");
        for (int p = 0; p < 6; ++p) combatant(p);
        combat(o_.fight_lines);
        if (rnd(5) != 0)
          line("ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20," + num(rnd(2)) + ",140000");
      }
      advance(30000 + rnd(60000));
      if (pull % 5 == 4) {
        uint32_t version = 21;
        if (!o_.versions.empty()) version = o_.versions[size_t(pull / 5) % o_.versions.size()];
        const uint32_t advanced = rnd(2);
        line("COMBAT_LOG_VERSION," + num(version) + ",ADVANCED_LOG_ENABLED," + num(advanced) +
             ",BUILD_VERSION,11.0.5,PROJECT_ID,1");
        if (!o_.versions.empty()) {
          // The block as that version writes it: 16 fields up to 9, 17 up to 17.
          block_cut_ = version <= 9 ? 4 : version <= 17 ? 3 : 0;
          advanced_ = advanced == 1;
        }
      }
    }
    if (!o_.final_newline && !out_.empty() && out_.back() == '\n') {
      out_.pop_back();
      if (!out_.empty() && out_.back() == '\r') out_.pop_back();
    }
    return std::move(out_);
  }

 private:
  uint32_t rnd(uint32_t below) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return below == 0 ? 0 : uint32_t(state_ % below);
  }
  static std::string num(uint64_t v) { return std::to_string(v); }
  void advance(int64_t ms) { t_ += ms; }

  std::string stamp() const {
    int64_t ms = t_ % 86'400'000;
    int64_t day = 14 + t_ / 86'400'000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "12/%lld %02lld:%02lld:%02lld.%03lld", (long long)day,
                  (long long)(ms / 3600000), (long long)(ms / 60000 % 60),
                  (long long)(ms / 1000 % 60), (long long)(ms % 1000));
    return buf;
  }

  void line(const std::string& text) {
    std::string l = stamp() + (rnd(50) == 0 ? "\t" : "  ") + text;
    if (o_.untidy != 0 && rnd(o_.untidy) == 0) {
      switch (rnd(6)) {
        case 0:  // cut short
          l.resize(rnd(uint32_t(l.size())));
          break;
        case 1:  // invalid UTF-8 in the text
          l.insert(l.size() / 2, rnd(2) ? "\xff\xfe" : "\xc3");
          break;
        case 2:
          l = "";
          break;
        case 3:
          l = "garbage without a stamp, but commas";
          break;
        case 4:
          l = stamp() + "  UNKNOWN_EVENT_TYPE,1,2,3";
          break;
        case 5:
          out_ += l + "\n";  // twice
          break;
      }
    }
    out_ += l;
    out_ += o_.crlf && rnd(3) == 0 ? "\r\n" : "\n";
    ++n_;
  }

  std::string player(uint32_t p) const { return "Player-1403-0A" + num(100000 + p); }
  std::string player_unit(uint32_t p) const {
    std::string name = p % 7 == 3 ? "\"Zoë, the Brave-Realm\"" : "\"P" + num(p) + "-Realm\"";
    return player(p) + "," + name + ",0x514,0x" + num(p % 9);
  }
  std::string boss() const { return "Creature-0-3767-2657-1234-214502-00001A2B3C"; }
  std::string boss_unit() {
    return boss() + ",\"Ulgrax the Devourer\",0x10a48,0x" + num(rnd(3) ? 0 : 1u << rnd(8));
  }
  std::string pet(uint32_t p) const { return "Pet-0-3767-2657-1234-165189-01000000" + num(10 + p); }
  // The advanced block after a comma; shorter (fields from its middle left
  // out) or missing as the last version line asks.
  std::string adv(const std::string& guid) {
    std::string block = "," + guid + "," + (rnd(4) == 0 ? player(rnd(8)) : "0000000000000000") +
                        "," + num(600000 + rnd(100000)) + ",700000,0,0,20000,0,0,0,0," +
                        num(rnd(4)) + ",100|" + num(rnd(50)) + ",100,0,-2130." + num(rnd(99)) +
                        ",6611." + num(rnd(99)) + "," + (rnd(9) == 0 ? "0" : "2292") + ",1." +
                        num(rnd(9999)) + ",623";
    if (!advanced_) return "";
    for (size_t cut = 0; cut < block_cut_; ++cut) {
      // a field from the middle goes
      size_t at = 0;
      for (int comma = 0; comma < 5; ++comma) at = block.find(',', at + 1);
      block.erase(at, block.find(',', at + 1) - at);
    }
    return block;
  }

  void prepull() {
    for (int i = 0; i < 8; ++i) {
      uint32_t p = rnd(8);
      advance(rnd(4000));
      switch (rnd(4)) {
        case 0:
          line("SPELL_CAST_START," + player_unit(p) + ",0000000000000000,nil,0x80000000,0x0," +
               num(116 + rnd(3)) + ",\"Frostbolt\",0x10");
          break;
        case 1:
          line("SPELL_CAST_SUCCESS," + player_unit(p) + ",0000000000000000,nil,0x80000000,0x0," +
               num(116 + rnd(3)) + ",\"Frostbolt\",0x10" + adv(player(p)));
          break;
        case 2:
          line("SPELL_AURA_APPLIED," + player_unit(p) + "," + player_unit(rnd(8)) + "," +
               num(21562 + rnd(2)) + ",\"Power Word: Fortitude\",0x2,BUFF");
          break;
        case 3:
          line("SPELL_AURA_APPLIED_DOSE," + player_unit(p) + "," + player_unit(rnd(8)) + "," +
               num(21562 + rnd(2)) + ",\"Power Word: Fortitude\",0x2,BUFF," + num(rnd(5)));
          break;
      }
    }
    advance(rnd(20000));
  }

  void combatant(uint32_t p) {
    line("COMBATANT_INFO," + player(p) +
         ",0,100,3000,90000,900,0,0,0,5000,5000,5000,0,0,1200,1200,1200,0,0,2500,2500,2500," +
         num(p % 2 ? 62 : 258) + ",64,[(1,2,3),(4,5,6)],(0,1,2,3),[(212081,623,(),(1,2),())," +
         "(212082," + num(600 + p) + ",(),(),())],[" + player((p + 1) % 8) + ",21562,1;" +
         player(p) + ",1126," + num(rnd(3)) + "]");
  }

  void trash(size_t count) {
    for (size_t i = 0; i < count && n_ < o_.lines; ++i) {
      advance(rnd(300));
      uint32_t p = rnd(8);
      line("SPELL_DAMAGE," + player_unit(p) + "," + boss_unit() + ",116,\"Frostbolt\",0x10" +
           adv(player(p)) + "," + num(1000 + rnd(5000)) + ",6000,-1,16,0,0,0,nil,nil,nil,ST");
    }
  }

  void combat(size_t count) {
    struct Late {
      size_t at;
      std::string text;
    };
    std::vector<Late> late;
    for (size_t i = 0; i < count && n_ < o_.lines; ++i) {
      if (o_.backwards && rnd(97) == 0)
        t_ -= rnd(2500);
      else
        advance(rnd(40));
      for (size_t k = 0; k < late.size();) {
        if (late[k].at <= i) {
          line(late[k].text);
          late.erase(late.begin() + long(k));
        } else {
          ++k;
        }
      }
      uint32_t p = rnd(8);
      const std::string src = rnd(6) == 0 ? pet(p) : player(p);
      const std::string unit =
          (src == player(p) ? player_unit(p) : src + ",\"Wolf\",0x1114,0x0") + "," + boss_unit();
      const std::string amount = num(rnd(60000));
      switch (rnd(22)) {
        case 0:
        case 1:
        case 2:
          line("SPELL_DAMAGE," + unit + "," + num(116 + rnd(40)) + ",\"Frostbolt\",0x10" +
               adv(src) + "," + amount + "," + amount + "," + (rnd(10) ? "-1" : num(rnd(900))) +
               ",16,0,0," + num(rnd(3) ? 0 : rnd(800)) + "," + (rnd(4) ? "nil" : "1") +
               ",nil,nil," + (rnd(2) ? "ST" : "AOE"));
          break;
        case 3:
          line("SPELL_PERIODIC_DAMAGE," + unit + ",980,\"Agony\",0x20" + adv(src) + "," + amount +
               "," + amount + ",-1,32,0,0,0,nil,nil,nil");
          break;
        case 4:
        case 5: {
          const std::string a = num(100 + rnd(8));  // few amounts: keys repeat
          const std::string body = unit + adv(src) + "," + a + "," + a + ",-1,1,0,0,";
          line("SWING_DAMAGE," + body + (rnd(3) ? "0" : num(rnd(300))) + ",nil,nil,nil," +
               (rnd(2) ? "nil" : "1"));
          uint32_t fate = rnd(4);
          const std::string landed =
              "SWING_DAMAGE_LANDED," + body + num(rnd(3) ? 1 + rnd(400) : 0) + ",nil,nil,nil,nil";
          if (fate == 0)
            line(landed);
          else if (fate == 1 && o_.late_swing)
            late.push_back({i + 1 + rnd(o_.late_swing), landed});
          break;
        }
        case 6:
          line("SPELL_HEAL," + player_unit(p) + "," + player_unit(rnd(8)) + "," +
               num(rnd(5) ? 2061 : 48153) + ",\"Flash Heal\",0x2" + adv(src) + "," + amount + "," +
               amount + "," + num(rnd(2) ? 0 : rnd(5000)) + ",0," + (rnd(3) ? "nil" : "1"));
          break;
        case 7:
          line("SPELL_PERIODIC_HEAL," + player_unit(p) + "," + player_unit(rnd(8)) +
               ",774,\"Rejuvenation\",0x8" + adv(src) + "," + amount + "," + amount + ",0,0,nil");
          break;
        case 8:
          line("SPELL_AURA_APPLIED," + unit + "," + num(1000 + rnd(12)) + ",\"Debuff\",0x1," +
               (rnd(5) ? "DEBUFF" : "BUFF"));
          break;
        case 9:
          line("SPELL_AURA_REMOVED," + unit + "," + num(1000 + rnd(12)) + ",\"Debuff\",0x1,DEBUFF");
          break;
        case 10:
          line(std::string(rnd(2) ? "SPELL_AURA_APPLIED_DOSE," : "SPELL_AURA_REFRESH,") + unit +
               "," + num(1000 + rnd(12)) + ",\"Debuff\",0x1,DEBUFF," + num(rnd(9)));
          break;
        case 11:
          line(std::string(rnd(2) ? "SPELL_CAST_START," : "SPELL_CAST_SUCCESS,") + unit + "," +
               num(rnd(4) ? 116 : 642) + ",\"Frostbolt\",0x10" + adv(src));
          break;
        case 12:
          line("SPELL_CAST_FAILED," + player_unit(p) + ",0000000000000000,nil,0x80000000,0x0," +
               "116,\"Frostbolt\",0x10,\"Not yet recovered\"");
          break;
        case 13:
          line("UNIT_HEALTH," + boss() + ",\"Ulgrax\",0x10a48,0x" + num(rnd(2) ? 0 : 8) + "," +
               num(90000000 - i) + ",100000000");
          break;
        case 14:
          line(std::string(rnd(3) ? "UNIT_DIED," : "SPELL_INSTAKILL,") +
               "0000000000000000,nil,0x80000000,0x80000000," + player_unit(p) +
               (rnd(2) ? ",0" : ""));
          break;
        case 15:
          line("SWING_MISSED," + unit + "," + (rnd(2) ? "ABSORB,nil,4000,4000" : "DODGE,nil"));
          break;
        case 16:
          line("SPELL_MISSED," + unit + ",116,\"Frostbolt\",0x10," +
               (rnd(2) ? "ABSORB,nil,3000,3500" : "RESIST,nil"));
          break;
        case 17:
          line("SPELL_ABSORBED," + unit + ",116,\"Frostbolt\",0x10," + player_unit(rnd(8)) +
               ",17,\"Power Word: Shield\",0x2," + amount + "," + amount + ",nil");
          break;
        case 18:
          line("SPELL_ENERGIZE," + player_unit(p) + "," + player_unit(p) +
               ",12051,\"Evocation\",0x40" + adv(src) + "," + amount + "," + num(rnd(100)) +
               ",0,100000");
          break;
        case 19:
          line("SPELL_INTERRUPT," + unit + ",2139,\"Counterspell\",0x40,434722,\"Web Bolt\",0x20");
          break;
        case 20:
          line("SPELL_SUMMON," + player_unit(p) + "," + pet(p) + ",\"Wolf\",0xa28,0x0,17252," +
               "\"Summon Wolf\",0x1");
          break;
        case 21:
          line("ENVIRONMENTAL_DAMAGE,0000000000000000,nil,0x80000000,0x80000000," + player_unit(p) +
               adv(player(p)) + ",Falling," + amount + "," + amount +
               ",0,1,0,0,0,nil,nil,nil");
          break;
      }
    }
    for (const Late& l : late) line(l.text);
  }

  MessyLogOptions o_;
  uint64_t state_;
  int64_t t_ = 23 * 3'600'000 + 40 * 60'000;  // the first pull passes midnight
  size_t n_ = 0;
  std::string out_;
  size_t block_cut_ = 0;
  bool advanced_ = true;
};

inline std::string messy_log(const MessyLogOptions& o) { return MessyLog(o).build(); }

}  // namespace dl::wcl::testing
