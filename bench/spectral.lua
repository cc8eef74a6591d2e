-- Calls and float arithmetic: the spectral norm of an infinite matrix,
-- approximated by repeated products with its first rows and columns.
local function eval_A(i, j)
  return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
end
local function mul_Av(n, v)
  local out = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + eval_A(i, j) * v[j + 1] end
    out[i + 1] = s
  end
  return out
end
local function mul_Atv(n, v)
  local out = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + eval_A(j, i) * v[j + 1] end
    out[i + 1] = s
  end
  return out
end
local function run(n)
  local u = {}
  for i = 1, n do u[i] = 1.0 end
  local v
  for k = 1, 10 do
    v = mul_Atv(n, mul_Av(n, u))
    u = mul_Atv(n, mul_Av(n, v))
  end
  local vBv, vv = 0.0, 0.0
  for i = 1, n do
    vBv = vBv + u[i] * v[i]
    vv = vv + v[i] * v[i]
  end
  return string.format('%.9f', (vBv / vv) ^ 0.5)
end
print(run(400))
