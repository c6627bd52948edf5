-- automate.lua: runs over every page after intercept.lua (while the
-- character setting "run automation scripts" is not "no"), and may follow
-- it with more requests of its own (submit_page, async_submit_page).
--
-- The function below gets one table t with the same fields as in
-- process-page.lua: t.text (the page after process-page.lua), t.path,
-- t.query, t.requestpath, t.requestquery, t.raw_input_params.
-- It must return the page text: this one returns it unchanged.
return function(t)
  return t.text
end
