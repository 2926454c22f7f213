// The generated raid log of the parser's benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace dl::wcl::bench {

// The time stamp's shape: "12/14 20:00:00.000" of older game versions, or
// today's "12/14/2026 20:00:00.000-4" with the year and the UTC offset.
enum class Stamps { old, today };

inline std::string stamp(int64_t ms, Stamps shape = Stamps::old) {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                shape == Stamps::old ? "12/14 %02lld:%02lld:%02lld.%03lld"
                                     : "12/14/2026 %02lld:%02lld:%02lld.%03lld-4",
                (long long)(ms / 3600000 % 24), (long long)(ms / 60000 % 60),
                (long long)(ms / 1000 % 60), (long long)(ms % 1000));
  return buf;
}

inline std::string player(int i) { return "Player-1403-0A" + std::to_string(100000 + i); }

// About `lines` lines of raid log, handed to `out` a piece at a time: pulls
// of `steps` steps of 20 players fighting a boss, with damage, heals, auras,
// casts, swings and health samples, advanced logging on.
template <typename Out>
void raid_log(size_t lines, size_t steps, Out&& out, Stamps shape = Stamps::old) {
  std::string buffer;
  int64_t t = 20 * 3600000;
  size_t n = 0;
  auto line = [&](const std::string& text) {
    buffer += stamp(t, shape);
    buffer += "  ";
    buffer += text;
    buffer += '\n';
    ++n;
    if (buffer.size() >= (1u << 20)) {
      out(std::string_view(buffer));
      buffer.clear();
    }
  };
  line(shape == Stamps::old
           ? "COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1"
           : "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.5,PROJECT_ID,1");
  const std::string boss = "Creature-0-3767-2657-1234-214502-00001A2B3C";
  int pull = 0;
  while (n < lines) {
    ++pull;
    line("ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657");
    for (int p = 0; p < 20; ++p)
      line("COMBATANT_INFO," + player(p) +
           ",0,100,3000,90000,900,0,0,0,5000,5000,5000,0,0,1200,1200,1200,0,0,2500,2500,2500,"
           "300,64,[(1,2,3),(4,5,6)],(0,1,2,3),[(212081,623,(),(1,2),()),(212082,623,(),(),())],"
           "[" +
           player((p + 1) % 20) + ",21562,1]");
    for (size_t step = 0; step < steps && n < lines; ++step) {
      t += 7;
      int p = int(step % 20);
      std::string src = player(p);
      std::string unit = src + ",\"P" + std::to_string(p) + "-Realm\",0x514,0x0," + boss +
                         ",\"Ulgrax the Devourer\",0x10a48,0x80";
      // The advanced block as today's game writes it: 19 fields (unit,
      // owner, hit points, maximum, attack power, spell power, armour, two
      // more, absorb, power type, power, maximum power, cost, x, y, map,
      // facing, item level).
      std::string adv = src +
                        ",0000000000000000,650000,700000,0,0,20000,0,0,0,3,100|0,100,0,"
                        "-2130.52,6611.33,2292,1.4532,623";
      switch (step % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          line("SPELL_DAMAGE," + unit + ",116,\"Frostbolt\",0x10," + adv + "," +
               std::to_string(40000 + step % 977) + ",42000,-1,16,0,0,0,nil,nil,nil,ST");
          break;
        case 4:
          line("SWING_DAMAGE," + unit + "," + adv + ",12000,12500,-1,1,0,0,0,nil,nil,nil,nil");
          break;
        case 5:
          line("SWING_DAMAGE_LANDED," + unit + "," + adv +
               ",12000,12500,-1,1,0,0,500,nil,nil,nil,nil");
          break;
        case 6:
          line("SPELL_HEAL," + src + ",\"P\",0x514,0x0," + player((p + 3) % 20) +
               ",\"Q\",0x514,0x0,2061,\"Flash Heal\",0x2," + adv + ",30000,30000,5000,0,nil");
          break;
        case 7:
          line("SPELL_AURA_APPLIED," + unit + "," + std::to_string(1000 + p) +
               ",\"Debuff\",0x1,DEBUFF");
          break;
        case 8:
          line("SPELL_AURA_REMOVED," + unit + "," + std::to_string(1000 + p) +
               ",\"Debuff\",0x1,DEBUFF");
          break;
        case 9:
          line("SPELL_CAST_SUCCESS," + src +
               ",\"P\",0x514,0x0,0000000000000000,nil,0x80000000,"
               "0x80000000,116,\"Frostbolt\",0x10," +
               adv);
          line("UNIT_HEALTH," + boss + ",\"Ulgrax\",0x10a48,0x80,90000000,100000000");
          break;
      }
    }
    line("ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20," + std::to_string(pull % 2) +
         ",140000");
    t += 60000;
  }
  if (!buffer.empty()) out(std::string_view(buffer));
}

}  // namespace dl::wcl::bench
