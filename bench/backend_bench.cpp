// The program's own backend: 1,000 sequential authenticated upserts of the live-session row, each followed by the
// read the phone sync makes, over HTTP from the program's client (one connection per request, as the program
// does). Reports requests per second and the 99th percentile of each kind of request.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <vector>

#include "account/backend.h"
#include "account/sign_in.h"
#include "backend/server.h"
#include "base/crypto.h"
#include "base/http.h"

namespace {

using namespace zuvra;

std::string user_id_of(const std::string& token) {
  const size_t a = token.find('.');
  return json::parse(*base64url_decode(token.substr(a + 1, token.find('.', a + 1) - a - 1))).at("sub");
}

double p99_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_LiveRowUpsertAndRead(benchmark::State& state) {
  char dir_template[] = "/tmp/zuvra-backend-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  {
    backend::Server server(dir);
    setenv("SUPABASE_URL", server.url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", server.anon_key().c_str(), 1);

    // Sign in as the browser would, without a loopback listener: the code is read from the redirect.
    const Pkce pkce = gen_pkce();
    const std::string url = authorize_url("google", pkce.challenge, 54545);
    httplib::Client page(server.url());
    const auto form = page.Get(url.substr(server.url().size()));
    std::smatch m;
    std::regex_search(form->body, m, std::regex("name='flow' value='([^']*)'"));
    const auto confirmed =
        page.Post("/auth/v1/authorize/confirm", httplib::Params{{"flow", m[1].str()}, {"email", "bench@localhost"}});
    const std::string location = confirmed->get_header_value("Location");
    const Session session = exchange_code(location.substr(location.find("code=") + 5), pkce.verifier).value();
    const std::string id = user_id_of(session.access_token);
    const std::string read_path = "/rest/v1/remote_sessions?user_id=eq." + id +
                                  "&select=active,mode,budget_minutes,source,updated_at,started_at,"
                                  "phone_drifting_since,phone_still_working_at&limit=1";

    std::vector<double> upserts, reads;
    int64_t escalation = 0;
    for (auto _ : state) {
      const json row = json::array({{{"active", true}, {"ask_after_secs", 2700}, {"budget_minutes", 15},
                                     {"end_prompt_at", nullptr}, {"escalation", escalation++ % 3},
                                     {"mode", "balanced"}, {"source", "desktop"},
                                     {"started_at", "2026-12-17T09:00:00+00:00"}, {"user_id", id}}});
      auto t0 = std::chrono::steady_clock::now();
      const HttpResult up = http_request(backend_request(base_url(), "POST", "/rest/v1/remote_sessions",
                                                         session.access_token, row,
                                                         {"Prefer: resolution=merge-duplicates"}));
      auto t1 = std::chrono::steady_clock::now();
      const HttpResult read = http_request(backend_request(base_url(), "GET", read_path, session.access_token));
      auto t2 = std::chrono::steady_clock::now();
      if (up.status != 201 || read.status != 200) state.SkipWithError("a request failed");
      upserts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      reads.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    double total = 0;
    for (double v : upserts) total += v;
    for (double v : reads) total += v;
    state.counters["requests_per_s"] = static_cast<double>(upserts.size() + reads.size()) / (total / 1000.0);
    state.counters["upsert_p99_ms"] = p99_ms(upserts);
    state.counters["read_p99_ms"] = p99_ms(reads);
    std::sort(reads.begin(), reads.end());
    std::sort(upserts.begin(), upserts.end());
    state.counters["read_p50_ms"] = reads[reads.size() / 2];
    state.counters["upsert_p50_ms"] = upserts[upserts.size() / 2];
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LiveRowUpsertAndRead)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace
