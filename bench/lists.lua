-- List indexing and stores: a sieve of primes, repeated.
local function sieve(n)
  local flags = {}
  for i = 0, n - 1 do flags[i] = 1 end
  flags[0] = 0
  flags[1] = 0
  local i = 2
  while i * i < n do
    if flags[i] ~= 0 then
      local j = i * i
      while j < n do
        flags[j] = 0
        j = j + i
      end
    end
    i = i + 1
  end
  local count = 0
  for k = 0, n - 1 do count = count + flags[k] end
  return count
end

local total = 0
for k = 1, 400 do total = total + sieve(30000) end
print(total)
