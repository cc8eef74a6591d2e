-- Global variables and built-in functions in loops: length, abs, min, max,
-- char and byte looked up by name on every use.
LIMIT = 1000
count = 0

-- The list of 0 .. n-1, as range() gives.
function range(n)
  local t = {}
  for i = 1, n do t[i] = i - 1 end
  return t
end

function step(i, data)
  count = count + 1
  return #data + math.abs(i - LIMIT) + math.min(i % 97, 50) + math.max(i % 13, 6) + string.byte(string.char(i % 256))
end

function run(rounds)
  local data = range(64)
  local total = 0
  for _, r in ipairs(range(rounds)) do
    for _, i in ipairs(range(LIMIT)) do
      total = (total + step(i, data)) % 1000003
    end
  end
  return total
end

print(run(1000) .. " " .. count)
