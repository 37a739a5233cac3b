# The browser viewer page's source, one concern a file, in the order it is joined into the one document
# the host serves. Nothing is added between parts, so each holds whole CRLF lines; the markup parts open
# and close the <style> and <script> elements that the style and script parts fill. Script parts share one
# scope, as the page's single script did, and run top to bottom in this order.
set(ZELK_WEB_PAGE_PARTS
  start.html   # doctype and head, up to the opening <style>
  style.css    # both themes, the login card, the session screen, toolbar and toasts
  markup.html  # icons (inline SVG symbols), the two screens and the toast; opens <script>
  tables.js    # the mode, proof bounds, texts of the three languages, quality presets, key codes, storage
  screens.js   # text lookup, status line, toasts, monitor list, switching screens, theme
  proof.js     # base64, UTF-8, SHA-256/HMAC/PBKDF2 where Web Crypto is missing, the proof
  session.js   # signalling socket, peer, data channels, control messages, keep-alive, statistics
  actions.js   # quality, sound, clipboard, files, ending an attempt or a session
  input.js     # mouse, wheel, keyboard and touch on the picture
  init.js      # reads the stored choices and wires the controls at load
  end.html     # closes the script and the document
)
list(TRANSFORM ZELK_WEB_PAGE_PARTS PREPEND ${CMAKE_CURRENT_LIST_DIR}/page/)
