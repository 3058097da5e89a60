/*
 * Keeps the settings, at most one bridge run and the audio on its way to it, and condenses them
 * into status records. Start copies the settings into a configuration and spawns runTask; events
 * from the run then update the connection, slide and end fields, and runTask clears the run's
 * marks when the bridge returns. Whether cancel_ is set decides if Start refuses, Snapshot probes
 * and PushAudio forwards. There are no locks: the fields are shared by callers on one event loop,
 * so whatever was read before a co_await must be checked again after it.
 */
#include "control/manager.hpp"

#include <cmath>
#include <iterator>
#include <regex>

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/run.hpp"
#include "bridge/tally.hpp"
#include "control/browser.hpp"

namespace control {

namespace asio = boost::asio;

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kStopWait = 8s;
constexpr auto kProbeEvery = 3s;
// Audio counts as flowing while the last push, of whatever size, is younger than this.
constexpr auto kAudioFlowing = 1s;

// One to 64 characters, the first of them not a dash: "north-1" passes, "-north" and "North" do
// not.
const std::regex& churchRe() {
  static const std::regex re("^[a-z0-9][a-z0-9-]{0,63}$");
  return re;
}

// Halves round away from zero: -12.5 becomes -13.
std::int64_t wholeDb(double dbfs) {
  return std::lround(dbfs);
}

// Cuts the fraction off: 59.9 s counts as 59.
std::int64_t wholeSeconds(bridge::RunTally::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The steady-clock instant `t` on the wall clock.
base::SysTime onWallClock(bridge::RunTally::Clock::time_point t) {
  // The two clocks share no starting point, so the age of `t` is taken off the present wall time.
  // The answer is worked out anew at each call and follows adjustments of the wall clock.
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             bridge::RunTally::Clock::now() - t);
}

AudioHealth healthOf(const bridge::RunTally& t, const audio::Health& h) {
  AudioHealth a;
  a.state = std::string(audio::StateName(h.state()));
  a.since = onWallClock(h.since());
  a.advice = std::string(audio::Advice(h.state()));
  // Before the first chunk there is nothing to measure, and the levels stay absent instead of
  // showing 0, which would mean full scale.
  if (h.heard()) {
    a.peak_dbfs = wholeDb(h.last().peak_dbfs);
    a.rms_dbfs = wholeDb(h.last().rms_dbfs);
    a.rms_3s_dbfs = wholeDb(h.rolling_rms_dbfs());
  }
  a.clipped_chunks_last_minute = h.clipped_last_minute();
  a.chunks_sent = t.chunks_sent();
  a.chunks_dropped = h.dropped();
  // Ten chunks make a second, and a started second is not counted: 25 chunks give 2.
  a.seconds_sent = t.chunks_sent() / 10;
  return a;
}

RunSummary summaryOf(const bridge::RunTally& t) {
  // Read once, so that the run time and the state times below are measured to the same moment.
  const auto now = bridge::RunTally::Clock::now();
  RunSummary r;
  r.started_at = t.started_wall();
  r.ran_seconds = wholeSeconds(t.ran(now));
  r.slides_sent = t.slides_sent();
  r.audio_chunks_sent = t.chunks_sent();
  r.audio_sent_seconds = t.chunks_sent() / 10;
  r.server_reconnections = t.server_reconnections();
  r.propresenter_reconnections = t.pro_reconnections();
  r.service_ended_at = t.service_ended();
  if (const audio::Health* h = t.audio()) {
    r.audio_chunks_produced = h->chunks();
    r.audio_produced_seconds = h->chunks() / 10;
    // Guards the division by zero. Whole-number division keeps a small loss visible: 999 of 1000
    // chunks give 99.
    if (h->chunks() > 0) r.audio_sent_percent = t.chunks_sent() * 100 / h->chunks();
    r.gaps = h->gaps();
    r.longest_gap_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(h->longest_gap()).count();
    const auto end = t.started() + t.ran(now);
    for (std::size_t i = 0; i < std::size(audio::kTroubles); ++i) {
      r.audio_state_seconds[i] = wholeSeconds(h->time_in(audio::kTroubles[i], end));
    }
  }
  return r;
}

// Without surrounding white space and trailing slashes.
std::string normaliseAddress(std::string_view s) {
  // White space goes first, since a blank at the end would shield the slash: "host/ " becomes
  // "host". Request paths bring their own leading slash.
  return std::string(base::TrimTrailingSlashes(base::TrimSpace(s)));
}

}  // namespace

base::Error checkURL(std::string_view raw, std::span<const std::string_view> schemes) {
  auto u = boost::urls::parse_uri_reference(raw);
  // The parser also accepts relative references, so the host has to be asked for separately.
  if (!u || !u->has_authority() || u->encoded_host().empty()) {
    return base::Errorf("{} is not a valid address", base::Quote(raw));
  }
  const std::string scheme = base::ToLower(u->scheme());
  std::string allowed;
  for (std::string_view s : schemes) {
    if (scheme == s) return {};
    if (!allowed.empty()) allowed += ":// or ";
    allowed += s;
  }
  return base::Errorf("{} must start with {}://", base::Quote(raw), allowed);
}

// The token is moved out of settings_, which relies on settings_ being declared before token_.
Manager::Manager(const asio::any_io_executor& ex, Settings initial)
    : ex_(ex),
      settings_(std::move(initial)),
      token_(std::move(settings_.token)),
      audio_(std::make_shared<audio::PushSource>(ex)) {
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  settings_.token.clear();
  settings_.has_token = false;
}

Settings Manager::shownSettings() const {
  Settings s = settings_;
  s.has_token = !token_.empty();
  return s;
}

// Every check comes before the first change to a member, so refused settings leave the old ones
// whole. Empty values are accepted here; Start insists on a server address and a church.
base::Error Manager::SetSettings(Settings s) {
  s.pro_url = normaliseAddress(s.pro_url);
  s.server_url = normaliseAddress(s.server_url);
  s.church = std::string(base::TrimSpace(s.church));
  static constexpr std::string_view kPro[] = {"http", "https"};
  static constexpr std::string_view kServer[] = {"ws", "wss", "http", "https"};
  if (!s.pro_url.empty()) {
    if (auto err = checkURL(s.pro_url, kPro))
      return base::Error::Wrap("ProPresenter address: ", err);
  }
  if (!s.server_url.empty()) {
    if (auto err = checkURL(s.server_url, kServer))
      return base::Error::Wrap("server address: ", err);
  }
  if (!s.church.empty() && !std::regex_match(s.church, churchRe())) {
    return base::Error::New("church code may only contain lowercase letters, numbers and dashes");
  }
  if (!s.token.empty()) token_ = s.token;
  // Lets the next Snapshot probe the new address at once instead of waiting out the interval.
  if (s.pro_url != settings_.pro_url) last_check_.reset();
  // Without an address there is nothing to report; a run keeps its own ProPresenter state.
  if (s.pro_url.empty() && !cancel_) pro_ = Conn{};
  // Keeps the token out of settings_, and ignores whatever the app sent as has_token.
  s.token.clear();
  s.has_token = false;
  settings_ = std::move(s);
  return {};
}

base::Error Manager::Start() {
  if (cancel_) return base::Error::New("already running");
  if (settings_.server_url.empty() || settings_.church.empty()) {
    return base::Error::New("set the server address and church code first");
  }
  // Not tied to the request that started it: a run outlives it.
  cancel_ = base::Context();
  done_ = std::make_shared<base::OneShot>(ex_);
  // Clears what the previous run left, so that the first status of this one does not show its
  // slide, count or errors.
  pro_ = Conn{.url = settings_.pro_url};
  server_ = Conn{.url = settings_.server_url};
  slide_.reset();
  sent_ = 0;
  ended_ = false;
  tally_ = std::make_shared<bridge::RunTally>();

  bridge::Config cfg;
  cfg.pro_url = settings_.pro_url;
  cfg.server_url = settings_.server_url;
  cfg.church = settings_.church;
  cfg.token = token_;
  cfg.audio = audio_;
  cfg.end_on_exit = true;
  cfg.logf = logf;
  // Asked through the manager each time, so a changed selection reaches the active run; addresses,
  // church and token stay as they were at the start. Both callbacks hold `this`, so the manager
  // must outlive the run.
  cfg.selection = [this] { return settings_.selection; };
  cfg.on_event = [this](const bridge::Event& e) { onEvent(e); };
  cfg.tally = tally_;
  base::Spawn(ex_, runTask(*cancel_, std::move(cfg), done_));
  return {};
}

asio::awaitable<void> Manager::runTask(base::Context ctx, bridge::Config cfg,
                                       std::shared_ptr<base::OneShot> done) {
  const base::Error err = co_await bridge::Run(ctx, std::move(cfg));
  // Only the run that done_ names may clear the shared state.
  if (done_ == done) {
    cancel_.reset();
    done_.reset();
    server_.connected = false;
    pro_.connected = false;
    if (err) server_.error = err.message();
  }
  // Set last, so that whoever waits in Stop finds the run's marks already cleared.
  done->Set();
}

asio::awaitable<void> Manager::Stop() {
  if (!cancel_) co_return;
  // A copy is needed because runTask resets the member while this coroutine waits.
  const auto done = done_;
  cancel_->Cancel();
  // If the time runs out, cancel_ stays set and Start keeps refusing until the task really ends.
  const base::Context limit = base::Context().WithTimeout(ex_, kStopWait);
  (void)co_await done->Wait(limit);
  limit.Cancel();
}

void Manager::onEvent(const bridge::Event& e) {
  switch (e.kind) {
    case bridge::EventKind::kEnded:
      ended_ = true;
      break;
    case bridge::EventKind::kSlide:
      slide_ = e.slide;
      // A slide after the end means the service goes on.
      ended_ = false;
      ++sent_;
      break;
    case bridge::EventKind::kServer:
      server_.connected = e.connected;
      server_.error = e.err;
      break;
    case bridge::EventKind::kProPresenter:
      pro_.connected = e.connected;
      break;
  }
}

asio::awaitable<Status> Manager::Snapshot(const base::Context& ctx) {
  const std::string pro_url = settings_.pro_url;
  const auto now = Clock::now();
  const bool probe =
      !cancel_ && !pro_url.empty() && (!last_check_ || now - *last_check_ > kProbeEvery);
  if (probe) {
    // Noted before the request, so that a second Snapshot during the probe sends none of its own
    // and reports the last known state.
    last_check_ = now;
    const Browser pro(settings_);
    const bool ok = static_cast<bool>(co_await pro.proGet(ctx, "/version"));
    // A run started or the address changed meanwhile: this answer is about the past.
    if (!cancel_ && settings_.pro_url == pro_url) {
      pro_ = Conn{.url = pro_url,
                  .connected = ok,
                  .error = ok ? "" : "ProPresenter is not answering at this address"};
    }
  }
  Status s;
  s.running = cancel_.has_value();
  s.propresenter = pro_;
  s.propresenter.url = settings_.pro_url;
  s.server = server_;
  s.server.url = settings_.server_url;
  // Reads the clock again, as `now` may be old after the probe.
  s.audio_flowing = last_audio_ && Clock::now() - *last_audio_ < kAudioFlowing;
  s.slide = slide_;
  s.slides_sent = sent_;
  s.ended = ended_;
  s.settings = shownSettings();
  if (tally_) {
    s.summary = summaryOf(*tally_);
    if (cancel_ && tally_->audio()) s.audio_health = healthOf(*tally_, *tally_->audio());
  }
  co_return s;
}

Levels Manager::AudioLevels() const {
  Levels l;
  if (!cancel_ || !tally_ || !tally_->audio()) return l;
  const audio::Health& h = *tally_->audio();
  l.state = std::string(audio::StateName(h.state()));
  l.advice = std::string(audio::Advice(h.state()));
  for (const auto& c : tally_->recent()) {
    l.levels.push_back(ChunkLevel{c.seq, wholeDb(c.peak_dbfs), wholeDb(c.rms_dbfs), c.clipped});
  }
  return l;
}

Settings Manager::BrowseSettings() const {
  Settings s = settings_;
  s.token = token_;
  return s;
}

// Bytes short of a chunk wait for the next push: 200 left over plus 6500 new make two chunks of
// 3200 and leave 300. While idle, whole chunks are cut and discarded, which keeps the buffer below
// one chunk.
void Manager::PushAudio(std::span<const std::uint8_t> pcm) {
  last_audio_ = Clock::now();
  pending_.insert(pending_.end(), pcm.begin(), pcm.end());
  std::size_t off = 0;
  const bool running = cancel_.has_value();
  for (; pending_.size() - off >= audio::kChunkBytes; off += audio::kChunkBytes) {
    if (running) {
      audio_->Push(
          audio::Chunk(pending_.begin() + static_cast<std::ptrdiff_t>(off),
                       pending_.begin() + static_cast<std::ptrdiff_t>(off + audio::kChunkBytes)));
    }
  }
  // One erase after the loop moves the remainder once, not once for each chunk.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
}

}  // namespace control
