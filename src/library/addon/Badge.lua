-- The on-screen status badge: off (red), thin (amber, no advanced logging)
-- or on (mint).
local ADDON, ns = ...
local L = ns.L

local badge
local COLORS = {
  off = { 0.85, 0.2, 0.2 },
  thin = { 1.0, 0.7, 0.2 },
  on = { 0.0, 0.83, 0.48 },
}

local function state()
  if not ns.IsLogging() then return "off" end
  if not ns.AdvancedLogging() then return "thin" end
  return "on"
end

local function place()
  badge:ClearAllPoints()
  local pos = ns.DB().badgePos
  if pos then
    badge:SetPoint(pos.point, UIParent, pos.relativePoint, pos.x, pos.y)
  else
    badge:SetPoint("TOP", UIParent, "TOP", 0, -220)
  end
end

function ns.ResetBadge()
  if badge then place() end
end

local function refresh()
  if not badge then return end
  local db = ns.DB()
  badge:SetShown(db.badge)
  if not db.badge then return end
  local s = state()
  local c = COLORS[s]
  badge.dot:SetColorTexture(c[1], c[2], c[3], 1)
  if s == "off" then
    badge.text:SetText(L("statusIdle"))
  elseif s == "thin" then
    badge.text:SetText(L("badgeNoDetail"))
  else
    badge.text:SetText(L("statusLogging"))
  end
end

function ns.BuildBadge()
  if badge then return end
  badge = CreateFrame("Frame", "DuskLanternsBadge", UIParent, "BackdropTemplate")
  badge:SetSize(150, 26)
  badge:SetFrameStrata("MEDIUM")
  badge:SetBackdrop({ bgFile = "Interface\\Buttons\\WHITE8x8" })
  badge:SetBackdropColor(0, 0, 0, 0.6)
  badge.dot = badge:CreateTexture(nil, "OVERLAY")
  badge.dot:SetSize(10, 10)
  badge.dot:SetPoint("LEFT", 8, 0)
  badge.text = badge:CreateFontString(nil, "OVERLAY", "GameFontHighlightSmall")
  badge.text:SetPoint("LEFT", badge.dot, "RIGHT", 6, 0)
  badge:EnableMouse(true)
  badge:SetMovable(true)
  badge:RegisterForDrag("LeftButton")
  badge:SetScript("OnDragStart", function(self)
    if not ns.DB().badgeLocked then self:StartMoving() end
  end)
  badge:SetScript("OnDragStop", function(self)
    self:StopMovingOrSizing()
    local point, _, relativePoint, x, y = self:GetPoint()
    ns.DB().badgePos = { point = point, relativePoint = relativePoint, x = x, y = y }
  end)
  badge:SetScript("OnMouseUp", function(_, button)
    if button == "RightButton" and ns.OpenOptions then ns.OpenOptions() end
  end)
  badge:SetScript("OnEnter", function(self)
    GameTooltip:SetOwner(self, "ANCHOR_BOTTOM")
    GameTooltip:SetText(ADDON, 0, 0.83, 0.48)
    local s = state()
    if s == "thin" then
      GameTooltip:AddLine(L("badgeNoDetailTip"), 1, 1, 1, true)
    else
      GameTooltip:AddLine(L(s == "on" and "statusLogging" or "statusIdle"), 1, 1, 1, true)
    end
    GameTooltip:AddLine(L("badgeDrag"), 0.7, 0.7, 0.7, true)
    GameTooltip:Show()
  end)
  badge:SetScript("OnLeave", function() GameTooltip:Hide() end)
  place()
  table.insert(ns.refreshers, refresh)
  refresh()
end
