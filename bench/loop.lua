-- Integer arithmetic in a tight while loop.
local function run(n)
  local total = 0
  local i = 0
  while i < n do
    total = (total + i * 3) % 1000003
    i = i + 1
  end
  return total
end

print(run(25000000))
