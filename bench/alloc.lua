-- Allocation: build and walk binary trees of tuples and instances.
local function make(depth)
  if depth == 0 then return {left = nil, right = nil} end
  return {left = make(depth - 1), right = make(depth - 1)}
end

local function check(node)
  if node.left == nil then return 1 end
  return 1 + check(node.left) + check(node.right)
end

local function pairs_(n)
  local total = 0
  for i = 0, n - 1 do
    local t = {i, {i, i}, {i}}
    total = (total + #t[2]) % 1000003
  end
  return total
end

local total = 0
for k = 1, 100 do total = total + check(make(12)) end
print(total .. " " .. pairs_(1500000))
