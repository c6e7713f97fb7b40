/*
 * Holds the signed-in session in memory, mirrors it to the credential store and the settings, and
 * hands out access tokens, renewing a stale one at the provider. Three locks are taken in a fixed
 * order: refresh_lock_ lets one renewal run at a time, write_lock_ keeps memory and storage
 * changing together, and session_lock_ guards the fields for short moments. generation_ rises when
 * a session is set or cleared, not when it is renewed, so a renewal that began for an earlier
 * session is recognised and its result dropped.
 */
#include "auth/supabase.h"

#include "auth/jwt.h"
#include "auth/secure_store.h"
#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/unicode_text.h"
#include "util/wait_scope.h"

#include <cstdlib>
#include <limits>
#include <mutex>

namespace auth::supabase {

// session_ended is written only when it is true; the other members are present in every answer, as
// null where a text is absent.
std::string to_json(const SessionInfo& info) {
  util::OrderedJson j;
  j["email"] = info.email ? util::OrderedJson(*info.email) : util::OrderedJson(nullptr);
  j["logged_in"] = info.logged_in;
  j["user_id"] = info.user_id ? util::OrderedJson(*info.user_id) : util::OrderedJson(nullptr);
  if (info.session_ended) j["session_ended"] = true;
  return util::json_dump(j);
}

namespace {

constexpr const char* kNotSaved = "the session could not be saved";

// True for "https://host..." and for "http://" to a loopback host.
bool acceptable_base(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return url.size() > 8;
  return util::http::is_loopback_http(url);
}

// The first of the variables that is set, taken verbatim.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  // A variable set to an empty text counts as set and ends the search.
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

// A lifetime from the provider may be any 64-bit number, and signed overflow is undefined, so the
// sum stops at the limit instead. Overflow needs two operands of the same sign, which is why the
// sign of `b` alone tells which limit applies.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

namespace {

// The first of `names` that is set, when it is https or http to a loopback host; the fallback when none is set.
// Any other value, an empty one included, is refused with a text that names the setting and says why: a
// mistyped test address must not quietly send secrets elsewhere.
util::Result<std::string> checked_address(std::initializer_list<const char*> names, const std::string& fallback,
                                          const char* refused_outcome) {
  // The first variable that is set decides: when its value is refused, the next one is not tried.
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (!value) continue;
    if (acceptable_base(value)) return std::string(value);
    // Only the origin is shown: the rest of an address may carry a secret.
    const std::string origin = util::http::origin_of(value);
    const std::string what = *value == '\0'   ? std::string(name) + " is empty"
                             : origin.empty() ? std::string(name) + " is not a web address"
                                              : std::string(name) + " (" + origin + ") is not https";
    std::string message = "The setting " + what + ", so it is refused: the " + refused_outcome;
    util::log::write("auth", message);
    return util::err(std::move(message), util::ErrorKind::refused);
  }
  return fallback;
}

}  // namespace

util::Result<std::string> api_base_from_env() {
  return checked_address({"LIRVEX_API_URL", "VITE_LIRVEX_API_URL"}, kDefaultApiBase,
                         "service address must use https (plain http only to this computer). Nothing is signed in "
                         "or sent until it is corrected or removed.");
}

util::Result<std::string> auth_provider_base() {
  return checked_address({"VITE_SUPABASE_URL", "SUPABASE_URL"}, settings::kAuthProviderUrl,
                         "sign-in provider's address must use https (plain http only to this computer). No sign-in "
                         "is renewed until it is corrected or removed.");
}

// Taken as it is, without the check that auth_provider_base makes; the renewal below uses the
// checked address.
std::string supabase_url() {
  return first_env({"VITE_SUPABASE_URL", "SUPABASE_URL"}).value_or(settings::kAuthProviderUrl);
}

std::string supabase_anon_key() {
  return first_env({"VITE_SUPABASE_ANON_KEY", "SUPABASE_ANON_KEY"}).value_or(settings::kAuthProviderAnonKey);
}

// A clock set before 1970 gives 0, not a negative time.
int64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

RefreshLimits default_refresh_limits() {
  return {std::chrono::milliseconds(settings::kRefreshConnectTimeoutMs),
          std::chrono::milliseconds(settings::kRefreshTimeoutMs)};
}

// Sorts the provider's answer into three outcomes. A fresh one carries a session, an ended one
// means the user must sign in again, and the paths that fill in only `failure` leave the kind at
// its default. The stored session is not touched here: the caller decides what to do with the
// outcome.
RefreshOutcome refresh_supabase_session(const std::string& refresh_token, const RefreshLimits& limits) {
  RefreshOutcome outcome;
  auto base = auth_provider_base();
  if (!base.ok()) {
    outcome.failure = base.error();
    return outcome;
  }
  const std::string key = supabase_anon_key();
  util::http::Request request;
  request.method = "POST";
  request.url = base.value() + "/auth/v1/token?grant_type=refresh_token";
  // No step down to plain http on a redirect.
  request.options.https_only = util::starts_with(request.url, "https://");
  request.headers = {{"apikey", key}, {"Content-Type", "application/json"}};
  request.bearer_token = key;
  request.body = util::json_dump(util::Json{{"refresh_token", refresh_token}});
  request.options.connect_timeout = limits.connect_timeout;
  request.options.timeout = limits.total_timeout;
  // The refresh token and the key are for the provider alone.
  request.options.stay_on_origin = true;
  auto sent = util::http::send(request);
  if (!sent.ok()) {
    outcome.failure = sent.error();
    return outcome;
  }
  const auto& response = sent.value();
  // These two statuses are taken as the provider's verdict on the refresh token. Others, such as
  // 503, say nothing about it and are reported as a failure, so that an outage does not sign
  // anyone out.
  if (response.status == 400 || response.status == 401) {
    outcome.kind = RefreshOutcome::Kind::ended;
    return outcome;
  }
  if (!response.success()) {
    outcome.failure = "refresh HTTP " + util::http::status_line(response.status);
    return outcome;
  }
  util::Json answer;
  std::string parse_error;
  if (!util::json_parse(response.body, answer, &parse_error)) {
    outcome.failure = "error decoding response body: " + parse_error;
    return outcome;
  }
  // A successful answer without an access token in it counts as an ended sign-in, not as a failure
  // to try again.
  auto access = util::json_text(answer, "access_token");
  if (!access) {
    outcome.kind = RefreshOutcome::Kind::ended;
    return outcome;
  }
  Session& s = outcome.session;
  s.access_token = access;
  s.refresh_token = util::json_text(answer, "refresh_token");
  if (answer.contains("expires_at")) s.expires_at = json_int64(answer["expires_at"]);
  // The absolute time is preferred; a lifetime is counted from now, so 3600 received at 1000 gives
  // 4600. With neither, the expiry stays empty and apply_refresh_if_current looks into the token.
  if (!s.expires_at && answer.contains("expires_in")) {
    if (auto in = json_int64(answer["expires_in"])) s.expires_at = saturating_add(now_seconds(), *in);
  }
  const util::Json user = answer.contains("user") ? answer["user"] : util::Json();
  s.email = util::json_text(user, "email");
  s.user_id = util::json_text(user, "id");
  // Without a user id in the answer, the token's subject stands in.
  if (!s.user_id) s.user_id = jwt_sub(*access);
  outcome.kind = RefreshOutcome::Kind::fresh;
  return outcome;
}

SessionStore::SessionStore(db::DatabasePtr meta_db, std::shared_ptr<platform::CredentialStore> credentials,
                           util::Result<std::string> api_base, RefreshLimits limits)
    : db_(std::move(meta_db)), credentials_(std::move(credentials)), limits_(limits) {
  // A refused address does not stop the store from being built: the saved session still loads, and
  // each request for a token answers with the refusal.
  if (api_base.ok()) {
    api_base_ = std::move(api_base).value();
  } else {
    api_base_refused_ = api_base.error();
  }
}

SessionStorePtr SessionStore::create(db::DatabasePtr meta_db, std::shared_ptr<platform::CredentialStore> credentials,
                                     RefreshLimits limits) {
  auto store = SessionStorePtr(new SessionStore(meta_db, credentials, api_base_from_env(), limits));
  // A missing or unreadable item starts as an empty session, which means signed out.
  Session session = secure_store::load_session(credentials.get()).value_or(Session{});

  std::string legacy;
  if (meta_db) {
    auto value = meta_db->get_setting("session_json");
    if (value.ok() && value.value()) legacy = *value.value();
  }
  // The credential store wins: the session in the settings is taken over only when the store gave
  // no access token.
  if (!session.access_token && !legacy.empty()) {
    auto parsed = secure_store::parse_session(legacy);
    if (parsed && parsed->access_token) {
      session = *parsed;
      util::log::write_if_failed("auth", kNotSaved, secure_store::save_session(credentials.get(), session));
    }
  }
  // Runs whether or not the text was used, so that no tokens stay behind in the settings. `legacy`
  // can be non-empty only when meta_db is set, hence no null check.
  if (!legacy.empty()) {
    util::log::write_if_failed("auth", "the old session in the settings could not be removed",
                               meta_db->scrub_setting("session_json"));
  }

  // The user id selects the account's database, so a session without one is completed from its
  // token and saved again at once.
  if (session.access_token && !session.user_id) {
    if (auto sub = jwt_sub(*session.access_token)) {
      session.user_id = sub;
      util::log::write_if_failed("auth", kNotSaved, secure_store::save_session(credentials.get(), session));
    }
  }
  // No lock is needed yet, as no other thread can have the store before it is returned.
  store->session_ = std::move(session);

  if (meta_db) {
    // Restored so that a sign-in link arriving after a restart still finds the state it must
    // match.
    auto pending = meta_db->get_setting("desktop_auth_state");
    if (pending.ok() && pending.value() && !pending.value()->empty()) store->pending_auth_state_ = *pending.value();
  }
  return store;
}

std::optional<std::string> SessionStore::user_id() const {
  std::shared_lock lock(session_lock_);
  return session_.user_id;
}

std::optional<std::string> SessionStore::email() const {
  std::shared_lock lock(session_lock_);
  return session_.email;
}

SessionInfo SessionStore::info() const {
  SessionInfo info;
  bool refreshable = false;
  {
    std::shared_lock lock(session_lock_);
    info = SessionInfo{session_.email, session_.access_token.has_value(), session_.user_id, false};
    refreshable = session_.refresh_token.has_value();
  }
  // The database is read after the lock is released. An ended sign-in keeps its access token and
  // loses its refresh token, so it still shows as logged in; the stored flag is what marks it as
  // ended.
  if (info.logged_in && !refreshable && db_) {
    auto flag = db_->get_setting("needs_reauth");
    info.session_ended = flag.ok() && flag.value() && *flag.value() == "1";
  }
  return info;
}

Session SessionStore::session() const {
  std::shared_lock lock(session_lock_);
  return session_;
}

// Takes session_lock_ itself, so it must not be called with that lock held;
// mark_needs_reauth_if_current reads the field directly for that reason.
uint64_t SessionStore::generation() const {
  std::shared_lock lock(session_lock_);
  return generation_;
}

// Every step is tried; the answer is the first that failed.
util::Status SessionStore::persist(const Session& session) {
  util::Status first;
  auto keep = [&first](util::Status step) {
    if (first.ok() && !step.ok()) first = std::move(step);
  };
  keep(secure_store::save_session(credentials_.get(), session));
  if (db_ && session.user_id) keep(db_->set_setting("active_user_id", *session.user_id));
  // A session with an access token lifts the mark of an ended sign-in; if it stayed at "1",
  // token() would refuse every renewal of the new session.
  if (db_ && session.access_token) keep(db_->set_setting("needs_reauth", ""));
  return first;
}

// The session takes effect in memory even when saving failed, and the returned status tells the
// caller that it may be gone after a restart. Saving comes before session_lock_ is taken, so
// readers do not wait for storage. The raised generation makes a renewal still under way for the
// former session drop its result.
util::Status SessionStore::set_session(Session session) {
  std::lock_guard writer(write_lock_);
  auto persisted = persist(session);
  std::unique_lock lock(session_lock_);
  session_ = std::move(session);
  ++generation_;
  return persisted;
}

// Stores a renewed session unless another was set or cleared since `expected` was read. The check
// holds until the end because generation_ changes only under write_lock_. It is not raised here:
// the sign-in is the same one, and work begun for it stays valid.
bool SessionStore::store_if_current(const Session& next, uint64_t expected) {
  std::lock_guard writer(write_lock_);
  if (generation() != expected) return false;
  util::log::write_if_failed("auth", kNotSaved, persist(next));
  std::unique_lock lock(session_lock_);
  session_ = next;
  return true;
}

void SessionStore::clear() {
  std::lock_guard writer(write_lock_);
  // Signed out here all the same; the log tells why the old sign-in may come back at the next start.
  util::log::write_if_failed("auth", "the saved session could not be removed",
                             secure_store::clear_session(credentials_.get()));
  if (db_) {
    // Emptied, not removed: the readers of these settings treat an empty text like a missing one.
    for (const char* key : {"session_json", "active_user_id", "needs_reauth"}) {
      util::log::write_if_failed("auth", std::string("could not empty the setting ") + key, db_->set_setting(key, ""));
    }
  }
  {
    std::unique_lock lock(session_lock_);
    session_ = Session{};
    ++generation_;
  }
  std::unique_lock lock(pending_lock_);
  pending_auth_state_.reset();
}

// False only when another session was stored meanwhile, which then stays as it is.
void SessionStore::mark_needs_reauth() { (void)mark_needs_reauth_if_current(generation()); }

// Drops the refresh token but keeps the access token, so the account stays visible and a token
// that has not expired can still be used. The generation stays the same, which lets token() tell
// an ended session from a replaced one.
bool SessionStore::mark_needs_reauth_if_current(uint64_t expected) {
  std::lock_guard writer(write_lock_);
  Session copy;
  {
    std::unique_lock lock(session_lock_);
    if (generation_ != expected) return false;
    session_.refresh_token.reset();
    // Copied so that the slow save runs without session_lock_, while write_lock_ keeps another
    // writer from saving in between.
    copy = session_;
  }
  util::log::write_if_failed("auth", kNotSaved, secure_store::save_session(credentials_.get(), copy));
  if (db_) {
    util::log::write_if_failed("auth", "the ended sign-in could not be recorded", db_->set_setting("needs_reauth", "1"));
  }
  return true;
}

std::optional<std::string> SessionStore::pending_auth_state() const {
  std::shared_lock lock(pending_lock_);
  return pending_auth_state_;
}

// The value in memory serves this process; the setting is what create reads at the next start.
void SessionStore::set_pending_auth_state(std::string state) {
  {
    std::unique_lock lock(pending_lock_);
    pending_auth_state_ = state;
  }
  if (db_) {
    util::log::write_if_failed("auth", "the pending sign-in could not be recorded",
                               db_->set_setting("desktop_auth_state", state));
  }
}

void SessionStore::clear_pending_auth_state() {
  {
    std::unique_lock lock(pending_lock_);
    pending_auth_state_.reset();
  }
  if (db_) {
    util::log::write_if_failed("auth", "the pending sign-in could not be cleared",
                               db_->set_setting("desktop_auth_state", ""));
  }
}

// The state is encoded so that a character such as '&' in it cannot split the query.
std::string SessionStore::login_url(const std::string& state) const {
  return api_base_ + "/auth/sign-in?desktop=1&state=" + util::percent_encode(state);
}

std::optional<std::string> SessionStore::unexpired_token() const { return unexpired_token(nullptr); }

// A null `bound` accepts whoever is signed in. Otherwise the session's user id must equal the
// given one, and an empty optional matches only a session without an id.
std::optional<std::string> SessionStore::unexpired_token(const std::optional<std::string>* bound) const {
  std::optional<std::string> token;
  std::optional<int64_t> expires_at;
  {
    std::shared_lock lock(session_lock_);
    // Compared under the same lock that copies the token, so the token belongs to the account that
    // was checked.
    if (bound && session_.user_id != *bound) return std::nullopt;
    token = session_.access_token;
    expires_at = session_.expires_at;
  }
  if (!token) return std::nullopt;
  std::optional<int64_t> expiry = expires_at ? expires_at : jwt_exp(*token);
  // A token whose expiry is unknown is treated as expired, which sends the caller on to a renewal.
  if (!expiry) return std::nullopt;
  // The margin retires a token early, so that it does not run out on its way to the service. One
  // that expires exactly kValidityMargin seconds from now is already refused.
  if (saturating_add(now_seconds(), kValidityMargin) < *expiry) return token;
  return std::nullopt;
}

util::Result<std::string> SessionStore::ensure_access_token() { return token(nullptr); }

util::Result<std::string> SessionStore::ensure_access_token_for(const std::optional<std::string>& user_id) {
  return token(&user_id);
}

// Gives the stored token while it lasts, else renews it with one exchange at a time. What was read
// before the exchange is checked against the generation afterwards, because the user may sign out
// or change accounts while the provider answers.
util::Result<std::string> SessionStore::token(const std::optional<std::string>* bound) {
  const auto ended = [] { return util::err(kSessionEnded, util::ErrorKind::session_ended); };
  // No token is handed out while there is nowhere it may go.
  if (api_base_refused_) return util::err(*api_base_refused_, util::ErrorKind::refused);
  // The common case returns here without touching the refresh lock.
  if (auto token = unexpired_token(bound)) return *token;
  // The holder may be waiting on the provider: waiting for it is a wait like the network's.
  std::unique_lock refresh(refresh_lock_, std::try_to_lock);
  if (!refresh.owns_lock()) {
    util::WaitScope waiting;
    refresh.lock();
  }
  // Asked again because the previous holder may just have renewed the token; otherwise each
  // waiting thread would send an exchange of its own.
  if (auto token = unexpired_token(bound)) return *token;
  std::optional<std::string> refresh_token;
  uint64_t started;
  {
    // The refresh token and the generation are read under one lock, so that both describe the same
    // session.
    std::shared_lock lock(session_lock_);
    // Another account signed in (or out): its session is not this work's to refresh.
    if (bound && session_.user_id != *bound) return ended();
    refresh_token = session_.refresh_token;
    started = generation_;
  }
  // A sign-in known to have ended is not tried at the provider again, even after a restart, until
  // a new session empties the flag.
  if (db_) {
    auto flag = db_->get_setting("needs_reauth");
    if (flag.ok() && flag.value() && *flag.value() == "1") return ended();
  }
  if (!refresh_token) {
    (void)mark_needs_reauth_if_current(started);  // false: a session stored meanwhile, left as it is
    return ended();
  }
  // The refresh token travels only to an address held to the same rule as the service's.
  if (auto provider = auth_provider_base(); !provider.ok()) return std::move(provider).take_error();
  RefreshOutcome outcome = refresh_supabase_session(*refresh_token, limits_);
  switch (outcome.kind) {
    case RefreshOutcome::Kind::failed:
      // The session and the flag are left alone, so the next call tries again.
      return util::err("Could not reach Lirvex: " + outcome.failure, util::ErrorKind::network);
    case RefreshOutcome::Kind::ended:
      (void)mark_needs_reauth_if_current(started);  // a replaced session is answered for below
      break;
    case RefreshOutcome::Kind::fresh: {
      auto applied = apply_refresh_if_current(std::move(outcome.session), started);
      // The outcome has an access token at this point, so a failure here means that the session
      // was replaced during the exchange.
      if (applied.ok()) return applied;
      break;
    }
  }
  // Ended, or the session was replaced (signed out, signed in anew) while the exchange ran: the outcome
  // belongs to a session that is gone, so only the current one can answer.
  if (generation() != started) {
    // `bound` still applies: a new session answers only when it belongs to the account asked for.
    if (auto token = unexpired_token(bound)) return *token;
  }
  return ended();
}

util::Result<std::string> SessionStore::apply_refresh(Session fresh) {
  // The generation is read at the call, so the answer is merged into whichever session is in place
  // now.
  return apply_refresh_if_current(std::move(fresh), generation());
}

util::Result<std::string> SessionStore::apply_refresh_if_current(Session fresh, uint64_t expected) {
  if (!fresh.access_token) return util::err("Refresh returned no access token");
  // If the session is replaced around this copy, its generation no longer equals `expected` and
  // store_if_current refuses, so tokens of one account are not stored with the identity of
  // another.
  Session merged = session();
  merged.access_token = fresh.access_token;
  // A provider that sends no new refresh token leaves the old one in use.
  if (fresh.refresh_token) merged.refresh_token = fresh.refresh_token;
  // The former expiry is not carried over, since the new token would be judged by the old one's
  // time.
  merged.expires_at = fresh.expires_at ? fresh.expires_at : jwt_exp(*fresh.access_token);
  // The email and user id already known are kept; the answer only fills gaps, so a renewal cannot
  // change the account.
  if (!merged.email) merged.email = fresh.email;
  if (!merged.user_id) merged.user_id = fresh.user_id;
  if (!store_if_current(merged, expected)) return util::err(kSessionEnded, util::ErrorKind::session_ended);
  return *merged.access_token;
}

}  // namespace auth::supabase
