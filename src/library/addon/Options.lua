-- The settings window and its entry in the game's settings panel.
local ADDON, ns = ...
local L = ns.L

local WIDTH, HEIGHT = 640, 610
local frame
local ruleChecks = {}
local statusText, statusWould, mrtText

local function card(parent, title, x, y, w, h)
  local box = CreateFrame("Frame", nil, parent, "BackdropTemplate")
  box:SetPoint("TOPLEFT", x, y)
  box:SetSize(w, h)
  box:SetBackdrop({
    bgFile = "Interface\\Buttons\\WHITE8x8",
    edgeFile = "Interface\\Buttons\\WHITE8x8",
    edgeSize = 1,
  })
  box:SetBackdropColor(0.06, 0.07, 0.09, 0.9)
  box:SetBackdropBorderColor(0.2, 0.24, 0.28, 1)
  local head = box:CreateFontString(nil, "OVERLAY", "GameFontNormal")
  head:SetPoint("TOPLEFT", 10, -8)
  head:SetText(ns.COLOR .. title .. "|r")
  box.nextY = -30
  return box
end

local function check(box, key, label, tip, onChange)
  local button = CreateFrame("CheckButton", nil, box, "UICheckButtonTemplate")
  button:SetPoint("TOPLEFT", 8, box.nextY)
  button:SetSize(24, 24)
  box.nextY = box.nextY - 26
  local text = button:CreateFontString(nil, "OVERLAY", "GameFontHighlight")
  text:SetPoint("LEFT", button, "RIGHT", 4, 0)
  text:SetText(label)
  button.label = text
  button:SetScript("OnClick", function(self)
    onChange(self:GetChecked() and true or false)
  end)
  if tip then
    button:SetScript("OnEnter", function(self)
      GameTooltip:SetOwner(self, "ANCHOR_RIGHT")
      GameTooltip:SetText(label, 1, 1, 1)
      GameTooltip:AddLine(tip, nil, nil, nil, true)
      GameTooltip:Show()
    end)
    button:SetScript("OnLeave", function() GameTooltip:Hide() end)
  end
  button.key = key
  return button
end

-- A rule switch: stored in the saved table, applied at once.
local function rule(box, key, tipKey)
  local button = check(box, key, L(key), tipKey and L(tipKey), function(on)
    ns.DB()[key] = on
    ns.Apply()
  end)
  table.insert(ruleChecks, button)
  return button
end

-- A display switch: stored, then only the display is refreshed.
local function display(box, key, labelKey, tipKey)
  return check(box, key, L(labelKey), tipKey and L(tipKey), function(on)
    ns.DB()[key] = on
    ns.Refresh()
  end)
end

local function mrtLogsItself()
  local settings = _G.VMRT or _G.VExRT
  return settings and settings.Logging and settings.Logging.enabled and true or false
end

local master, advanced, minRaid
local displayChecks = {}

local function refresh()
  if not frame then return end
  local db = ns.DB()
  master:SetChecked(db.enabled)
  for _, button in ipairs(ruleChecks) do
    button:SetChecked(db[button.key])
    button:SetEnabled(db.enabled)
    button.label:SetAlpha(db.enabled and 1 or 0.4)
  end
  for _, button in ipairs(displayChecks) do button:SetChecked(db[button.key]) end
  advanced:SetChecked(ns.AdvancedLogging())
  if not minRaid:HasFocus() then minRaid:SetText(tostring(db.minRaidInstanceID or "")) end
  minRaid:SetEnabled(db.enabled)
  local on = ns.IsLogging()
  statusText:SetText((on and "|cff00d47a" or "|cffff5050") .. L(on and "statusLogging" or "statusIdle") .. "|r  ·  " ..
                     L(ns.AdvancedLogging() and "statusAdvOn" or "statusAdvOff"))
  local wanted, label, instanceType = ns.Decide()
  if instanceType == nil or instanceType == "none" then
    statusWould:SetText(L("statusNoInstance"))
  else
    statusWould:SetText(string.format(L(wanted and "statusWould" or "statusWouldNot"), label))
  end
  mrtText:SetShown(db.enabled and mrtLogsItself())
end

function ns.OpenOptions()
  if not frame then ns.BuildOptions() end
  frame:Show()
  refresh()
end

function ns.BuildOptions()
  if frame then return end
  frame = CreateFrame("Frame", "DuskLanternsOptionsFrame", UIParent, "BackdropTemplate")
  frame:SetSize(WIDTH, HEIGHT)
  frame:SetPoint("CENTER")
  frame:SetFrameStrata("DIALOG")
  frame:SetMovable(true)
  frame:EnableMouse(true)
  frame:RegisterForDrag("LeftButton")
  frame:SetScript("OnDragStart", frame.StartMoving)
  frame:SetScript("OnDragStop", frame.StopMovingOrSizing)
  frame:SetBackdrop({
    bgFile = "Interface\\Buttons\\WHITE8x8",
    edgeFile = "Interface\\Buttons\\WHITE8x8",
    edgeSize = 1,
  })
  frame:SetBackdropColor(0.03, 0.04, 0.05, 0.96)
  frame:SetBackdropBorderColor(0, 0.83, 0.48, 0.8)
  frame:Hide()
  table.insert(UISpecialFrames, "DuskLanternsOptionsFrame")  -- closes with Escape

  local title = frame:CreateFontString(nil, "OVERLAY", "GameFontNormalHuge")
  title:SetPoint("TOPLEFT", 16, -14)
  title:SetText(ns.COLOR .. "Dusk|r|cffffd27aLanterns|r  |cff888888" .. (DuskLanterns.Version or "") .. "|r")
  local subtitle = frame:CreateFontString(nil, "OVERLAY", "GameFontHighlightSmall")
  subtitle:SetPoint("TOPLEFT", title, "BOTTOMLEFT", 0, -4)
  subtitle:SetText(L("subtitle"))
  local close = CreateFrame("Button", nil, frame, "UIPanelCloseButton")
  close:SetPoint("TOPRIGHT", -4, -4)

  local top = card(frame, L("enabled"), 16, -60, WIDTH - 32, 56)
  master = check(top, "enabled", L("enabledSub"), nil, function(on)
    ns.DB().enabled = on
    ns.Apply()
  end)

  local half = (WIDTH - 44) / 2
  local raids = card(frame, L("hRaid"), 16, -124, half, 220)
  rule(raids, "raidLFR")
  rule(raids, "raidNormal")
  rule(raids, "raidHeroic")
  rule(raids, "raidMythic")
  rule(raids, "raidOther", "raidOtherTip")
  rule(raids, "onlyCurrentRaids", "onlyCurrentTip")
  minRaid = CreateFrame("EditBox", nil, raids, "InputBoxTemplate")
  minRaid:SetSize(70, 20)
  minRaid:SetPoint("TOPRIGHT", -12, raids.nextY + 24)
  minRaid:SetAutoFocus(false)
  minRaid:SetNumeric(true)
  minRaid:SetMaxLetters(6)
  minRaid:SetScript("OnEnterPressed", function(self)
    local number = tonumber(self:GetText())
    if number then ns.DB().minRaidInstanceID = number end
    self:ClearFocus()
    ns.Apply()
  end)
  minRaid:SetScript("OnEscapePressed", function(self) self:ClearFocus() refresh() end)

  local dungeons = card(frame, L("hDungeon"), 28 + half, -124, half, 220)
  rule(dungeons, "dungeonKeystone")
  rule(dungeons, "dungeonMythic")
  rule(dungeons, "dungeonHeroic")
  rule(dungeons, "dungeonNormal")
  rule(dungeons, "dungeonOther", "dungeonOtherTip")

  local other = card(frame, L("hOther"), 16, -352, half, 120)
  rule(other, "scenario", "scenarioTip")
  rule(other, "arena", "arenaTip")
  rule(other, "battleground", "battlegroundTip")

  local behaviour = card(frame, L("hBehaviour"), 28 + half, -352, half, 160)
  advanced = check(behaviour, "advanced", L("advanced"), L("advancedTip"), function(on)
    C_CVar.SetCVar("advancedCombatLogging", on and "1" or "0")
    ns.Refresh()
  end)
  rule(behaviour, "stopWhenDone", "stopWhenDoneTip")
  rule(behaviour, "chatMessages")
  table.insert(displayChecks, display(behaviour, "badge", "badge", "badgeTip"))
  table.insert(displayChecks, display(behaviour, "badgeLocked", "badgeLock", "badgeLockTip"))

  local status = card(frame, "Status", 16, -480, half, 100)
  statusText = status:CreateFontString(nil, "OVERLAY", "GameFontHighlight")
  statusText:SetPoint("TOPLEFT", 10, -30)
  statusText:SetWidth(half - 20)
  statusText:SetJustifyH("LEFT")
  statusWould = status:CreateFontString(nil, "OVERLAY", "GameFontHighlightSmall")
  statusWould:SetPoint("TOPLEFT", statusText, "BOTTOMLEFT", 0, -6)
  statusWould:SetWidth(half - 20)
  statusWould:SetJustifyH("LEFT")
  mrtText = status:CreateFontString(nil, "OVERLAY", "GameFontRedSmall")
  mrtText:SetPoint("TOPLEFT", statusWould, "BOTTOMLEFT", 0, -6)
  mrtText:SetWidth(half - 20)
  mrtText:SetJustifyH("LEFT")
  mrtText:SetText(L("mrtWarning"))

  local footer = frame:CreateFontString(nil, "OVERLAY", "GameFontDisableSmall")
  footer:SetPoint("BOTTOM", 0, 10)
  footer:SetText(L("footer"))

  frame:SetScript("OnShow", refresh)
  table.insert(ns.refreshers, refresh)

  -- The entry in the game's settings panel: one button that opens the window.
  if Settings and Settings.RegisterCanvasLayoutCategory then
    local panel = CreateFrame("Frame")
    local button = CreateFrame("Button", nil, panel, "UIPanelButtonTemplate")
    button:SetSize(180, 26)
    button:SetPoint("TOPLEFT", 16, -16)
    button:SetText(L("openOptions"))
    button:SetScript("OnClick", function()
      if SettingsPanel then HideUIPanel(SettingsPanel) end
      ns.OpenOptions()
    end)
    local category = Settings.RegisterCanvasLayoutCategory(panel, "DuskLanterns")
    Settings.RegisterAddOnCategory(category)
  end
end
