-- Exceptions: raise and catch in a loop, from a called function and from
-- built-in operations, and try/finally on the normal and the raising path.
local Oops = {}
Oops.__index = Oops

function Oops.new(code)
  return setmetatable({code = code}, Oops)
end

local function check(i)
  if i % 3 == 0 then
    error(Oops.new(i))
  end
  return i
end

local KeyError = {}

-- A table read that raises on a missing key, as a dictionary subscript does.
local function lookup(t, k)
  local v = t[k]
  if v == nil then error(KeyError) end
  return v
end

local ValueError = {}

local function run(n)
  local tbl = {[0] = 1, [2] = 3, [4] = 5, [6] = 7, [8] = 9}
  local total = 0
  local caught = 0
  for i = 0, n - 1 do
    local ok, e = pcall(check, i)
    if ok then
      total = total + e
    elseif getmetatable(e) == Oops then
      caught = caught + 1
      total = total + e.code % 7
    else
      error(e)
    end
    local ok2, v = pcall(lookup, tbl, i % 10)
    if ok2 then
      total = total + v
    elseif v == KeyError then
      total = total + 2
    else
      error(v)
    end
    -- try/finally inside a try/except: the finally part runs on both paths.
    local ok3, err = pcall(function()
      local ok4, err4 = pcall(function()
        if i % 2 == 1 then
          error({kind = ValueError, value = i})
        end
        total = total + 1
      end)
      total = total % 1000003
      if not ok4 then error(err4) end
    end)
    if not ok3 then
      if type(err) == 'table' and err.kind == ValueError then
        total = total + err.value % 3
      else
        error(err)
      end
    end
  end
  return caught, total
end

local caught, total = run(1000000)
print("(" .. caught .. ", " .. total .. ")")
