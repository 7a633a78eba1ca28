-- Neovim's own LSP client, headless, as tests/cli/lsp_test.cpp drives it: opens the
-- PROTOCOL.INI of QUILLOR_LSP_FILE with `quillor lsp` (QUILLOR_LSP_PROGRAM) attached, waits
-- for the diagnostics of its mistake, mends the line QUILLOR_LSP_MEND_LINE (from 0) to
-- QUILLOR_LSP_MEND_TEXT, waits for the diagnostics of the mended text, asks for the hover at
-- QUILLOR_LSP_HOVER (LINE:CHARACTER, from 0), and writes what it got as JSON into
-- QUILLOR_LSP_OUT. Any error ends Neovim with a status that is not 0.
local function env(name)
  local value = os.getenv(name)
  assert(value, name .. " is not set")
  return value
end

local function diagnostics(buf)
  local out = {}
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    local code = d.code
    if code == nil and d.user_data and d.user_data.lsp then code = d.user_data.lsp.code end
    table.insert(out, {lnum = d.lnum, col = d.col, message = d.message, code = code, severity = d.severity})
  end
  return out
end

local function run()
  -- No log (older clients know no "OFF": errors only, into the test's own home).
  if not pcall(vim.lsp.set_log_level, "OFF") then vim.lsp.set_log_level("ERROR") end
  local file = env("QUILLOR_LSP_FILE")
  vim.cmd("edit " .. vim.fn.fnameescape(file))
  local buf = vim.api.nvim_get_current_buf()
  local client = vim.lsp.start_client({name = "quillor", cmd = {env("QUILLOR_LSP_PROGRAM"), "lsp"},
                                       root_dir = vim.fn.fnamemodify(file, ":h")})
  assert(client, "the client did not start")
  vim.lsp.buf_attach_client(buf, client)
  local result = {}
  assert(vim.wait(20000, function() return #vim.diagnostic.get(buf) > 0 end, 20), "no diagnostics came")
  result.first = diagnostics(buf)

  local line = tonumber(env("QUILLOR_LSP_MEND_LINE"))
  vim.api.nvim_buf_set_lines(buf, line, line + 1, false, {env("QUILLOR_LSP_MEND_TEXT")})
  local before = vim.inspect(result.first)
  assert(vim.wait(20000, function() return vim.inspect(diagnostics(buf)) ~= before end, 20),
         "no diagnostics came after the change")
  result.mended = diagnostics(buf)

  local hl, hc = env("QUILLOR_LSP_HOVER"):match("(%d+):(%d+)")
  local responses = vim.lsp.buf_request_sync(buf, "textDocument/hover",
      {textDocument = {uri = vim.uri_from_bufnr(buf)}, position = {line = tonumber(hl), character = tonumber(hc)}},
      20000)
  assert(responses, "no answer to the hover")
  for _, r in pairs(responses) do
    if r.result then result.hover = r.result.contents.value end
  end

  local out = assert(io.open(env("QUILLOR_LSP_OUT"), "w"))
  out:write(vim.fn.json_encode(result))
  out:close()
  vim.lsp.stop_client(client)
  vim.wait(5000, function() return vim.lsp.client_is_stopped(client) end, 20)
end

local ok, err = pcall(run)
if not ok then
  io.stderr:write("nvim_lsp_client.lua: " .. tostring(err) .. "\n")
  vim.cmd("cquit 1")
end
vim.cmd("qall!")
