-- Float arithmetic: iterations of the Mandelbrot set over a grid.
local function mandel(width, height, limit)
  local inside = 0
  local steps = 0
  local y = 0
  while y < height do
    local ci = 2.0 * y / height - 1.0
    local x = 0
    while x < width do
      local cr = 2.5 * x / width - 2.0
      local zr = 0.0
      local zi = 0.0
      local i = 0
      while i < limit and zr * zr + zi * zi < 4.0 do
        local t = zr * zr - zi * zi + cr
        zi = 2.0 * zr * zi + ci
        zr = t
        i = i + 1
      end
      if i == limit then
        inside = inside + 1
      end
      steps = steps + i
      x = x + 1
    end
    y = y + 1
  end
  return inside, steps
end

local inside, steps = mandel(320, 240, 120)
print("(" .. inside .. ", " .. steps .. ")")
