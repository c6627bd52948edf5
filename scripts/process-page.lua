-- process-page.lua: runs over every game page Trevalo fetches, the pages the
-- browser asks for and the pages the other scripts load with submit_page.
--
-- The function below gets one table t:
--   t.text              the page as the game sent it
--   t.path, t.query     path and query ("?..." or "") of the page's final URL
--   t.requestpath,
--   t.requestquery      the same of the URL that was asked for
--   t.raw_input_params  the form fields, as text (see parse_table_string)
-- It must return the page text: this one returns it unchanged.
--
-- Here a script may also use get_state and set_state (sets "fight",
-- "session", "day", "ascension"; "character" can only be read).
return function(t)
  return t.text
end
