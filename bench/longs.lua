-- Long integers: a factorial, a power and Fibonacci numbers with thousands
-- of digits, their decimal digits and remainders.  Lua has no long integers,
-- so they are arrays of base 10^7 limbs, least significant first.
local BASE = 10000000

local function big(n)
  local t = {}
  repeat
    t[#t + 1] = n % BASE
    n = n // BASE
  until n == 0
  return t
end

local function mul_small(a, m)
  local r = {}
  local carry = 0
  for i = 1, #a do
    local v = a[i] * m + carry
    r[i] = v % BASE
    carry = v // BASE
  end
  while carry > 0 do
    r[#r + 1] = carry % BASE
    carry = carry // BASE
  end
  return r
end

local function add(a, b)
  if #a < #b then a, b = b, a end
  local r = {}
  local carry = 0
  for i = 1, #a do
    local v = a[i] + (b[i] or 0) + carry
    if v >= BASE then
      r[i] = v - BASE
      carry = 1
    else
      r[i] = v
      carry = 0
    end
  end
  if carry > 0 then r[#a + 1] = carry end
  return r
end

local function mul(a, b)
  local r = {}
  for i = 1, #a + #b do r[i] = 0 end
  for i = 1, #a do
    local carry = 0
    local ai = a[i]
    for j = 1, #b do
      local v = r[i + j - 1] + ai * b[j] + carry
      r[i + j - 1] = v % BASE
      carry = v // BASE
    end
    local k = i + #b
    while carry > 0 do
      local v = r[k] + carry
      r[k] = v % BASE
      carry = v // BASE
      k = k + 1
    end
  end
  while #r > 1 and r[#r] == 0 do r[#r] = nil end
  return r
end

local function pow(a, e)
  local result = big(1)
  while e > 0 do
    if e % 2 == 1 then result = mul(result, a) end
    e = e // 2
    if e > 0 then a = mul(a, a) end
  end
  return result
end

local function mod_small(a, m)
  local r = 0
  for i = #a, 1, -1 do
    r = (r * BASE + a[i]) % m
  end
  return r
end

local function tostr(a)
  local parts = {tostring(a[#a])}
  for i = #a - 1, 1, -1 do
    parts[#parts + 1] = string.format('%07d', a[i])
  end
  return table.concat(parts)
end

local function digitsum(n)
  local s = tostr(n)
  local total = 0
  for i = 1, #s do
    total = total + s:byte(i) - 48
  end
  return total
end

local function run(rounds)
  local check = 0
  for r = 0, rounds - 1 do
    local f = big(1)
    for i = 2, 700 + r - 1 do
      f = mul_small(f, i)
    end
    local p = pow(big(3), 1500 + r)
    local a = big(0)
    local b = big(1)
    for i = 1, 4000 do
      a, b = b, add(a, b)
    end
    check = check + digitsum(f) + digitsum(p) + digitsum(a)
    check = check + mod_small(f, 1000003) + mod_small(p, 65521) + mod_small(a, 7919)
  end
  return check
end

print(run(30))
