/*
 * Builds the service's two browser pages as complete HTML strings, with their style and script
 * inline. The confirmation page is put together from its arguments, and each goes through
 * html_escape before it enters an attribute. The companion page takes no arguments: its script
 * fetches everything from /companion/api/ after it loads. No state is kept here, so every call
 * builds its page afresh.
 */
#include "backend/pages.h"

namespace zuvra::backend {

namespace {

// Shared by both pages and inserted unescaped into their style elements. The server's
// Content-Security-Policy for HTML allows inline style and nothing loaded by link, so a rule that
// pulls in a font or an image would be blocked.
constexpr const char* kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f0f12;"
    "color:#fff;font-family:system-ui,sans-serif}main{width:min(560px,92vw)}h1{font-size:18px;font-weight:600}"
    "p,li,label{font-size:13px;opacity:.8}input{width:100%;box-sizing:border-box;padding:8px;margin:6px 0 14px;"
    "border-radius:6px;border:1px solid #333;background:#1a1a20;color:#fff}button{padding:8px 14px;margin-right:8px;"
    "border-radius:6px;border:0;background:#5b5bf0;color:#fff;cursor:pointer}button.quiet{background:#2a2a33}"
    "pre{background:#1a1a20;padding:10px;border-radius:6px;font-size:12px;white-space:pre-wrap}";

}  // namespace

// One pass over the input, so the ampersands it writes are not escaped again: a'b&c becomes
// a&#39;b&amp;c. The single quote matters as much as the double one, because confirm_page puts its
// values in single-quoted attributes. Other bytes, UTF-8 sequences included, pass unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Both buttons submit the same form, and the browser sends the value of the one pressed, so the
// action field tells confirm from cancel. Sign in comes first, which makes it the button that the
// Enter key presses.
std::string confirm_page(std::string_view flow_id, std::string_view default_email) {
  return std::string("<!doctype html><html><head><meta charset='utf-8'><title>Sign in to Zuvra</title><style>") +
         kStyle +
         "</style></head><body><main><h1>Sign in to Zuvra</h1>"
         "<p>Zuvra on this computer asks to sign in with the account below. Its data stays on this computer.</p>"
         "<form method='post' action='/auth/v1/authorize/confirm'>"
         "<input type='hidden' name='flow' value='" + html_escape(flow_id) + "'>"
         "<label for='email'>Account</label>"
         "<input id='email' name='email' type='text' autocomplete='email' value='" + html_escape(default_email) + "'>"
         "<button type='submit' name='action' value='confirm'>Sign in</button>"
         "<button class='quiet' type='submit' name='action' value='cancel'>Cancel</button>"
         "</form></main></body></html>";
}

// The script reads the account list once, picks the last account, registers it, and then refreshes
// every second; with no account, refresh returns at once. Each API answer must be JSON whatever
// its status, and the state answer must carry a notices array, since refresh maps over it. Server
// data is shown through textContent, so it is never parsed as HTML.
std::string companion_page() {
  return std::string("<!doctype html><html><head><meta charset='utf-8'><title>Zuvra companion</title><style>") +
         kStyle + R"html(</style></head><body><main>
<h1>Zuvra companion</h1>
<p>This page stands in for the phone app: it follows the live session and can act on it as the phone would.</p>
<label for='user'>Account</label> <select id='user'></select>
<p id='status'>Loading...</p>
<div>
<button id='start'>Start session</button><button id='end' class='quiet'>End session</button>
<button id='drift' class='quiet'>Report drifting</button><button id='still' class='quiet'>Still working</button>
</div>
<h1>Live session</h1><pre id='row'>-</pre>
<h1>Notices received</h1><ul id='notices'></ul>
</main><script>
const $ = (id) => document.getElementById(id);
let user = null;
async function api(path, body) {
  const init = body ? {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)} : {};
  const r = await fetch('/companion/api/' + path, init);
  return r.json();
}
async function users() {
  const list = (await api('users')).users;
  $('user').replaceChildren(...list.map((u) => { const o = document.createElement('option'); o.value = u.id;
    o.textContent = u.email; return o; }));
  if (list.length) { user = list[list.length - 1].id; $('user').value = user; await api('register', {user}); }
  $('status').textContent = list.length ? 'Registered as this account\'s phone.' : 'No account has signed in yet.';
}
async function refresh() {
  if (!user) return;
  const s = await api('state?user=' + encodeURIComponent(user));
  $('row').textContent = s.row ? JSON.stringify(s.row, null, 2) : 'No live-session row yet.';
  $('notices').replaceChildren(...s.notices.map((n) => { const li = document.createElement('li');
    li.textContent = n.received_at + '  ' + JSON.stringify(n.notice); return li; }));
}
$('user').onchange = async () => { user = $('user').value; await api('register', {user}); refresh(); };
$('start').onclick = () => api('start', {user}).then(refresh);
$('end').onclick = () => api('end', {user}).then(refresh);
$('drift').onclick = () => api('drifting', {user, drifting: true}).then(refresh);
$('still').onclick = () => api('still-working', {user}).then(refresh);
users().then(refresh);
setInterval(refresh, 1000);
</script></body></html>)html";
}

}  // namespace zuvra::backend
