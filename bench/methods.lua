-- Method calls and attribute access on instances.
local Counter = {}
Counter.__index = Counter

function Counter.new(step)
  return setmetatable({count = 0, step = step}, Counter)
end

function Counter:bump()
  self.count = (self.count + self.step) % 65521
  return self.count
end

local function run(n)
  local a = Counter.new(3)
  local b = Counter.new(7)
  local total = 0
  for i = 0, n - 1 do
    total = (total + a:bump() + b:bump()) % 1000003
  end
  return total
end

print(run(4000000))
