#include "calls/uploader.hpp"

#include <sys/timex.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "calls/delivery_lane.hpp"
#include "calls/upload_mp3.hpp"
#include "calls/upload_protocols.hpp"
#include "core/log.hpp"

namespace quillon::calls {

namespace fs = std::filesystem;

namespace {

// How soon a step the busy index refused is tried again.
constexpr int kBusyRetryMs = 1000;

}  // namespace

bool system_clock_synchronised() {
  struct timex tx {};
  const int r = ::adjtimex(&tx);
  return r != -1 && r != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

struct Uploader::Destination : DeliveryLane {
  Destination(EventLoop& loop, config::CallUpload c)
      : DeliveryLane(loop, "uploads to " + c.name, kMinBackoffMs, kMaxBackoffMs), cfg(std::move(c)), kind(upload_kind(cfg)) {
    figures.destination = cfg.name;
  }
  config::CallUpload cfg;
  UploadKind kind;
  std::int64_t call_id = 0;      // the call in flight, 0: none
  std::string mp3;               // Broadcastify: the audio for the second step
  int agains = 0;                // one-time URLs in a row that failed
  bool clock_said = false;
  bool catch_up = false;         // calls stored meanwhile are not queued yet (the index was busy)
  // A call's new state the busy index did not take yet: written before anything else goes.
  struct Unsaved {
    std::int64_t call_id;
    int state;
    std::string reason;
  };
  std::optional<Unsaved> unsaved;
  std::int64_t hold_call = 0;    // the call waiting for a partner, since hold_since
  TimePoint hold_since{};
  metrics::UploadFigures figures;

  CallStore::UploadDest queue() const { return {cfg.name, cfg.channels}; }
};

Uploader::Uploader(EventLoop& loop, CallStore& store, std::vector<config::CallUpload> destinations, UploaderOptions options)
    : loop_(loop), store_(store), options_(std::move(options)) {
  if (!options_.random) {
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    options_.random = [rng] { return static_cast<std::uint32_t>((*rng)()); };
  }
  if (!options_.clock_synchronised) options_.clock_synchronised = system_clock_synchronised;
  store_.open_upload_queues();
  std::error_code ec;
  fs::create_directories(store_.dir() / "mp3", ec);
  for (auto& c : destinations) {
    // A server may echo what it was sent: none of our keys reaches a log line or the page.
    if (!c.api_key.empty()) secrets_.push_back(c.api_key);
    // A password in the URL ("https://user:password@host/") is one too.
    if (const auto scheme = c.url.find("://"); scheme != std::string::npos) {
      const auto at = c.url.find('@', scheme + 3);
      const auto colon = c.url.find(':', scheme + 3);
      if (at != std::string::npos && colon + 1 < at && c.url.find('/', scheme + 3) > at)
        secrets_.push_back(c.url.substr(colon + 1, at - colon - 1));
    }
    dests_.push_back(std::make_unique<Destination>(loop_, std::move(c)));
  }
  store_.held = [this](const CallRecord& r) { return held(r); };
  // Recordings separated by hand go on their own.
  store_.on_requeued = [this] {
    for (auto& d : dests_) {
      d->catch_up = true;
      pump(*d);
    }
  };
}

Uploader::~Uploader() {
  stop();
  loop_.cancel(start_timer_);
  store_.held = nullptr;
  store_.on_requeued = nullptr;
}

std::string Uploader::redact(std::string text) const {
  for (const auto& key : secrets_)
    if (!key.empty())
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 5)) text.replace(at, key.size(), "[key]");
  return text;
}

std::int64_t Uploader::now_ms() const {
  return std::chrono::duration_cast<Millis>(loop_.wall_now().time_since_epoch()).count();
}

void Uploader::start() {
  if (running_) return;
  std::vector<CallStore::UploadDest> queues;
  for (auto& d : dests_) queues.push_back(d->queue());
  std::vector<std::uint64_t> backlog;
  try {
    backlog = store_.start_upload_queues(queues);
  } catch (const StoreError& e) {
    if (e.busy) {  // held by another process for now
      loop_.cancel(start_timer_);
      start_timer_ = loop_.call_after(Millis(kBusyRetryMs), [this] {
        start_timer_ = 0;
        start();
      });
      return;
    }
    log::warning(std::string(e.what()) + "; uploads wait for the next start");
    return;
  }
  running_ = true;
  for (std::size_t i = 0; i < dests_.size(); ++i) {
    auto& d = *dests_[i];
    d.figures.backlog = backlog[i];
    if (d.figures.backlog > 0) log::info("uploads to " + d.cfg.name + ": " + std::to_string(d.figures.backlog) + " calls waiting");
    pump(d);
  }
}

void Uploader::stop() {
  running_ = false;
  loop_.cancel(start_timer_);
  start_timer_ = 0;
  for (auto& d : dests_) {
    d->halt();
    d->call_id = 0;
  }
}

void Uploader::stored(const CallRecord& r) {
  if (!running_) return;
  for (auto& d : dests_) {
    if (r.channel < 1 || r.channel > 4 || !d->cfg.channels[static_cast<std::size_t>(r.channel - 1)]) continue;
    // Everything after the last call queued: one missed while the index was busy comes along.
    d->catch_up = true;
    pump(*d);
  }
}

void Uploader::wait_for_index(Destination& d) {
  if (d.waiting || d.call_id != 0) return;
  d.wait(Millis(kBusyRetryMs), [this, &d] { pump(d); });
}

bool Uploader::save_unsaved(Destination& d) {
  if (!d.unsaved) return true;
  try {
    store_.set_upload_state(d.cfg.name, d.unsaved->call_id, d.unsaved->state, d.unsaved->reason);
  } catch (const StoreError& e) {
    if (e.busy) return false;
    log::warning(std::string(e.what()));
  }
  const std::int64_t id = d.unsaved->call_id;
  const bool final = d.unsaved->state != kUploadQueued && d.unsaved->state != kUploadSending;
  d.unsaved.reset();
  if (final) drop_mp3_if_unneeded(id);
  return true;
}

void Uploader::pump(Destination& d) {
  if (!running_) return;
  // What the busy index did not take yet goes first: the queue must not send a call twice.
  if (!save_unsaved(d)) return wait_for_index(d);
  if (d.catch_up) {
    try {
      const std::uint64_t added = store_.queue_new_calls(d.queue());
      d.figures.backlog += added;
      d.catch_up = false;
    } catch (const StoreError& e) {
      if (e.busy) return wait_for_index(d);
      log::warning(std::string(e.what()));
      d.catch_up = false;  // found again at the next start (above the last id queued)
    }
  }
  if (d.call_id != 0 || d.waiting || !d.paused.empty()) return;
  for (;;) {
    std::optional<std::int64_t> next;
    std::optional<CallRecord> r;
    try {
      next = store_.next_upload(d.cfg.name);
      if (next) r = store_.get(*next);
    } catch (const StoreError& e) {
      if (!e.busy) log::warning(std::string(e.what()));
      return wait_for_index(d);
    }
    if (!next) {
      d.state = "idle";
      d.figures.backlog = 0;
      return;
    }
    d.call_id = *next;
    if (!r) {  // gone meanwhile
      finish_call(d, kUploadGivenUp, "the call was removed before it went");
      if (d.unsaved) return wait_for_index(d);
      continue;
    }
    if (!hold_over(d, *r)) return;
    // Another recording of the same transmission goes (or went) to this destination.
    std::optional<std::int64_t> instead;
    try {
      instead = store_.upload_goes_as(d.cfg.name, *r);
    } catch (const StoreError& e) {
      // Held by another process: asked again once it is free. Any other failure: the call goes
      // (sent twice at worst, never lost).
      if (e.busy) {
        d.call_id = 0;
        return wait_for_index(d);
      }
    }
    if (instead) {
      finish_call(d, kUploadLinked, "the same transmission goes as call " + std::to_string(*instead));
      if (d.unsaved) return wait_for_index(d);
      continue;
    }
    if (d.kind == UploadKind::Broadcastify && !options_.clock_synchronised()) {
      d.call_id = 0;
      const std::string why = "the system clock is not synchronised; Broadcastify needs the correct time";
      if (!d.clock_said) log::warning("uploads to " + d.cfg.name + " wait: " + why);
      d.clock_said = true;
      d.state = "waiting: " + why;
      d.last_error = why;
      d.wait(Millis(kClockCheckMs), [this, &d] { pump(d); });
      return;
    }
    if (d.clock_said) {
      d.clock_said = false;
      log::info("uploads to " + d.cfg.name + " go on: the system clock is synchronised");
    }
    send_first(d, *r);
    return;
  }
}

bool Uploader::hold_over(Destination& d, const CallRecord& r) {
  if (!options_.partner_pending) return true;
  if (d.hold_call != r.id) {
    d.hold_call = r.id;
    d.hold_since = loop_.now();
  }
  if (loop_.now() - d.hold_since >= kLinkHold || !options_.partner_pending(r)) return true;
  d.call_id = 0;
  d.state = "holding call " + std::to_string(r.id) + ": another channel may be recording the same transmission";
  d.wait(kLinkCheck, [this, &d] { pump(d); });
  return false;
}

std::string Uploader::mp3_of(const CallRecord& r) {
  const fs::path cached = store_.dir() / "mp3" / (std::to_string(r.id) + ".mp3");
  std::ifstream in(cached, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string mp3 = opus_file_to_mp3(store_.dir() / r.file);
  // Kept for the other destinations; a lost cache only costs encoding again.
  const fs::path tmp = cached.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(mp3.data(), static_cast<std::streamsize>(mp3.size()));
    if (!out) return mp3;
  }
  std::error_code ec;
  fs::rename(tmp, cached, ec);
  return mp3;
}

void Uploader::send_first(Destination& d, const CallRecord& r) {
  std::string audio;
  try {
    if (takes_mp3(d.cfg)) {
      audio = mp3_of(r);
    } else {
      std::ifstream in(store_.dir() / r.file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + r.file);
      std::stringstream ss;
      ss << in.rdbuf();
      audio = ss.str();
    }
  } catch (const std::exception& e) {
    log::warning("uploads to " + d.cfg.name + ": call " + std::to_string(r.id) + " cannot be sent: " + e.what());
    finish_call(d, kUploadRefused, e.what());
    loop_.post([this, &d] { pump(d); });
    return;
  }
  try {
    store_.set_upload_state(d.cfg.name, d.call_id, kUploadSending, "");
  } catch (const StoreError&) {
    // Still queued in the index: sent again after a crash, as an unacknowledged call is.
  }
  d.state = "sending call " + std::to_string(r.id);
  HttpRequest req = first_request(d.cfg, r, audio, options_.random());
  d.mp3 = d.kind == UploadKind::Broadcastify ? std::move(audio) : std::string();
  send(d, req, false);
}

void Uploader::send(Destination& d, const HttpRequest& req, bool put) {
  if (!d.client) d.client = options_.make_client();
  d.send(req, Millis(kRequestTimeoutMs), [this, &d, put](const HttpAnswer& a) { answered(d, a, put); });
}

void Uploader::answered(Destination& d, const HttpAnswer& a, bool put) {
  if (d.call_id == 0) return;
  Verdict v = put ? judge_put(a) : judge_first(d.kind, a);
  v.text = redact(v.text);
  switch (v.kind) {
    case Verdict::Done:
      ++d.figures.uploaded;
      d.agains = 0;
      d.went_through();
      d.mp3.clear();
      finish_call(d, kUploadDone, "");
      break;
    case Verdict::PutAudio:
      send(d, audio_put(v.url, d.mp3), true);
      return;
    case Verdict::Again:
      ++d.figures.failures;
      if (++d.agains <= 3) {
        d.last_error = v.text;
        set_state(d, kUploadQueued, v.text);
        d.call_id = 0;
        break;
      }
      d.agains = 0;
      retry(d, v.text);
      return;
    case Verdict::Retry:
      ++d.figures.failures;
      retry(d, v.text);
      return;
    case Verdict::Refused:
      ++d.figures.refused;
      d.last_error = v.text;
      log::warning("uploads to " + d.cfg.name + ": call " + std::to_string(d.call_id) + " refused: " + v.text);
      finish_call(d, kUploadRefused, v.text);
      break;
    case Verdict::Pause:
      ++d.figures.failures;
      d.figures.paused = true;
      d.pause(v.text, "check the key and the settings, then restart");
      set_state(d, kUploadQueued, v.text);
      d.call_id = 0;
      return;
  }
  loop_.post([this, &d] { pump(d); });
}

void Uploader::retry(Destination& d, const std::string& why) {
  set_state(d, kUploadQueued, why);
  d.call_id = 0;
  d.retry_later(why, options_.random(), [this, &d] { pump(d); });
}

void Uploader::set_state(Destination& d, int call_state, const std::string& reason) {
  // An earlier state not written yet is replaced: only the newest matters.
  d.unsaved = Destination::Unsaved{d.call_id, call_state, reason};
  save_unsaved(d);
}

void Uploader::finish_call(Destination& d, int state, const std::string& reason) {
  if (state == kUploadGivenUp) ++d.figures.given_up;
  if (d.figures.backlog > 0) --d.figures.backlog;
  set_state(d, state, reason);
  d.call_id = 0;
}

void Uploader::drop_mp3_if_unneeded(std::int64_t call_id) {
  try {
    if (!store_.uploads_waiting(call_id).empty()) return;
  } catch (const StoreError&) {
    return;  // kept; a later finish looks again
  }
  std::error_code ec;
  fs::remove(store_.dir() / "mp3" / (std::to_string(call_id) + ".mp3"), ec);
}

bool Uploader::held(const CallRecord& r) {
  // Throws StoreError when the index cannot be read: retention stops and tries again later.
  const std::vector<std::string> waiting = store_.uploads_waiting(r.id);
  if (waiting.empty()) return false;
  const bool too_old = options_.keep_days > 0 && r.start_ms < now_ms() - static_cast<std::int64_t>(options_.keep_days) * 86400000LL;
  if (!too_old) return true;
  store_.give_up_uploads(r.id, "waited longer than keep_days");
  for (auto& d : dests_) {
    if (std::find(waiting.begin(), waiting.end(), d->cfg.name) == waiting.end()) continue;
    if (d->call_id == r.id) {  // in flight: its answer no longer matters
      d->halt();
      d->call_id = 0;
      loop_.post([this, dp = d.get()] { pump(*dp); });
    }
    if (d->unsaved && d->unsaved->call_id == r.id) d->unsaved.reset();
    ++d->figures.given_up;
    if (d->figures.backlog > 0) --d->figures.backlog;
  }
  std::error_code ec;
  fs::remove(store_.dir() / "mp3" / (std::to_string(r.id) + ".mp3"), ec);
  return false;
}

nlohmann::json Uploader::status_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : dests_)
    list.push_back({{"name", d->cfg.name},
                    {"type", d->cfg.type},
                    {"state", d->state},
                    {"backlog", d->figures.backlog},
                    {"uploaded", d->figures.uploaded},
                    {"failures", d->figures.failures},
                    {"refused", d->figures.refused},
                    {"given_up", d->figures.given_up},
                    {"last_error", d->last_error},
                    {"paused", d->paused.empty() ? nlohmann::json(nullptr) : nlohmann::json(d->paused)}});
  // Where the newest calls went, for the Calls page; left out while the index cannot be read.
  nlohmann::json recent = nlohmann::json::array();
  try {
    for (const auto& e : store_.recent_uploads(50))
      recent.push_back({{"call", e.call_id}, {"destination", e.destination}, {"state", upload_state_name(e.state)}, {"reason", e.reason}});
  } catch (const StoreError&) {
  }
  return {{"destinations", list}, {"calls", recent}};
}

nlohmann::json Uploader::call_json(std::int64_t id) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : store_.upload_entries({id}))
    list.push_back({{"destination", e.destination}, {"state", upload_state_name(e.state)}, {"reason", e.reason}});
  return list;
}

std::vector<metrics::UploadFigures> Uploader::figures() const {
  std::vector<metrics::UploadFigures> out;
  for (const auto& d : dests_) out.push_back(d->figures);
  return out;
}

}  // namespace quillon::calls
