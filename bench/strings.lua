-- String work: building by concatenation, slicing, str/repr/% formatting of
-- numbers, and comparison.
local function run(n)
  local smaller = 0
  local total = 0
  for i = 0, n - 1 do
    local s = ''
    local j = 0
    while j < 12 do
      s = s .. tostring(i + j) .. ','
      j = j + 1
    end
    local t = s:sub(4, 15) .. s:sub(-10)
    if t < s then
      smaller = smaller + 1
    end
    if s:sub(1, 2) == t:sub(1, 2) then
      smaller = smaller + 1
    end
    local u = string.format('%d:%s:%5.2f', i, t:sub(1, 4), i / 7.0)
    local r = string.format('%.12g', i * 1.5)
    if r:match('^%-?%d+$') then r = r .. '.0' end
    total = (total + #s + #u + #r) % 1000003
  end
  return smaller, total
end

local smaller, total = run(120000)
print("(" .. smaller .. ", " .. total .. ")")
