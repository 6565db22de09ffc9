// Canonical forms of a site: the host key and the path key, the path of a tab address, and the test for local or
// private-network hosts. Pure functions of their text; safe on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zuvra {

// Query keys dropped from a path key, compared exactly against the already lower-cased key.
inline constexpr std::array<std::string_view, 23> TRACKING_PARAMS = {
    "ref",        "spm",        "_ga",         "gclid",        "yclid",   "fbclid",  "gbraid",   "wbraid",
    "igshid",     "mc_cid",     "mc_eid",      "msclkid",      "ref_src", "feature", "utm_term", "referrer",
    "utm_source", "utm_medium", "utm_content", "utm_campaign", "si",      "pp",      "t",
};

// Unicode white space trimmed from both ends, then the full Unicode lower-case mapping. Applying it twice changes
// nothing more (lower-casing makes no white space, dot or slash and is idempotent), which lets the rules compute a
// host's lower-cased text and key once per verdict.
std::string trim_lower(std::string_view text);

// The host key: trimmed, trailing dots removed, lower-cased, then one leading "www." removed or, failing that,
// one leading "m." removed when another dot follows. A port stays part of the text. May be empty.
std::string normalize_host(std::string_view host);

// The path key of a tab address: what follows the first "/" after an optional "https://" or "http://",
// normalised; empty when there is no "/".
std::string path_of(std::string_view address);

// The text without an "https://" or "http://" in front (as written: lower-case).
std::string_view without_web_scheme(std::string_view text);

// A path (with optional query and fragment) as a path key: lower-cased, fragment dropped, leading and trailing
// "/" removed, the query made canonical ("{path}?{query}", or the path alone when nothing of the query is left).
std::string normalize_path(std::string_view path);

// A query without its "?": empty pieces and tracking keys dropped, pairs sorted by key then value (bytes),
// "k=v" or "k" for an empty value, joined with "&".
std::string normalize_query(std::string_view query);

// Local or private-network host: localhost and the local suffixes, a dotless name, or a private dotted IPv4.
bool is_local_host(std::string_view host);
// The same test for a host already in key form (as normalize_host returns it).
bool is_local_key(std::string_view key);

}  // namespace zuvra
