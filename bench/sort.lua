-- Sorting: table.sort of integers and of strings, and with a comparison
-- function.
local function descending(a, b)
  return a > b
end

local function run(rounds, n)
  local check = 0
  for r = 0, rounds - 1 do
    local seed = r + 1
    local ints = {}
    for i = 1, n do
      seed = (seed * 1103 + 12345) % 1048576
      ints[i] = seed
    end
    local words = {}
    for i = 1, n do
      words[i] = tostring(ints[i])
    end
    table.sort(ints)
    table.sort(words)
    check = (check + ints[1] + ints[n // 2 + 1] + ints[n] + #words[n // 3 + 1]) % 1000003
    if words[1] > words[n] then
      check = check + 1
    end
    table.sort(ints, descending)
    check = (check + ints[1] - ints[n] + ints[n // 4 + 1]) % 1000003
  end
  return check
end

print(run(25, 20000))
