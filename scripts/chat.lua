-- chat.lua: runs over every answer to the game's chat poll
-- ("/newchatmessages.php") before it goes to the browser.
--
-- The function below gets one table t with the same fields as in
-- process-page.lua: t.text (the chat answer), t.path, t.query,
-- t.requestpath, t.requestquery, t.raw_input_params.
-- It must return the answer text: this one returns it unchanged.
--
-- Each poll gets a fresh script: keep settings with set_chat_state(name,
-- value) and get_chat_state(name); get_character_name and get_player_id
-- are offered here too.
return function(t)
  return t.text
end
