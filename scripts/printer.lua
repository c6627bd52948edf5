-- printer.lua: shapes every page just before it goes to the browser, also
-- when automation is off. A good place for additions the player wants to
-- see on the page.
--
-- The function below gets one table t with the same fields as in
-- process-page.lua: t.text (the page so far), t.path, t.query,
-- t.requestpath, t.requestquery, t.raw_input_params.
-- It must return the page text: this one returns it unchanged.
--
-- Here get_state reads state; it cannot be changed from this script.
return function(t)
  return t.text
end
