-- wrk script: GET /render.html for each page of the bench's list in turn, endlessly; serve.py
-- stops wrk (SIGINT) once the service has answered the renders it wants.
--   wrk -t1 -c8 -d3600s -s pages.lua http://127.0.0.1:PORT -- URLS_FILE
local paths = {}
local next_path = 0

function init(args)
  for line in io.lines(args[1]) do
    paths[#paths + 1] = "/render.html?settle_ms=0&url=" .. line:gsub("[^%w%-%._~]", function(c)
      return string.format("%%%02X", string.byte(c))
    end)
  end
end

function request()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end
