-- Functions as values: closures capturing state, passed to map, filter and
-- reduce (written here, as Lua has none built in).
local function map(f, t)
  local r = {}
  for i = 1, #t do r[i] = f(t[i]) end
  return r
end

local function map2(f, a, b)
  local r = {}
  for i = 1, #a do r[i] = f(a[i], b[i]) end
  return r
end

local function filter(f, t)
  local r = {}
  for i = 1, #t do
    if f(t[i]) then r[#r + 1] = t[i] end
  end
  return r
end

local function reduce(f, t, init)
  local acc = init
  for i = 1, #t do acc = f(acc, t[i]) end
  return acc
end

local function make_adder(k)
  return function(x) return x + k end
end

local function make_test(m)
  return function(x) return x % m == 0 end
end

local function run(rounds)
  local data = {}
  for i = 1, 50 do data[i] = i - 1 end
  local total = 0
  for r = 0, rounds - 1 do
    local add = make_adder(r)
    local test = make_test(r % 5 + 2)
    local shifted = map(add, data)
    local kept = filter(test, shifted)
    total = (total + #kept + reduce(function(a, b) return a + b end, kept, 0)) % 1000003
    local pairs = map2(function(x, y) return x * y end, data, shifted)
    total = (total + pairs[r % 50 + 1]) % 1000003
  end
  return total
end

print(run(25000))
