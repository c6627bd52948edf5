-- intercept.lua: runs first for every page the browser asks for (while the
-- character setting "run automation scripts" is not "no"). Trevalo fetches
-- nothing itself then: this script loads the page (or answers by itself).
--
-- The function below gets one table t:
--   t.requestpath       path of the URL the browser asked for ("/main.php")
--   t.requestquery      its query ("?..." or "")
--   t.raw_input_params  the query fields followed by the form fields, as text
--   t.request_type      "POST" when the browser sent a form, else "GET"
-- It must return two values: the page text and the page's URL.
--
-- submit_page(method, path [, params]) loads a game page (it goes through
-- process-page.lua and the page-load log) and returns exactly those two
-- values. The path must carry no query: fields go in params, a table of
-- { key = name, value = text } entries.
return function(t)
  -- parse_table_string gives Lua code that builds that params table.
  local params = loadstring(parse_table_string(t.raw_input_params))() or {}
  if t.request_type == "POST" then
    return submit_page("POST", t.requestpath, params)
  elseif #params > 0 then
    return submit_page("GET", t.requestpath, params)
  else
    return submit_page("GET", t.requestpath)
  end
end
