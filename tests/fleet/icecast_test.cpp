// The Icecast source client against a real icecast2 on a private port: what a listener of the
// mount decodes, the MP3 stream title, and a source that is refused, loses its server and comes
// back by itself; against a scripted fake Icecast: what the login says, bad answers, and a
// server that stops reading.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "audio/icecast_source.hpp"
#include "fleet/fleet_support.hpp"
#include "integration/audio_env.hpp"
#include "core/asio_event_loop.hpp"
#include "support/icecast.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using audio::IcecastSource;
using audio::ListenFormat;

class IcecastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IcecastServer::installed() || !have("ffmpeg")) GTEST_SKIP() << "icecast2 or ffmpeg not installed";
    dir = fresh_temp_dir("icecast");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Runs the loop until `done` or the time is up.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // What a listener of the mount decodes in `seconds`, as 8000 Hz samples (the loop runs meanwhile).
  std::vector<std::int16_t> listen(const std::string& url, double seconds, const std::string& tag) {
    const auto out = dir / (tag + ".raw");
    Process p({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", url, "-t", std::to_string(seconds), "-f",
               "s16le", "-ac", "1", "-ar", "8000", out.string()},
              dir / ("listen-" + tag));
    pump_until([&] { return !p.running(); }, std::chrono::seconds(30));
    EXPECT_FALSE(p.running()) << "the listener got no end of stream";
    return read_samples(out);
  }

  int said(const std::string& text) {
    std::lock_guard lock(log_mu);
    int n = 0;
    for (const auto& [warning, line] : log)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  audio::IcecastSettings settings(int port, ListenFormat f, const std::string& mount) const {
    audio::IcecastSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = port;
    s.mount = mount;
    s.password = "hackme";
    s.format = f;
    s.name = "Quillon test";
    s.description = "a tone";
    s.title_interval_seconds = 2;
    return s;
  }

  IcecastSource::Log logger() {
    return [this](bool warning, const std::string& line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(warning, line);
    };
  }

  std::filesystem::path dir;
  boost::asio::io_context io;
  AsioEventLoop loop{io};
  std::mutex log_mu;
  std::vector<std::pair<bool, std::string>> log;
};

TEST_F(IcecastTest, ListenerOfTheMountDecodesTheToneInOpusAndMp3AndTheMp3TitleFollowsTheRadio) {
  for (const auto& [format, frequency, mount] : {std::tuple{ListenFormat::Opus, 440.0, "/scanner1.ogg"},
                                                 std::tuple{ListenFormat::Mp3, 660.0, "/scanner1.mp3"}}) {
    SCOPED_TRACE(mount);
    const auto sub = dir / (format == ListenFormat::Opus ? "opus" : "mp3");
    IcecastServer ice(sub / "ice", "hackme");
    ASSERT_TRUE(ice.start());
    const auto file = make_tone_file(sub, format, frequency, 40);
    ASSERT_FALSE(file.empty());
    ReplayStream stream(loop, format, file);
    ASSERT_TRUE(stream.usable());

    IcecastSource source(loop, 1, settings(ice.port, format, mount), stream, logger());
    std::string shown;
    source.on_state = [&](const std::string& t) { shown = t; };
    source.start();
    ASSERT_TRUE(pump_until([&] { return shown.rfind("connected to 127.0.0.1:", 0) == 0; }, std::chrono::seconds(10))) << shown;
    EXPECT_EQ(stream.subscribers(), 1);
    source.set_title("VHF Channel 2");

    const auto samples = listen(ice.url(mount), 3, "listen");
    EXPECT_NEAR(dominant_frequency(samples), frequency, 15);
    EXPECT_GT(rms(samples), 1000);

    // Icecast shows the stream's name and, for MP3, the radio's channel as the title.
    std::string status;
    const bool titled = pump_until(
        [&] {
          status = body_of(http_get(ice.port, "/status-json.xsl"));
          return status.find("\"title\":\"VHF Channel 2\"") != std::string::npos;
        },
        std::chrono::seconds(10));
    EXPECT_NE(status.find("\"server_name\":\"Quillon test\""), std::string::npos) << status;
    EXPECT_EQ(titled, format == ListenFormat::Mp3) << status;

    const auto f = source.figures();
    EXPECT_GT(f.bytes_sent, 10'000u);
    EXPECT_EQ(f.units_dropped, 0u);
    EXPECT_EQ(f.connections, 1u);
    source.stop();
    EXPECT_EQ(stream.subscribers(), 0) << "the encoder must not run for a stopped source";
  }
  EXPECT_EQ(said("sending to Icecast at 127.0.0.1:"), 2);
  EXPECT_EQ(said("cannot send"), 0);
}

TEST_F(IcecastTest, RefusedSourceAndLostServerAreRetriedUntilIcecastTakesTheStreamAgain) {
  IcecastServer ice(dir / "ice", "another-password");
  ASSERT_TRUE(ice.start());
  const auto file = make_tone_file(dir, ListenFormat::Opus, 440, 60);
  ASSERT_FALSE(file.empty());
  ReplayStream stream(loop, ListenFormat::Opus, file);

  IcecastSource source(loop, 2, settings(ice.port, ListenFormat::Opus, "/scanner2.ogg"), stream, logger());
  std::string shown;
  source.on_state = [&](const std::string& t) { shown = t; };
  source.start();

  // A wrong password: said plainly, retried in the background, said once however often.
  ASSERT_TRUE(pump_until([&] { return shown.find("wrong user or password") != std::string::npos; }, std::chrono::seconds(20))) << shown;
  pump_until([] { return false; }, std::chrono::milliseconds(3500));  // a few retries
  EXPECT_EQ(stream.subscribers(), 0);
  EXPECT_EQ(said("channel 2: cannot send to Icecast at 127.0.0.1:" + std::to_string(ice.port) + "/scanner2.ogg: refused"), 1);
  {
    std::lock_guard lock(log_mu);
    EXPECT_EQ(log.size(), 1u);
  }

  // Icecast learns the password: the source gets in by itself.
  ice.stop();
  ice.configure("hackme");
  ASSERT_TRUE(ice.start());
  // An attempt refused while Icecast was starting puts the next one a back-off later (at most 60 s).
  ASSERT_TRUE(pump_until([&] { return shown.rfind("connected to", 0) == 0; }, std::chrono::seconds(75))) << shown;
  EXPECT_NEAR(dominant_frequency(listen(ice.url("/scanner2.ogg"), 2, "first")), 440, 15);

  // Icecast goes away and comes back: lost once, regained once, and a new listener gets a
  // playable stream (the Ogg stream starts again with its headers).
  ice.stop();
  ASSERT_TRUE(pump_until([&] { return shown.rfind("retrying in", 0) == 0; }, std::chrono::seconds(10))) << shown;
  EXPECT_EQ(stream.subscribers(), 0);
  pump_until([] { return false; }, std::chrono::milliseconds(2500));
  ASSERT_TRUE(ice.start());
  // An attempt refused while Icecast was starting puts the next one a back-off later (at most 60 s).
  ASSERT_TRUE(pump_until([&] { return shown.rfind("connected to", 0) == 0; }, std::chrono::seconds(75))) << shown;
  EXPECT_NEAR(dominant_frequency(listen(ice.url("/scanner2.ogg"), 2, "again")), 440, 15);

  EXPECT_EQ(source.figures().connections, 2u);
  EXPECT_EQ(stream.subscriptions, 2);
  EXPECT_EQ(said("channel 2: lost the Icecast server at"), 1);
  EXPECT_EQ(said("channel 2: sending to Icecast at"), 2);
  source.stop();
  EXPECT_EQ(source.state_text(), "stopped");
}

// TLS: the certificate is checked against the trusted store (here a private one, through
// OpenSSL's SSL_CERT_FILE) with the host name, and a source that cannot have TLS never sends in
// plain.
TEST_F(IcecastTest, TlsSourceGetsInOnlyWithACertificateForItsHostAndNeverFallsBackToPlain) {
  const auto cert = dir / "cert.pem", key = dir / "key.pem", pem = dir / "icecast.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
                         " -keyout " + key.string() + " -out " + cert.string() + " >/dev/null 2>&1").c_str()),
            0);
  std::ofstream(pem) << Process::slurp(cert) << Process::slurp(key);
  std::filesystem::permissions(pem, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read | std::filesystem::perms::others_read);  // Icecast may run as nobody
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  IcecastServer ice(dir / "ice", "hackme");
  ice.enable_tls(pem);
  ASSERT_TRUE(ice.start());
  const auto file = make_tone_file(dir, ListenFormat::Opus, 440, 30);
  ASSERT_FALSE(file.empty());
  ReplayStream good_stream(loop, ListenFormat::Opus, file), wrong_name_stream(loop, ListenFormat::Opus, file),
      plain_stream(loop, ListenFormat::Opus, file);
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);

  auto good = settings(ice.tls_port, ListenFormat::Opus, "/tls.ogg");
  good.tls = true;
  good.host = "localhost";
  auto wrong_name = good;  // the certificate names localhost only
  wrong_name.host = "127.0.0.1";
  wrong_name.mount = "/wrong-name.ogg";
  auto plain = good;  // a port without TLS
  plain.port = ice.port;
  plain.mount = "/plain.ogg";
  IcecastSource a(loop, 1, good, good_stream, logger()), b(loop, 2, wrong_name, wrong_name_stream, logger()),
      c(loop, 3, plain, plain_stream, logger());
  a.start();
  b.start();
  c.start();
  const bool settled = pump_until(
      [&] {
        return a.state_text().rfind("connected to localhost:", 0) == 0 && b.state_text().rfind("retrying", 0) == 0 &&
               c.state_text().rfind("retrying", 0) == 0;
      },
      15s);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(settled) << a.state_text() << "\n" << b.state_text() << "\n" << c.state_text();
  EXPECT_NE(b.state_text().find(": TLS: certificate verify failed"), std::string::npos) << b.state_text();
  EXPECT_NE(c.state_text().find(": TLS: "), std::string::npos) << c.state_text();

  // Icecast has the TLS source's stream, and only that one.
  std::string status;
  EXPECT_TRUE(pump_until(
      [&] {
        status = body_of(http_get(ice.port, "/status-json.xsl"));
        return status.find("/tls.ogg") != std::string::npos && a.figures().bytes_sent > 5000;
      },
      10s))
      << status;
  EXPECT_EQ(status.find("/wrong-name.ogg"), std::string::npos) << status;
  EXPECT_EQ(status.find("/plain.ogg"), std::string::npos) << status;
  EXPECT_EQ(b.figures().connections + c.figures().connections, 0u);
  EXPECT_EQ(wrong_name_stream.subscriptions + plain_stream.subscriptions, 0);
}

// A scripted Icecast on a loopback port: each connection the source makes goes to the next step
// of the script, on a thread of its own. Small receive buffers, so a server that stops reading
// is felt soon.
class FakeIcecast {
 public:
  using Step = std::function<void(int fd)>;
  explicit FakeIcecast(std::vector<Step> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      for (const auto& step : script) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{0, 200'000};  // every wait below looks at `quit` often
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        step(fd);
        ::close(fd);
        ++served;
      }
    });
  }
  ~FakeIcecast() {
    quit = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // The request header; empty when the client closed first.
  std::string request(int fd) {
    std::string got;
    char c;
    while (!quit && got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
      const ssize_t n = ::recv(fd, &c, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return "";
      if (n > 0) got += c;
    }
    std::lock_guard lock(mu);
    requests.push_back(got);
    return got;
  }
  bool send_text(int fd, const std::string& text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
  // Exactly `n` bytes (less when the client went away or the test ends).
  std::string read_exactly(int fd, std::size_t n) {
    std::string got;
    char buf[16384];
    while (!quit && got.size() < n) {
      const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k == 0 || (k < 0 && errno != EAGAIN)) break;
      if (k > 0) got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  }
  void wait_for(const std::atomic<bool>& flag) {
    while (!quit && !flag) std::this_thread::sleep_for(10ms);
  }

  int port = 0;
  std::atomic<bool> quit{false};
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> requests;

 private:
  int listener_ = -1;
  std::thread thread_;
};

// A channel's Ogg stream whose pages the test hands out: two header pages for every new
// subscriber, then whatever emit() is given. Every page is 1000 bytes.
class PagedStream : public audio::EncodedStream {
 public:
  static constexpr std::size_t kPage = 1000;
  static std::vector<std::uint8_t> header(int n) {
    std::vector<std::uint8_t> p(kPage, 0);
    std::memcpy(p.data(), "OggS", 4);  // granule position (bytes 6..13) 0: a header page
    p[20] = static_cast<std::uint8_t>(n);
    return p;
  }
  static std::vector<std::uint8_t> audio(std::uint32_t i) {
    std::vector<std::uint8_t> p(kPage, 0xA5);
    std::memcpy(p.data(), "AUD", 3);
    std::memcpy(p.data() + 3, &i, sizeof i);
    return p;
  }
  // Audio page index; -1 for anything else.
  static long index_of(const std::string& page) {
    if (page.size() != kPage || page.compare(0, 3, "AUD") != 0) return -1;
    std::uint32_t i;
    std::memcpy(&i, page.data() + 3, sizeof i);
    return static_cast<long>(i);
  }
  static bool is_header(const std::string& page, int n) {
    const auto h = header(n);
    return page == std::string(h.begin(), h.end());
  }

  audio::ListenFormat format() const override { return audio::ListenFormat::Opus; }
  int subscribe(Sink sink) override {
    sink(header(1));
    sink(header(2));
    sinks_[next_] = std::move(sink);
    return next_++;
  }
  void unsubscribe(int id) override { sinks_.erase(id); }
  int subscribers() const override { return static_cast<int>(sinks_.size()); }
  void emit(std::uint32_t i) {
    const auto page = audio(i);
    auto sinks = sinks_;
    for (auto& [id, s] : sinks) {
      s(page);
      ++delivered;
    }
  }

  std::size_t delivered = 0;  // audio pages handed to subscribers

 private:
  std::map<int, Sink> sinks_;
  int next_ = 1;
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Against a scripted Icecast: a refused login and an endless answer are retried with nothing
// left open; a server that reads slowly gets the header pages and the newest audio (the queue
// drops the oldest, never more than its bound); a server that stops reading is given up after
// the write deadline, and the next connection starts again with the header pages.
TEST_F(IcecastTest, FakeIcecastRefusesTalksForeverThenStopsReadingAndTheSourceStaysBoundedAndComesBack) {
  std::atomic<bool> endless_hung_up{false}, read_now{false}, slow_done{false}, release{false};
  std::atomic<std::size_t> slow_bytes{0};
  std::string slow_got, again_got;
  std::mutex got_mu;
  FakeIcecast* ice_ptr = nullptr;
  FakeIcecast ice({
      [&](int fd) {  // a wrong password
        if (!ice_ptr->request(fd).empty())
          ice_ptr->send_text(fd, "HTTP/1.0 401 Authentication Required\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n\r\n"
                                 "You need to authenticate\r\n");
      },
      [&](int fd) {  // an answer that never ends
        if (ice_ptr->request(fd).empty() || !ice_ptr->send_text(fd, "HTTP/1.0 200 OK\r\n")) return;
        const std::string line = "X-Filler: 0123456789ab\r\n";
        for (std::size_t sent = 0; sent < (64u << 20) && !ice_ptr->quit;) {
          const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN) {
            endless_hung_up = true;
            return;
          }
          sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
      },
      [&](int fd) {  // takes the source, reads late, then not at all
        if (ice_ptr->request(fd).empty() || !ice_ptr->send_text(fd, "HTTP/1.0 200 OK\r\n\r\n")) return;
        ice_ptr->wait_for(read_now);
        std::string got = ice_ptr->read_exactly(fd, slow_bytes);
        {
          std::lock_guard lock(got_mu);
          slow_got = std::move(got);
        }
        slow_done = true;
        ice_ptr->wait_for(release);
      },
      [&](int fd) {  // takes the source again and reads all
        if (ice_ptr->request(fd).empty() || !ice_ptr->send_text(fd, "HTTP/1.0 200 OK\r\n\r\n")) return;
        std::string got = ice_ptr->read_exactly(fd, 2 * PagedStream::kPage);
        {
          std::lock_guard lock(got_mu);
          again_got = std::move(got);
        }
        while (!ice_ptr->quit) ice_ptr->read_exactly(fd, 1 << 20);
      },
  });
  ice_ptr = &ice;
  ASSERT_GT(ice.port, 0);
  PagedStream stream;
  auto cfg = settings(ice.port, ListenFormat::Opus, "/fake.ogg");
  IcecastSource source(loop, 3, cfg, stream, logger());
  // Icecast is slow: the moment it takes the source, while the second header page still waits,
  // 3000 pages come at once.
  constexpr std::uint32_t kBurst = 3000;
  std::string shown;
  source.on_state = [&](const std::string& t) {
    shown = t;
    if (t.rfind("connected to", 0) == 0 && source.figures().connections == 1)
      for (std::uint32_t i = 0; i < kBurst; ++i) stream.emit(i);
  };
  source.start();

  ASSERT_TRUE(pump_until([&] { return shown == "retrying in 1 s: refused the source login (wrong user or password)" && ice.served == 1; }, 10s))
      << shown;
  const std::size_t descriptors = open_descriptors();
  ASSERT_TRUE(pump_until([&] { return shown.rfind("retrying in 2 s: ", 0) == 0; }, 10s)) << shown;
  EXPECT_NE(shown.find("header limit"), std::string::npos) << shown;
  ASSERT_TRUE(pump_until([&] { return shown.rfind("connected to 127.0.0.1:", 0) == 0; }, 10s)) << shown;
  EXPECT_TRUE(endless_hung_up) << "the source must hang up on an answer that never ends";
  EXPECT_EQ(stream.subscribers(), 1);
  {
    std::lock_guard lock(ice.mu);
    ASSERT_EQ(ice.requests.size(), 3u);
    const std::string& r = ice.requests[0];
    for (const std::string& line : std::vector<std::string>{
             "PUT /fake.ogg HTTP/1.1\r\n", "Host: 127.0.0.1:" + std::to_string(ice.port) + "\r\n",
          "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n",  // source:hackme
          "User-Agent: quillon\r\n", "Content-Type: audio/ogg\r\n", "ice-public: 0\r\n", "ice-name: Quillon test\r\n",
          "ice-description: a tone\r\n", "ice-audio-info: channels=1\r\n"})
      EXPECT_NE(r.find(line), std::string::npos) << line << " missing from\n" << r;
    EXPECT_EQ(r.find("ice-genre"), std::string::npos) << "no empty fields: " << r;
    EXPECT_EQ(r.find("ice-url"), std::string::npos) << r;
  }

  // The queue kept the header pages and the newest audio within its bound; what it dropped is
  // counted. The first header page was already on its way.
  const std::size_t kept = kBurst - source.figures().units_dropped;
  EXPECT_LE((1 + kept) * PagedStream::kPage, IcecastSource::kMaxQueuedBytes);
  EXPECT_GT(kept, 200u);
  slow_bytes = (2 + kept) * PagedStream::kPage;
  read_now = true;
  ASSERT_TRUE(pump_until([&] { return slow_done && source.figures().bytes_sent == slow_bytes; }, 20s))
      << source.figures().bytes_sent << " of " << slow_bytes;
  {
    std::lock_guard lock(got_mu);
    ASSERT_EQ(slow_got.size(), slow_bytes.load());
    EXPECT_TRUE(PagedStream::is_header(slow_got.substr(0, PagedStream::kPage), 1));
    EXPECT_TRUE(PagedStream::is_header(slow_got.substr(PagedStream::kPage, PagedStream::kPage), 2));
    for (std::size_t k = 0; k < kept; ++k) {
      const long want = static_cast<long>(kBurst - kept + k);
      const long got = PagedStream::index_of(slow_got.substr((2 + k) * PagedStream::kPage, PagedStream::kPage));
      ASSERT_EQ(got, want) << "page " << k;
    }
  }

  // Icecast stops reading while the channel goes on: after the write deadline the connection is
  // given up, and the next one starts again with the header pages.
  std::uint32_t next = kBurst;
  const std::size_t delivered_before = stream.delivered, dropped_before = source.figures().units_dropped;
  ASSERT_TRUE(pump_until(
      [&] {
        for (int i = 0; i < 50; ++i) stream.emit(next++);
        return shown.rfind("retrying in 1 s: Icecast took no data for 10 s", 0) == 0;
      },
      40s))
      << shown;
  EXPECT_EQ(stream.subscribers(), 0);
  // Every page it was given went out, was dropped and counted, or was still queued within the bound.
  const std::size_t dropped = source.figures().units_dropped - dropped_before;
  const std::size_t delivered = stream.delivered - delivered_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LE((delivered - dropped) * PagedStream::kPage - (source.figures().bytes_sent - slow_bytes),
            IcecastSource::kMaxQueuedBytes + PagedStream::kPage);
  release = true;
  ASSERT_TRUE(pump_until(
      [&] {
        std::lock_guard lock(got_mu);
        return again_got.size() == 2 * PagedStream::kPage;
      },
      10s));
  EXPECT_TRUE(PagedStream::is_header(again_got.substr(0, PagedStream::kPage), 1));
  EXPECT_TRUE(PagedStream::is_header(again_got.substr(PagedStream::kPage), 2));
  EXPECT_EQ(source.figures().connections, 2u);

  const std::string where = "127.0.0.1:" + std::to_string(ice.port) + "/fake.ogg: ";
  EXPECT_EQ(said("channel 3: cannot send to Icecast at " + where + "refused the source login"), 1);
  EXPECT_EQ(said("channel 3: lost the Icecast server at " + where + "Icecast took no data for 10 s"), 1);
  EXPECT_EQ(said("channel 3: sending to Icecast at " + where.substr(0, where.size() - 2)), 2);
  {
    std::lock_guard lock(log_mu);
    EXPECT_EQ(log.size(), 4u);
  }

  // Stopped: nothing of any connection stays open.
  source.stop();
  ice.quit = true;
  pump_until([&] { return ice.served == 4; }, 5s);
  EXPECT_EQ(open_descriptors(), descriptors);
}

// A peer that keeps talking after its answer: the server's source hangs up on it (the peer sees
// its sends fail) each time, says so once, and comes back only after its back-off.
TEST(IcecastBinary, APeerThatTalksAfterItsAnswerIsHungUpOnAndSaidOnce) {
  std::atomic<int> hung_up{0};
  FakeIcecast* ice_ptr = nullptr;
  const auto flood = [&](int fd) {
    if (ice_ptr->request(fd).empty() || !ice_ptr->send_text(fd, "HTTP/1.0 200 OK\r\n\r\n")) return;
    const std::string junk(4096, 'x');
    while (!ice_ptr->quit) {
      const ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        ++hung_up;
        return;
      }
    }
  };
  FakeIcecast ice({flood, flood});
  ice_ptr = &ice;
  ASSERT_GT(ice.port, 0);
  test::Site site("ice-flood", "[icecast.1]\nhost = \"127.0.0.1\"\nport = " + std::to_string(ice.port) +
                                   "\nmount = \"/flood.ogg\"\npassword = \"hackme\"\n");
  ASSERT_TRUE(test::eventually([&] { return hung_up == 2; }, 30s)) << site.server->stderr_text();
  const std::string err = site.server->stderr_text();
  const std::string said = "channel 1: lost the Icecast server at 127.0.0.1:" + std::to_string(ice.port) +
                           "/flood.ogg: protocol error: the server sent data after its answer";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  ice.quit = true;
}

// The whole server: a tone captured through ALSA goes out to Icecast in MP3 (channel 1) and
// Ogg/Opus (channel 2); Icecast goes away and comes back while a data client keeps getting its
// frames.
TEST_F(IcecastTest, ServerSendsTheCapturedToneToIcecastAndItsDataPortsGoOnWhileIcecastRestarts) {
  constexpr double kTone = 1000.0;
  AudioEnv audio("icecast", {{"quillon_tone", "Quillon test tone", 11025, kTone}});
  if (!audio.ok()) GTEST_SKIP() << audio.why();
  IcecastServer ice(dir / "ice", "hackme");
  ASSERT_TRUE(ice.start());

  const auto data = dir / "data";
  const int data1 = free_port(), console = free_port();
  {
    settings::RegistryStore reg(data / "registry");
    settings::SettingsStore s(reg);
    for (int i = 1; i <= 9; ++i) s.savereg("tcpport" + std::to_string(i), std::to_string(i == 1 ? data1 : free_port()) + "x");
    for (int c = 1; c <= 2; ++c) s.savereg("audiodevice" + std::to_string(c), "1x");
    s.savereg("channel2ena", "1x");
  }
  std::ofstream(dir / "ice.secret") << "hackme\n";
  std::filesystem::permissions(dir / "ice.secret", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(dir / "quillon.toml") << "[icecast.1]\nhost = \"127.0.0.1\"\nport = " << ice.port
                                      << "\nmount = \"/q1.mp3\"\nformat = \"mp3\"\npassword_file = \"ice.secret\"\n"
                                      << "[icecast.2]\nhost = \"127.0.0.1\"\nport = " << ice.port
                                      << "\nmount = \"/q2.ogg\"\npassword_file = \"ice.secret\"\n";
  // Radios on both channels: a channel whose radio does not answer is switched off, and its
  // audio with it.
  std::filesystem::create_directories(data / "ports");
  Process sim({kSim, "--display-ms", "300", "--link", (data / "ports" / "com1").string(), "--link", (data / "ports" / "com2").string()},
              dir / "sim", {}, true);
  ASSERT_TRUE(eventually([&] { return sim.output().find("ready") != std::string::npos; }, 10s)) << sim.output();
  Process server({QUILLON_BIN, "--data-dir", data.string(), "--console", "127.0.0.1:" + std::to_string(console), "--config",
                  (dir / "quillon.toml").string()},
                 dir / "server", audio.env());
  const auto connected = [&](int channel) {
    return sample(body_of(http_get(console, "/metrics")), "quillon_icecast_connected{channel=\"" + std::to_string(channel) + "\"}");
  };
  ASSERT_TRUE(eventually([&] { return connected(1) == 1 && connected(2) == 1; }, 30s)) << server.stderr_text();

  for (const char* mount : {"/q1.mp3", "/q2.ogg"}) {
    SCOPED_TRACE(mount);
    std::string decode_log;
    const auto samples = ffmpeg_decode(dir, mount + 1, {}, ice.url(mount), 3, &decode_log);
    ASSERT_GT(samples.size(), 8000u) << decode_log << server.stderr_text() << body_of(http_get(ice.port, "/status-json.xsl"))
                                     << body_of(http_get(console, "/metrics"));
    EXPECT_NEAR(dominant_frequency(samples), kTone, 20);
    EXPECT_GT(rms(samples), 1000) << decode_log;
  }

  // A data client on channel 1 meanwhile: its frames keep coming while Icecast is away.
  std::atomic<bool> done{false};
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::mutex arrivals_mu;
  const int fd = connect_tcp(data1);
  ASSERT_GE(fd, 0);
  std::thread reader([&] {
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (!done) {
      if (::recv(fd, buf, sizeof buf, 0) > 0) {
        std::lock_guard lock(arrivals_mu);
        arrivals.push_back(std::chrono::steady_clock::now());
      }
    }
  });
  ice.stop();
  EXPECT_TRUE(eventually([&] { return connected(1) == 0 && connected(2) == 0; }, 15s));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(ice.start());
  // An attempt refused while Icecast was starting puts the next one a back-off later (at most 60 s).
  EXPECT_TRUE(eventually([&] { return connected(1) == 1 && connected(2) == 1; }, 75s)) << server.stderr_text();
  const auto again = ffmpeg_decode(dir, "again", {}, ice.url("/q2.ogg"), 2);
  EXPECT_NEAR(dominant_frequency(again), kTone, 20);
  done = true;
  reader.join();
  ::close(fd);
  {
    std::lock_guard lock(arrivals_mu);
    ASSERT_GT(arrivals.size(), 5u);
    // Frames come every second; a stall behind Icecast would leave a gap of many.
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    EXPECT_LT(longest, 4s);
  }

  const std::string err = server.stderr_text();
  for (int channel : {1, 2}) {
    const std::string c = "channel " + std::to_string(channel);
    EXPECT_EQ(count_of(err, c + ": lost the Icecast server at 127.0.0.1:"), 1u) << err;
    EXPECT_EQ(count_of(err, c + ": sending to Icecast at 127.0.0.1:"), 2u) << err;
  }
  server.stop(SIGTERM);
  sim.stop(SIGTERM);
}

}  // namespace
}  // namespace quillon::test
