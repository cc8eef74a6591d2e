-- Dictionary and string work: count generated words.
local function run(rounds)
  local letters = "abcdefghij"
  local counts = {}
  local seed = 1
  for r = 1, rounds do
    seed = (seed * 1103 + 12345) % 65536
    local a = seed % 10
    local b = (seed // 10) % 10
    local c = (seed // 100) % 10
    local word = letters:sub(a + 1, a + 1) .. letters:sub(b + 1, b + 1) .. letters:sub(c + 1, c + 1)
    if counts[word] then
      counts[word] = counts[word] + 1
    else
      counts[word] = 1
    end
  end
  local size, best = 0, 0
  for key, value in pairs(counts) do
    size = size + 1
    if value > best then best = value end
  end
  return size, best
end

local size, best = run(3000000)
print("(" .. size .. ", " .. best .. ")")
