-- DuskLanterns: switches the combat log on for the activities the player
-- picks, so that the desktop recorder has a log to follow.
local ADDON, ns = ...

ns.COLOR = "|cff00d47a"

local DEFAULTS = {
  enabled = true,
  raidLFR = false,
  raidNormal = true,
  raidHeroic = true,
  raidMythic = true,
  raidOther = false,
  onlyCurrentRaids = false,
  minRaidInstanceID = 2657,
  dungeonKeystone = true,
  dungeonMythic = true,
  dungeonHeroic = false,
  dungeonNormal = false,
  dungeonOther = false,
  scenario = false,
  arena = false,
  battleground = false,
  stopWhenDone = true,
  chatMessages = true,
  badge = false,
  badgeLocked = false,
  startedByUs = false,
}

-- Texts by key; German when the client runs in German.
local TEXTS = {
  enUS = {
    subtitle = "Starts the combat log for the activities you pick.",
    enabled = "Automatic combat logging",
    enabledSub = "Switch the combat log on and off by itself",
    hRaid = "Raids",
    hDungeon = "Dungeons",
    hOther = "PvP and other",
    hBehaviour = "Behaviour",
    raidLFR = "Raid Finder",
    raidNormal = "Normal",
    raidHeroic = "Heroic",
    raidMythic = "Mythic",
    raidOther = "Other raid difficulties",
    raidOtherTip = "Timewalking and legacy difficulties.",
    onlyCurrentRaids = "Only current raids",
    onlyCurrentTip = "Skip raids whose instance ID is below the number on the right.",
    dungeonKeystone = "Mythic Keystone",
    dungeonMythic = "Mythic",
    dungeonHeroic = "Heroic",
    dungeonNormal = "Normal",
    dungeonOther = "Other dungeon difficulties",
    dungeonOtherTip = "Timewalking, follower dungeons and the like.",
    scenario = "Scenarios and delves",
    scenarioTip = "Delves count as scenarios.",
    arena = "Arenas",
    arenaTip = "Rated and skirmish arenas.",
    battleground = "Battlegrounds",
    battlegroundTip = "Random, rated and epic battlegrounds.",
    advanced = "Advanced combat logging",
    advancedTip = "Needed for rosters and death causes.",
    stopWhenDone = "Stop when done",
    stopWhenDoneTip = "Switch the log off again when you leave, if this add-on started it.",
    chatMessages = "Chat messages",
    badge = "Status badge",
    badgeTip = "A small badge that shows whether the log runs.",
    badgeLock = "Lock badge",
    badgeLockTip = "The badge can no longer be dragged.",
    badgeNoDetail = "Thin log",
    badgeNoDetailTip = "The log runs without advanced combat logging.",
    badgeDrag = "Drag to move, right-click for options.",
    statusAdvOn = "Advanced logging on",
    statusAdvOff = "Advanced logging off, no roster and no death causes",
    statusLogging = "Combat log running",
    statusIdle = "Combat log off",
    statusWould = "%s would be logged.",
    statusWouldNot = "%s is not on your list.",
    statusNoInstance = "Open world, nothing to log here.",
    mrtWarning = "Method Raid Tools logs on its own too; switch one of them off.",
    msgStart = "Combat log started (%s).",
    msgStop = "Combat log stopped.",
    slashOn = "Automatic combat logging: on.",
    slashOff = "Automatic combat logging: off.",
    slashMinRaid = "Old raids are skipped below instance ID %d.",
    slashHelp = "Commands: /dl (options), /dl on, /dl off, /dl badge, /dl badge reset, /dl status, /dl minraid <ID>",
    slashBadgeOn = "Status badge: on.",
    slashBadgeOff = "Status badge: off.",
    slashBadgeReset = "Status badge moved back to its default spot.",
    footer = "The desktop app records what the log shows.",
    openOptions = "Open options",
  },
  deDE = {
    subtitle = "Startet das Kampflog für die Aktivitäten deiner Wahl.",
    enabled = "Automatisches Kampflog",
    enabledSub = "Das Kampflog von selbst ein- und ausschalten",
    hRaid = "Schlachtzüge",
    hDungeon = "Dungeons",
    hOther = "PvP und anderes",
    hBehaviour = "Verhalten",
    raidLFR = "Schlachtzugsbrowser",
    raidNormal = "Normal",
    raidHeroic = "Heroisch",
    raidMythic = "Mythisch",
    raidOther = "Andere Schwierigkeitsgrade",
    raidOtherTip = "Zeitwanderung und alte Schwierigkeitsgrade.",
    onlyCurrentRaids = "Nur aktuelle Schlachtzüge",
    onlyCurrentTip = "Schlachtzüge mit einer Instanz-ID unter der Zahl rechts auslassen.",
    dungeonKeystone = "Mythischer Schlüsselstein",
    dungeonMythic = "Mythisch",
    dungeonHeroic = "Heroisch",
    dungeonNormal = "Normal",
    dungeonOther = "Andere Dungeon-Schwierigkeitsgrade",
    dungeonOtherTip = "Zeitwanderung, Gefährtendungeons und Ähnliches.",
    scenario = "Szenarien und Tiefen",
    scenarioTip = "Tiefen zählen als Szenarien.",
    arena = "Arenen",
    arenaTip = "Gewertete und Übungsarenen.",
    battleground = "Schlachtfelder",
    battlegroundTip = "Zufällige, gewertete und epische Schlachtfelder.",
    advanced = "Erweitertes Kampflog",
    advancedTip = "Nötig für Aufstellungen und Todesursachen.",
    stopWhenDone = "Danach beenden",
    stopWhenDoneTip = "Das Log beim Verlassen wieder ausschalten, wenn dieses Add-on es gestartet hat.",
    chatMessages = "Chatnachrichten",
    badge = "Statusplakette",
    badgeTip = "Eine kleine Plakette, die zeigt, ob das Log läuft.",
    badgeLock = "Plakette sperren",
    badgeLockTip = "Die Plakette lässt sich nicht mehr ziehen.",
    badgeNoDetail = "Dünnes Log",
    badgeNoDetailTip = "Das Log läuft ohne erweitertes Kampflog.",
    badgeDrag = "Ziehen zum Verschieben, Rechtsklick für Optionen.",
    statusAdvOn = "Erweitertes Kampflog an",
    statusAdvOff = "Erweitertes Kampflog aus, keine Aufstellung und keine Todesursachen",
    statusLogging = "Kampflog läuft",
    statusIdle = "Kampflog aus",
    statusWould = "%s würde geloggt.",
    statusWouldNot = "%s steht nicht auf deiner Liste.",
    statusNoInstance = "Offene Welt, hier gibt es nichts zu loggen.",
    mrtWarning = "Method Raid Tools loggt ebenfalls selbst; schalte eines davon ab.",
    msgStart = "Kampflog gestartet (%s).",
    msgStop = "Kampflog beendet.",
    slashOn = "Automatisches Kampflog: an.",
    slashOff = "Automatisches Kampflog: aus.",
    slashMinRaid = "Alte Schlachtzüge unter Instanz-ID %d werden ausgelassen.",
    slashHelp = "Befehle: /dl (Optionen), /dl on, /dl off, /dl badge, /dl badge reset, /dl status, /dl minraid <ID>",
    slashBadgeOn = "Statusplakette: an.",
    slashBadgeOff = "Statusplakette: aus.",
    slashBadgeReset = "Statusplakette an ihren Platz zurückgesetzt.",
    footer = "Die Desktop-App nimmt auf, was das Log zeigt.",
    openOptions = "Optionen öffnen",
  },
}

local texts = (GetLocale and GetLocale() == "deDE") and TEXTS.deDE or TEXTS.enUS
function ns.L(key)
  return texts[key] or TEXTS.enUS[key] or key
end

local db
function ns.DB() return db end

-- The combat log's state as last seen; a rate-limited query keeps it.
local logging = false
local originalLoggingCombat = LoggingCombat

function ns.IsLogging()
  local answer = originalLoggingCombat()
  if answer ~= nil then logging = answer and true or false end
  return logging
end

local function setLogging(on)
  originalLoggingCombat(on)
  logging = on
end

function ns.AdvancedLogging()
  local value = C_CVar and C_CVar.GetCVar("advancedCombatLogging")
  return value == "1"
end

function ns.Print(text, always)
  if always or (db and db.chatMessages) then
    print(ns.COLOR .. ADDON .. "|r: " .. text)
  end
end

-- What the current instance is, and whether it is wanted.
function ns.Decide()
  local name, instanceType, difficultyID, difficultyName, _, _, _, instanceID = GetInstanceInfo()
  local label = name or ""
  if difficultyName and difficultyName ~= "" then label = label .. " - " .. difficultyName end
  if not db or not db.enabled then return false, label, instanceType end
  local wanted = false
  if instanceType == "raid" then
    if db.onlyCurrentRaids and (instanceID or 0) < (db.minRaidInstanceID or 0) then
      wanted = false
    elseif difficultyID == 7 or difficultyID == 17 then
      wanted = db.raidLFR
    elseif difficultyID == 14 then
      wanted = db.raidNormal
    elseif difficultyID == 15 then
      wanted = db.raidHeroic
    elseif difficultyID == 16 or difficultyID == 233 then
      wanted = db.raidMythic
    else
      wanted = db.raidOther
    end
  elseif instanceType == "party" then
    if difficultyID == 8 then
      wanted = db.dungeonKeystone
    elseif difficultyID == 23 then
      wanted = db.dungeonMythic
    elseif difficultyID == 2 then
      wanted = db.dungeonHeroic
    elseif difficultyID == 1 then
      wanted = db.dungeonNormal
    else
      wanted = db.dungeonOther
    end
  elseif instanceType == "scenario" then
    wanted = db.scenario
  elseif instanceType == "arena" then
    wanted = db.arena
  elseif instanceType == "pvp" then
    wanted = db.battleground
  end
  return wanted and true or false, label, instanceType
end

function ns.Apply()
  local wanted, label = ns.Decide()
  local on = ns.IsLogging()
  if wanted and not on then
    setLogging(true)
    db.startedByUs = true
    ns.Print(string.format(ns.L("msgStart"), label))
  elseif not wanted and on and db.startedByUs and db.stopWhenDone then
    setLogging(false)
    db.startedByUs = false
    ns.Print(ns.L("msgStop"))
  elseif not wanted and not on then
    db.startedByUs = false
  end
  ns.Refresh()
end

-- Window and badge follow the state; both files set their hooks here.
ns.refreshers = {}
function ns.Refresh()
  for _, refresh in ipairs(ns.refreshers) do refresh() end
end

local pending = false
local function schedule(delay)
  if pending then return end
  pending = true
  C_Timer.After(delay, function()
    pending = false
    ns.Apply()
  end)
end

-- A switch by the player's own command or another add-on.
hooksecurefunc("LoggingCombat", function(on)
  if on ~= nil then
    logging = on and true or false
    ns.Refresh()
  end
end)

local frame = CreateFrame("Frame")
frame:RegisterEvent("ADDON_LOADED")
frame:RegisterEvent("PLAYER_ENTERING_WORLD")
frame:RegisterEvent("ZONE_CHANGED_NEW_AREA")
frame:RegisterEvent("PLAYER_DIFFICULTY_CHANGED")
frame:RegisterEvent("CHALLENGE_MODE_START")
frame:RegisterEvent("ENCOUNTER_START")
frame:RegisterEvent("CVAR_UPDATE")
frame:SetScript("OnEvent", function(_, event, arg1)
  if event == "ADDON_LOADED" then
    if arg1 ~= ADDON then return end
    DuskLanternsDB = DuskLanternsDB or {}
    db = DuskLanternsDB
    for key, value in pairs(DEFAULTS) do
      if db[key] == nil then db[key] = value end
    end
    DuskLanterns.Settings = db
    if ns.BuildOptions then ns.BuildOptions() end
    if ns.BuildBadge then ns.BuildBadge() end
    schedule(2)
  elseif event == "CHALLENGE_MODE_START" or event == "ENCOUNTER_START" then
    schedule(0.5)
  elseif event == "CVAR_UPDATE" then
    if type(arg1) == "string" and arg1:lower() == "advancedcombatlogging" then ns.Refresh() end
  elseif db then
    schedule(2)
  end
end)

SLASH_DUSKLANTERNS1 = "/dl"
SLASH_DUSKLANTERNS2 = "/dusklanterns"
SlashCmdList["DUSKLANTERNS"] = function(message)
  local arg = strtrim((message or ""):lower())
  if arg == "on" then
    db.enabled = true
    ns.Print(ns.L("slashOn"), true)
    ns.Apply()
  elseif arg == "off" then
    db.enabled = false
    ns.Print(ns.L("slashOff"), true)
    ns.Apply()
  elseif arg == "badge" then
    db.badge = not db.badge
    ns.Print(ns.L(db.badge and "slashBadgeOn" or "slashBadgeOff"), true)
    ns.Refresh()
  elseif arg == "badge reset" then
    db.badgePos = nil
    if ns.ResetBadge then ns.ResetBadge() end
    ns.Print(ns.L("slashBadgeReset"), true)
  elseif arg == "status" then
    local wanted, label, instanceType = ns.Decide()
    local state = ns.L(ns.IsLogging() and "statusLogging" or "statusIdle")
    local here
    if instanceType == nil or instanceType == "none" then
      here = ns.L("statusNoInstance")
    else
      here = string.format(ns.L(wanted and "statusWould" or "statusWouldNot"), label)
    end
    ns.Print(state .. ". " .. here, true)
    ns.Print(ns.L(ns.AdvancedLogging() and "statusAdvOn" or "statusAdvOff"), true)
  elseif arg:match("^minraid") then
    local number = tonumber(arg:match("^minraid%s+(%d+)$") or "")
    if number then db.minRaidInstanceID = number end
    ns.Print(string.format(ns.L("slashMinRaid"), db.minRaidInstanceID), true)
    ns.Apply()
  elseif arg == "" then
    if ns.OpenOptions then ns.OpenOptions() end
  else
    ns.Print(ns.L("slashHelp"), true)
  end
end

-- For other add-ons.
DuskLanterns = {
  ShouldLog = function() return (ns.Decide()) end,
  IsLogging = function() return ns.IsLogging() end,
  Settings = nil,  -- the saved table once the add-on has loaded
  Version = (C_AddOns and C_AddOns.GetAddOnMetadata(ADDON, "Version")) or "0.0.1",
}
