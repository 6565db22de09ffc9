// The built-in lists: sites the system knows without any list of the user's, the words that mark application
// names, and the verdict they give a host. Constant data and pure functions; safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/tier.h"

namespace zuvra {

// A site table: host keys in canonical form (normalize_host leaves every row unchanged).
using SiteTable = std::span<const std::string_view>;

// clang-format off
// AI assistants and platforms: neutral.
inline constexpr std::array<std::string_view, 16> AI_DOMAINS = {
    "claude.ai", "chatgpt.com", "chat.openai.com", "openai.com", "platform.openai.com", "gemini.google.com",
    "aistudio.google.com", "manus.im", "manus.ai", "perplexity.ai", "copilot.microsoft.com", "poe.com", "x.ai",
    "grok.com", "deepseek.com", "mistral.ai"};

// Web search engines, then our own website and our sign-in host: neutral.
inline constexpr std::array<std::string_view, 6> SEARCH_DOMAINS = {
    "google.com", "bing.com", "duckduckgo.com", "yahoo.com", "zuvra.app", "auth.zuvra.app"};

// Social, video, music, chat and game sites: distractions, with every subdomain.
inline constexpr std::array<std::string_view, 17> DISTRACTION_DOMAINS = {
    "instagram.com", "tiktok.com", "youtube.com", "youtu.be", "netflix.com", "reddit.com", "twitter.com", "x.com",
    "facebook.com", "snapchat.com", "twitch.tv", "discord.com", "spotify.com", "soundcloud.com",
    "store.steampowered.com", "epicgames.com", "riotgames.com"};

// Reference and learning sites: work.
inline constexpr std::array<std::string_view, 15> WORK_DOMAINS = {
    "stackoverflow.com", "developer.mozilla.org", "wikipedia.org", "khanacademy.org", "coursera.org", "edx.org",
    "duolingo.com", "quizlet.com", "devdocs.io", "arxiv.org", "scholar.google.com", "github.com", "codepen.io",
    "replit.com", "wolframalpha.com"};

// Work tools: work.
inline constexpr std::array<std::string_view, 9> WORK_TOOL_DOMAINS = {
    "github.com", "notion.so", "notion.com", "figma.com", "linear.app", "vercel.com", "v0.dev", "cursor.com",
    "cursor.sh"};

// News sites: work.
inline constexpr std::array<std::string_view, 21> NEWS_DOMAINS = {
    "nytimes.com", "wsj.com", "reuters.com", "apnews.com", "bloomberg.com", "bbc.com", "bbc.co.uk",
    "theguardian.com", "ft.com", "economist.com", "washingtonpost.com", "npr.org", "cnbc.com", "cnn.com",
    "axios.com", "politico.com", "techcrunch.com", "theverge.com", "arstechnica.com", "wired.com",
    "news.ycombinator.com"};

// School and office suites: work.
inline constexpr std::array<std::string_view, 45> SCHOOL_DOMAINS = {
    "mail.google.com", "drive.google.com", "docs.google.com", "sheets.google.com", "slides.google.com",
    "calendar.google.com", "classroom.google.com", "meet.google.com", "keep.google.com", "sites.google.com",
    "translate.google.com",
    "outlook.com", "outlook.office.com", "outlook.live.com", "office.com", "onedrive.live.com",
    "teams.microsoft.com",
    "instructure.com", "canvas.instructure.com", "moodle.org", "moodle.com", "blackboard.com", "schoology.com",
    "app.schoology.com", "powerschool.com", "brightspace.com", "d2l.com", "classdojo.com", "infinitecampus.com",
    "skyward.com", "aeries.com", "gradescope.com", "turnitin.com", "webassign.net", "deltamath.com", "ixl.com",
    "albert.io", "collegeboard.org", "apclassroom.collegeboard.org", "commonapp.org", "naviance.com",
    "overleaf.com", "desmos.com", "geogebra.org", "zoom.us"};
// clang-format on

// Proper subdomains of these are work (the bare Wiktionary domain is not).
inline constexpr std::string_view WIKIPEDIA_DOMAIN = "wikipedia.org";
inline constexpr std::string_view WIKTIONARY_DOMAIN = "wiktionary.org";

// Host labels of learning platforms (whole-label equality): work.
inline constexpr std::array<std::string_view, 12> LEARNING_PLATFORM_LABELS = {
    "d2l",        "canvas",     "moodle",      "skyward",     "naviance",    "schoology",
    "blackboard", "gradescope", "instructure", "powerschool", "brightspace", "infinitecampus",
};

// First labels that make a site work when the rest of the host is work.
inline constexpr std::array<std::string_view, 5> WORK_PREFIX_LABELS = {"mail", "meet", "drive", "calendar",
                                                                       "classroom"};

// Documentation hosts, compared at the very start of the lower-cased host.
inline constexpr std::array<std::string_view, 3> DOCS_PREFIXES = {"docs.", "developer.", "developers."};

// Words found anywhere in a lower-cased application name.
// clang-format off
inline constexpr std::array<std::string_view, 11> AI_APPS = {
    "claude", "chatgpt", "openai", "gemini", "perplexity", "copilot", "poe", "grok", "deepseek", "mistral", "manus"};
inline constexpr std::array<std::string_view, 10> DISTRACTION_APPS = {
    "discord", "spotify", "soundcloud", "netflix", "tiktok", "instagram", "snapchat", "twitch", "reddit", "facebook"};
inline constexpr std::array<std::string_view, 49> WORK_APPS = {
    "visual studio code", "vscode", "cursor", "xcode", "intellij", "pycharm", "webstorm", "phpstorm", "goland",
    "clion", "datagrip", "rider", "android studio", "sublime text", "zed", "neovim", "rstudio", "jupyter", "iterm",
    "warp", "ghostty", "alacritty", "kitty", "hyper", "tabby", "terminal", "notion", "obsidian", "logseq",
    "goodnotes", "notability", "microsoft word", "microsoft excel", "microsoft powerpoint", "onenote", "keynote",
    "pages", "numbers", "acrobat", "figma", "sketch", "linear", "jira", "asana", "todoist", "postman", "slack",
    "zoom", "microsoft teams"};
// clang-format on

// The built-in verdict of a host, or none.
std::optional<Tier> builtin_tier(std::string_view host);

// builtin_tier of a host already trimmed and lower-cased (`lowered`), given with its host key.
std::optional<Tier> builtin_tier_of(std::string_view lowered, std::string_view key);

// Reference, work-tool, news and school sites, ".edu" hosts and subdomains of Wikipedia and Wiktionary.
// `host` is already lower-case.
bool builtin_work_host(std::string_view host);

// The normalised host equals a row of the table (no subdomains).
bool list_matches(std::string_view host, SiteTable table);

// The normalised host is a distraction site or one of its subdomains.
bool list_matches_or_subdomain(std::string_view host);
// The same test for a host already in key form.
bool distraction_site_key(std::string_view key);

bool is_builtin_work_app(std::string_view name);
bool is_builtin_ai_app(std::string_view name);
bool is_builtin_distraction_app(std::string_view name);

// The built-in work and distraction sites as the pages show them.
struct BuiltinLists {
  std::vector<std::string> work;  // reference sites, then school sites
  std::vector<std::string> distraction;
};

BuiltinLists builtin_lists();
void to_json(ordered_json& j, const BuiltinLists& lists);

}  // namespace zuvra
