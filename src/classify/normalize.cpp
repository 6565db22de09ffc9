/*
 * Turns host and path text into the canonical keys by which sites are compared, and tests a host
 * key for local names and private addresses. Text is trimmed and lower-cased first, with ASCII
 * shortcuts that fall back to the Unicode routines. A path's query goes through normalize_query,
 * so tracking parameters and parameter order make no difference to the key. Nothing is kept
 * between calls.
 */
#include "classify/normalize.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zuvra {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Unicode trim with a fast path for the usual text that begins and ends with a visible ASCII character.
std::string_view trim_white(std::string_view s) {
  if (s.empty()) return s;
  const auto first = static_cast<unsigned char>(s.front());
  const auto last = static_cast<unsigned char>(s.back());
  // A byte of 0x80 or more may belong to a Unicode space, so at either end it takes the slow path
  // just as an ASCII space does.
  if (first < 0x80 && last < 0x80 && !ascii_space(first) && !ascii_space(last)) return s;
  return trim_unicode(s);
}

bool is_tracking_param(std::string_view key) {
  return std::find(TRACKING_PARAMS.begin(), TRACKING_PARAMS.end(), key) != TRACKING_PARAMS.end();
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

// A dotted IPv4 address whose four parts are all ASCII digits with values of at most 255 (leading zeros allowed).
bool parse_ipv4(std::string_view s, std::array<unsigned, 4>& out) {
  size_t part = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view p = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The count is tested before the write below, so a fifth part is refused instead of written
    // past the array. An empty part, as in "1..2.3", fails here too.
    if (part == 4 || p.empty()) return false;
    unsigned value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Testing after each digit keeps value at 2559 or less, so a long run of digits cannot
      // overflow.
      if (value > 255) return false;
    }
    out[part++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return part == 4;
}

// Lower-cases ASCII text into `out`; false (leaving `out` alone) when a byte is not ASCII. Two branch-free passes.
bool lower_ascii_into(std::string_view s, std::string& out) {
  unsigned char any = 0;
  for (char ch : s) any |= static_cast<unsigned char>(ch);
  if (any & 0x80) return false;
  out.assign(s.data(), s.size());
  // The cast wraps characters below 'A' to large values, so one comparison covers both ends of A
  // to Z: 'C' gives 2 and is shifted, '.' gives 237 and stays.
  for (char& ch : out) ch = static_cast<char>(ch + (static_cast<unsigned char>(ch - 'A') < 26 ? 'a' - 'A' : 0));
  return true;
}

}  // namespace

std::string trim_lower(std::string_view text) {
  const std::string_view t = trim_white(text);
  std::string out;
  if (!lower_ascii_into(t, out)) out = lower_unicode(t);
  return out;
}

std::string normalize_host(std::string_view host) {
  std::string_view t = trim_white(host);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string h;
  if (!lower_ascii_into(t, h)) h = lower_unicode(t);
  if (h.size() >= 4 && h.starts_with("www.")) {
    h.erase(0, 4);
  } else if (h.size() >= 2 && h.starts_with("m.") && h.find('.', 2) != std::string::npos) {
    h.erase(0, 2);
  }
  return h;
}

std::string_view without_web_scheme(std::string_view text) {
  if (text.starts_with("https://")) return text.substr(8);
  if (text.starts_with("http://")) return text.substr(7);
  return text;
}

std::string path_of(std::string_view address) {
  std::string_view t = trim_white(address);
  t = without_web_scheme(t);
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos) return {};
  return normalize_path(t.substr(slash + 1));
}

std::string normalize_path(std::string_view path) {
  const std::string lowered = trim_lower(path);
  std::string_view text = lowered;
  // The fragment is cut before the search for "?", so a "?" inside it starts no query.
  // "/Watch/?v=Abc&si=9#x" ends as "watch?v=abc", since "si" is a tracking key.
  text = text.substr(0, text.find('#'));
  const size_t q = text.find('?');
  std::string_view p = text.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : text.substr(q + 1);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (query.empty()) return std::string(p);
  const std::string canonical = normalize_query(query);
  if (canonical.empty()) return std::string(p);
  std::string out;
  out.reserve(p.size() + 1 + canonical.size());
  out.append(p).append("?").append(canonical);
  return out;
}

std::string normalize_query(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    // Clamping to the size lets the last piece run to the end of the text; start then becomes size
    // + 1, which ends the loop.
    const size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (!is_tracking_param(key)) pairs.emplace_back(key, value);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out.append(key);
    if (!value.empty()) out.append("=").append(value);
  }
  return out;
}

bool is_local_host(std::string_view host) { return is_local_key(normalize_host(host)); }

bool is_local_key(std::string_view h) {
  if (h.empty()) return false;
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  if (ends_with_any(h, {".localhost", ".local", ".internal", ".test"})) return true;
  // The colon test keeps an IPv6 address written without dots from passing as a plain name.
  if (h.find('.') == h.npos && h.find(':') == h.npos) return true;
  std::array<unsigned, 4> ip{};
  if (!parse_ipv4(h, ip)) return false;
  const unsigned a = ip[0], b = ip[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

}  // namespace zuvra
