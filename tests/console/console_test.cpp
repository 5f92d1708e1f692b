// The operator console against a small window on a real Asio loop, driven by a real HTTP and
// WebSocket client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <zlib.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>

#include <filesystem>
#include <map>

#include "console/console_client.hpp"
#include "support/process.hpp"
#include "core/asio_event_loop.hpp"
#include "console/console_server.hpp"
#include "window/controls.hpp"

namespace quillon {
namespace {

using test::ConsoleClient;
using test::EventStream;
using test::json;
namespace http = test::http;

// The control with this id in a window snapshot (null when absent).
json control(const json& window, const std::string& id) {
  for (const auto& c : window["controls"])
    if (c["id"] == id) return c;
  return nullptr;
}

class Console : public ::testing::Test {
 protected:
  Console() {
    label = &w.make<ui::Label>("Label1");
    w.make<ui::TextBox>("Text1", 0);
    auto& t11 = w.make<ui::TextBox>("Text1", 1);
    t11.on_change = [this] { ++changes; };
    text7 = &w.make<ui::TextBox>("Text7");
    auto& combo = w.make<ui::ComboBox>("Combo1");
    for (const char* item : {"COM1", "COM2", "COM3"}) combo.add_item(item);
    combo.on_click = [this] { ++combo_clicks; };
    auto& check = w.make<ui::CheckBox>("Check1", 0);
    check.on_click = [this] { ++check_clicks; };
    w.make<ui::OptionButton>("Option1", 0).set_value(true);
    w.make<ui::OptionButton>("Option1", 1);
    auto& apply = w.make<ui::CommandButton>("Command2");
    apply.on_click = [this]() -> Task {
      label->set_caption("waiting");
      co_await w.msgbox("Port opened");
      label->set_caption("done");
    };
    w.make<ui::CommandButton>("Command3").set_enabled(false);
    auto& menu = w.make<ui::CommandButton>("mnu_exit", -1, ui::Kind::Menu);
    menu.on_click = [this]() -> Task {
      ++menu_clicks;
      co_return;
    };
    w.make<ui::Frame>("Frame6", 3).set_enabled(false);
    w.make<ui::TextBox>("Text9", 3).set_container("Frame6(3)");
    w.make<ui::Lamp>("comdata", 0).set_fill_color(ui::kGreen);
    w.make<ui::Timer>("Timer4", -1, 50, false);
    w.make<ui::TabControl>("SSTab1", std::vector<std::string>{"Status", "Channel 1"});
    w.make<ui::ListBox>("List1").add_item("started");
    w.set_caption("Varnilo - Quillon 1.300 Beta");
  }

  ~Console() override {
    if (server && runner.joinable()) on_loop([&] { server->stop(); });
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }

  void start(ConsoleConfig cfg = {}) {
    cfg.port = 0;
    server = std::make_unique<ConsoleServer>(loop, w, cfg);
    port = server->port();
    ASSERT_NE(port, 0);
    runner = std::thread([this] { io.run(); });
  }

  // Runs f on the loop thread (where the window lives) and waits for it.
  void on_loop(std::function<void()> f) {
    std::promise<void> done;
    loop.post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  AsioEventLoop loop{io};
  ui::Window w{loop, "frmserver"};
  ui::Label* label = nullptr;
  ui::TextBox* text7 = nullptr;
  int changes = 0, combo_clicks = 0, check_clicks = 0, menu_clicks = 0;
  std::unique_ptr<ConsoleServer> server;
  std::uint16_t port = 0;
  std::thread runner;
};

TEST_F(Console, SnapshotShowsEveryControlWithItsState) {
  start();
  ConsoleClient c(port);
  const auto r = c.get("/api/window");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& win = r.body;
  EXPECT_EQ(win["caption"], "Varnilo - Quillon 1.300 Beta");
  EXPECT_EQ(win["controls"].size(), w.controls().size());
  EXPECT_EQ(control(win, "Combo1")["items"], json({"COM1", "COM2", "COM3"}));
  EXPECT_EQ(control(win, "Combo1")["selection"], -1);
  EXPECT_EQ(control(win, "Text1(1)")["kind"], "text");
  EXPECT_EQ(control(win, "Text1(1)")["index"], 1);
  EXPECT_TRUE(control(win, "Text7")["index"].is_null());
  EXPECT_EQ(control(win, "Check1(0)")["value"], 0);
  EXPECT_EQ(control(win, "Option1(0)")["value"], true);
  EXPECT_EQ(control(win, "comdata(0)")["color"], ui::kGreen);
  EXPECT_EQ(control(win, "Timer4")["interval"], 50);
  EXPECT_EQ(control(win, "Timer4")["timer_enabled"], false);
  EXPECT_EQ(control(win, "Command3")["enabled"], false);
  EXPECT_EQ(control(win, "Text9(3)")["container"], "Frame6(3)");
  EXPECT_EQ(control(win, "SSTab1")["tabs"], json({"Status", "Channel 1"}));
  EXPECT_EQ(control(win, "List1")["items"], json({"started"}));
  EXPECT_EQ(control(win, "mnu_exit")["kind"], "menu");
  EXPECT_TRUE(win["messages"].empty());

  // Bytes that are not UTF-8 (a radio's display text) do not break the answer.
  on_loop([&] { text7->set_text("LCD\xb0\xff"); });
  const auto r2 = c.get("/api/window");
  ASSERT_EQ(r2.status, 200);
  EXPECT_EQ(control(r2.body, "Text7")["text"], "LCD\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(Console, ActionsRunTheirHandlers) {
  start();
  ConsoleClient c(port);
  auto r = c.action({{"action", "set_text"}, {"control", "Text1"}, {"index", 1}, {"text", "North"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["control"]["text"], "North");
  r = c.action({{"action", "set_text"}, {"control", "Text1"}, {"index", 1}, {"text", "North"}});
  EXPECT_EQ(r.status, 200);  // the same text again runs no change handler

  EXPECT_EQ(c.action({{"action", "select"}, {"control", "Combo1"}, {"position", 2}}).status, 200);
  EXPECT_EQ(c.action({{"action", "set_value"}, {"control", "Check1"}, {"index", 0}, {"value", 1}}).status, 200);
  EXPECT_EQ(c.action({{"action", "set_value"}, {"control", "Option1"}, {"index", 1}, {"value", true}}).status, 200);
  EXPECT_EQ(c.action({{"action", "select"}, {"control", "SSTab1"}, {"position", 1}}).status, 200);
  EXPECT_EQ(c.action({{"action", "click"}, {"control", "mnu_exit"}}).status, 200);

  int seen_changes = 0, seen_combo = 0, seen_check = 0, seen_menu = 0;
  on_loop([&] { seen_changes = changes, seen_combo = combo_clicks, seen_check = check_clicks, seen_menu = menu_clicks; });
  EXPECT_EQ(seen_changes, 1);
  EXPECT_EQ(seen_combo, 1);
  EXPECT_EQ(seen_check, 1);
  EXPECT_EQ(seen_menu, 1);

  const json win = c.window();
  EXPECT_EQ(control(win, "Text1(1)")["text"], "North");
  EXPECT_EQ(control(win, "Combo1")["selection"], 2);
  EXPECT_EQ(control(win, "Combo1")["text"], "COM3");
  EXPECT_EQ(control(win, "Check1(0)")["value"], 1);
  EXPECT_EQ(control(win, "Option1(0)")["value"], false);
  EXPECT_EQ(control(win, "Option1(1)")["value"], true);
  EXPECT_EQ(control(win, "SSTab1")["tab"], 1);
}

TEST_F(Console, ClickWaitsForTheMessageBoxToBeAcknowledged) {
  start();
  ConsoleClient c(port);
  ASSERT_EQ(c.action({{"action", "click"}, {"control", "Command2"}}).status, 200);
  json win = c.window();
  ASSERT_EQ(win["messages"].size(), 1u);
  EXPECT_EQ(win["messages"][0]["text"], "Port opened");
  EXPECT_EQ(control(win, "Label1")["caption"], "waiting");
  const auto id = win["messages"][0]["id"].get<std::uint64_t>();

  EXPECT_EQ(c.action({{"action", "acknowledge"}, {"id", id + 100}}).status, 404);
  ASSERT_EQ(c.action({{"action", "acknowledge"}, {"id", id}}).status, 200);
  EXPECT_EQ(c.action({{"action", "acknowledge"}, {"id", id}}).status, 404);  // already gone
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    win = c.window();
    done = control(win, "Label1")["caption"] == "done";
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(win["messages"].empty());
}

TEST_F(Console, BadRequestsAreRefusedAndChangeNothing) {
  start();
  ConsoleClient c(port);
  const json before = c.window();
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"unknown control", R"({"action":"click","control":"Command99"})", 404},
      {"index out of range", R"({"action":"set_text","control":"Text1","index":7,"text":"x"})", 404},
      {"negative index", R"({"action":"set_text","control":"Text1","index":-1,"text":"x"})", 404},
      {"array without index", R"({"action":"set_text","control":"Text1","text":"x"})", 400},
      {"index on a single control", R"({"action":"set_text","control":"Text7","index":0,"text":"x"})", 404},
      {"wrong kind", R"({"action":"click","control":"Text7"})", 400},
      {"wrong kind for text", R"({"action":"set_text","control":"Combo1","text":"x"})", 400},
      {"malformed JSON", R"({"action":"click","control":)", 400},
      {"not an object", R"(["click"])", 400},
      {"no action", R"({"control":"Command2"})", 400},
      {"unknown action", R"({"action":"drag","control":"Command2"})", 400},
      {"index not an integer", R"({"action":"click","control":"Command2","index":"0"})", 400},
      {"text not a string", R"({"action":"set_text","control":"Text7","text":5})", 400},
      {"list position out of range", R"({"action":"select","control":"Combo1","position":3})", 400},
      {"list position missing", R"({"action":"select","control":"Combo1"})", 400},
      {"switch value 2", R"({"action":"set_value","control":"Check1","index":0,"value":2})", 400},
      {"clearing an option", R"({"action":"set_value","control":"Option1","index":0,"value":0})", 400},
      {"disabled button", R"({"action":"click","control":"Command3"})", 409},
      {"field in a disabled frame", R"({"action":"set_text","control":"Text9","index":3,"text":"x"})", 409},
      {"acknowledge without id", R"({"action":"acknowledge"})", 400},
      {"oversized body", R"({"action":"set_text","control":"Text7","text":")" + std::string(70000, 'a') + "\"}", 413},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto r = c.request(http::verb::post, "/api/action", k.body);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_TRUE(r.body.contains("error")) << r.raw;
  }
  EXPECT_EQ(c.request(http::verb::post, "/api/action", R"({"action":"click","control":"Command2"})", "text/plain").status, 415);
  EXPECT_EQ(c.get("/api/action").status, 405);
  EXPECT_EQ(c.request(http::verb::post, "/api/window", "{}").status, 405);
  EXPECT_EQ(c.get("/nothing").status, 404);
  EXPECT_EQ(c.get("/api/events").status, 426);
  ConsoleClient huge_header(port);
  huge_header.headers = {{http::field::user_agent, std::string(10000, 'a')}};
  EXPECT_EQ(huge_header.get("/api/window").status, 431);
  EXPECT_EQ(c.window(), before);

  // Requests a web page on another site could make are refused.
  ConsoleClient foreign(port);
  foreign.headers = {{http::field::host, "attacker.example:8785"}};
  EXPECT_EQ(foreign.get("/api/window").status, 403);
  foreign.headers = {{http::field::origin, "http://attacker.example"}};
  EXPECT_EQ(foreign.action({{"action", "click"}, {"control", "mnu_exit"}}).status, 403);
  foreign.headers = {{http::field::origin, "http://localhost:8785"}};  // another port: another site
  EXPECT_EQ(foreign.get("/api/window").status, 403);
  foreign.headers = {{http::field::origin, "http://127.0.0.1:" + std::to_string(port)}};
  EXPECT_EQ(foreign.get("/api/window").status, 200);
  EventStream ws(port, {{http::field::origin, "http://attacker.example"}});
  EXPECT_FALSE(ws.open());

  int menu = -1;
  on_loop([&] { menu = menu_clicks; });
  EXPECT_EQ(menu, 0);
}

TEST_F(Console, TokenIsRequiredOnEveryRequestWhenConfigured) {
  ConsoleConfig cfg;
  cfg.address = "0.0.0.0";  // not loopback: allowed because a token is set
  cfg.token = "s3cret-token-0123456789";
  start(cfg);
  ConsoleClient c(port);
  auto r = c.get("/api/window");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.www_authenticate, "Bearer");
  EXPECT_EQ(c.action({{"action", "click"}, {"control", "mnu_exit"}}).status, 401);
  c.headers = {{http::field::authorization, "Bearer s3cret-token-012345678"}};
  EXPECT_EQ(c.get("/api/window").status, 401);
  c.headers = {{http::field::authorization, "Basic s3cret-token-0123456789"}};
  EXPECT_EQ(c.get("/api/window").status, 401);
  EXPECT_FALSE(EventStream(port).open());

  c.headers = {{http::field::authorization, "Bearer s3cret-token-0123456789"}};
  EXPECT_EQ(c.get("/api/window").status, 200);
  EXPECT_EQ(c.action({{"action", "click"}, {"control", "mnu_exit"}}).status, 200);
  EventStream ws(port, {{http::field::authorization, "Bearer s3cret-token-0123456789"}});
  ASSERT_TRUE(ws.open());
  auto first = ws.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "snapshot");
}

TEST_F(Console, NonLoopbackAddressWithoutTokenIsRefused) {
  ConsoleConfig cfg;
  cfg.address = "0.0.0.0";
  cfg.port = 0;
  EXPECT_THROW(ConsoleServer(loop, w, cfg), std::runtime_error);
}

TEST_F(Console, EventStreamSendsSnapshotThenEveryChange) {
  start();
  EventStream ws(port);
  ASSERT_TRUE(ws.open());
  auto first = ws.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "snapshot");
  EXPECT_EQ((*first)["controls"].size(), w.controls().size());

  ConsoleClient c(port);
  ASSERT_EQ(c.action({{"action", "set_text"}, {"control", "Text7"}, {"text", "abc"}}).status, 200);
  EXPECT_TRUE(ws.wait_for([](const json& m) {
    return m["type"] == "change" && m["property"] == "text" && m["control"]["id"] == "Text7" && m["control"]["text"] == "abc";
  }));

  ASSERT_EQ(c.action({{"action", "click"}, {"control", "Command2"}}).status, 200);
  std::uint64_t id = 0;
  EXPECT_TRUE(ws.wait_for([&](const json& m) {
    if (m["type"] != "message_shown") return false;
    id = m["message"]["id"].get<std::uint64_t>();
    return m["message"]["text"] == "Port opened";
  }));
  ASSERT_EQ(c.action({{"action", "acknowledge"}, {"id", id}}).status, 200);
  EXPECT_TRUE(ws.wait_for([&](const json& m) { return m["type"] == "message_acknowledged" && m["message"]["id"] == id; }));
  EXPECT_TRUE(ws.wait_for([](const json& m) { return m["type"] == "change" && m["control"]["id"] == "Label1" && m["control"]["caption"] == "done"; }));
}

// Timers change many times a second and only a diagnostics view shows them: a page gets their
// changes once it asks, starting with every timer's state; the others never see them.
TEST_F(Console, TimerChangesGoOnlyToAPageThatAsksForThem) {
  start();
  EventStream watcher(port), other(port);
  ASSERT_TRUE(watcher.next());
  ASSERT_TRUE(other.next());
  auto is_timer = [](const json& m) { return m["type"] == "change" && m["control"]["kind"] == "timer"; };
  ASSERT_TRUE(watcher.send({{"watch", {"timers"}}}));
  EXPECT_TRUE(watcher.wait_for([&](const json& m) { return is_timer(m) && m["control"]["id"] == "Timer4" && m["control"]["timer_enabled"] == false; }));

  on_loop([&] {
    static_cast<ui::Timer*>(w.find("Timer4"))->set_timer_enabled(true);
    text7->set_text("after the timer");  // goes out after the timer's change
  });
  EXPECT_TRUE(watcher.wait_for([&](const json& m) { return is_timer(m) && m["control"]["timer_enabled"] == true; }));
  EXPECT_TRUE(watcher.wait_for([](const json& m) { return m["type"] == "change" && m["control"]["text"] == "after the timer"; }));
  bool saw_timer = false;
  EXPECT_TRUE(other.wait_for([&](const json& m) {
    saw_timer = saw_timer || is_timer(m);
    return m["type"] == "change" && m["control"]["text"] == "after the timer";
  }));
  EXPECT_FALSE(saw_timer);
}

TEST_F(Console, ReaderThatFallsBehindIsDropped) {
  start();
  EventStream slow(port);
  ASSERT_TRUE(slow.open());
  ASSERT_TRUE(slow.next());  // its snapshot: the session is subscribed from here on
  // Operator actions, each sent at once, make far more change traffic than a session may queue.
  constexpr int kChanges = 600;
  constexpr std::size_t kSize = 40000;
  ConsoleClient writer(port);
  for (int i = 0; i < kChanges; ++i)
    ASSERT_EQ(writer.action({{"action", "set_text"}, {"control", "Text7"}, {"text", std::string(kSize, static_cast<char>('a' + i % 26))}}).status, 200);
  int received = 0;
  while (slow.next(std::chrono::seconds(20))) ++received;
  EXPECT_LT(received, kChanges);
  EXPECT_TRUE(slow.error());
  EXPECT_NE(slow.error(), boost::asio::error::timed_out);  // the server ended it
  // The server and a new subscriber carry on.
  ConsoleClient c(port);
  EXPECT_EQ(c.get("/api/window").status, 200);
  EventStream again(port);
  ASSERT_TRUE(again.open());
  auto snap = again.next();
  ASSERT_TRUE(snap);
  EXPECT_EQ(control(*snap, "Text7")["text"], std::string(kSize, static_cast<char>('a' + (kChanges - 1) % 26)));
}

TEST_F(Console, StopEndsStreamsAndListener) {
  start();
  EventStream ws(port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.next());  // the snapshot
  on_loop([&] { server->stop(); });
  on_loop([&] { text7->set_text("after stop"); });
  auto last = ws.next();  // the farewell, and nothing after it
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["type"], "stopped");
  EXPECT_FALSE(ws.next());
  ConsoleClient c(port);
  EXPECT_THROW(c.get("/api/window"), boost::system::system_error);  // connection refused
}

// Events that are not window changes (the audio levels) reach every open stream after its
// snapshot; whoever produces them is told how many streams are open, and never after stop().
TEST_F(Console, PublishedEventsReachOpenStreamsWhoseCountIsWatched) {
  start();
  std::vector<std::size_t> counts;  // touched on the loop thread only
  on_loop([&] { server->on_event_streams([&](std::size_t n) { counts.push_back(n); }); });
  auto last_count = [&] {
    std::size_t n = 99;
    on_loop([&] { n = counts.empty() ? 99 : counts.back(); });
    return n;
  };
  auto eventually_count = [&](std::size_t want) {
    for (int i = 0; i < 400 && last_count() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return last_count();
  };
  EXPECT_EQ(last_count(), 0u) << "told at once";
  on_loop([&] { server->publish(R"({"type":"levels","n":0})"); });  // nobody to tell: dropped

  auto a = std::make_unique<EventStream>(port);
  EventStream b(port);
  for (EventStream* s : {a.get(), &b}) {
    ASSERT_TRUE(s->open());
    auto snap = s->next();
    ASSERT_TRUE(snap);
    ASSERT_EQ((*snap)["type"], "snapshot");
  }
  EXPECT_EQ(eventually_count(2), 2u);

  on_loop([&] { server->publish(R"({"type":"levels","n":1})"); });
  for (EventStream* s : {a.get(), &b}) {
    auto m = s->next();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], "levels");
    EXPECT_EQ((*m)["n"], 1) << "the one published before this stream opened never arrives";
  }

  a.reset();  // a page closed
  EXPECT_EQ(eventually_count(1), 1u);
  on_loop([&] { server->stop(); });
  auto bye = b.next();
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["type"], "stopped");
  EXPECT_FALSE(b.next());
  EXPECT_EQ(last_count(), 1u) << "the watcher may be gone once the server stops";
}

// A page that fell behind loses level events (the next one supersedes them) but not a state it
// must show: the newest "who listens" and the word that it missed calls reach it once it has
// caught up. Everything published within one turn of the loop finds the page behind: no write
// completes before the turn ends.
TEST_F(Console, APageBehindGetsTheNewestStateOnceItCatchesUpButNoStaleLevels) {
  start();
  EventStream ws(port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.next());  // the snapshot
  on_loop([&] {
    for (int n = 0; n < 40; ++n) server->publish(R"({"type":"levels","n":)" + std::to_string(n) + "}");
    server->publish_state("listeners", R"({"type":"listeners","listeners":[1]})");
    server->publish_state("calls", R"({"type":"call","id":1})", R"({"type":"calls_missed"})");
    server->publish_state("listeners", R"({"type":"listeners","listeners":[1,2]})");
    server->publish_state("calls", R"({"type":"call","id":2})", R"({"type":"calls_missed"})");
  });
  std::vector<json> got;
  while (got.empty() || got.back()["type"] != "calls_missed") {
    auto m = ws.next();
    ASSERT_TRUE(m) << "after " << got.size() << " messages";
    got.push_back(*m);
  }
  ASSERT_GE(got.size(), 3u);
  const auto levels = static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const json& m) { return m["type"] == "levels"; }));
  EXPECT_EQ(levels, got.size() - 2) << "levels first, then the held states";
  EXPECT_LT(levels, 40u) << "a page behind is not sent every level event";
  EXPECT_EQ(got[got.size() - 2]["listeners"], json::array({1, 2})) << "only the newest list";
  EXPECT_EQ(got.back()["type"], "calls_missed");

  // Caught up: states go out as they come.
  on_loop([&] { server->publish_state("listeners", R"({"type":"listeners","listeners":[]})"); });
  auto now = ws.next();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["listeners"], json::array());
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string("<corrupt gzip>");
}

void expect_safety_headers(const test::HttpReply& r, const std::string& what) {
  const std::string csp = r["Content-Security-Policy"];
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << what << ": " << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << what;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << what;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << what;
  EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << what;
  EXPECT_EQ(r["Referrer-Policy"], "no-referrer") << what;
}

// Every file of the web folder comes out of the binary as it is in the folder, typed,
// revalidated by ETag, compressed for clients that take gzip, with the safety headers.
TEST_F(Console, PageFilesAreServedFromTheBinary) {
  start();
  ConsoleClient c(port);
  namespace fs = std::filesystem;
  const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".ico", "image/x-icon"},   {".json", "application/json"}};
  int files = 0, compressed = 0;
  for (const auto& e : fs::recursive_directory_iterator(WEB_SOURCE_DIR)) {
    const std::string rel = fs::relative(e.path(), WEB_SOURCE_DIR).generic_string();
    if (!e.is_regular_file() || rel.front() == '.' || rel.find("/.") != std::string::npos || rel.find("node_modules") != std::string::npos) continue;
    ++files;
    const std::string content = test::Process::slurp(e.path());
    c.headers = {};
    const auto r = c.get("/" + rel);
    ASSERT_EQ(r.status, 200) << rel;
    EXPECT_EQ(r.raw, content) << rel;
    EXPECT_EQ(r["Content-Encoding"], "") << rel;
    if (auto t = types.find(e.path().extension().string()); t != types.end()) {
      EXPECT_EQ(r["Content-Type"].substr(0, t->second.size()), t->second) << rel;
    }
    EXPECT_EQ(r["Cache-Control"], "no-cache") << rel;
    expect_safety_headers(r, rel);
    const std::string etag = r["ETag"];
    ASSERT_FALSE(etag.empty()) << rel;

    c.headers = {{http::field::if_none_match, "\"other\", " + etag}};
    const auto again = c.get("/" + rel);
    EXPECT_EQ(again.status, 304) << rel;
    EXPECT_TRUE(again.raw.empty()) << rel;
    c.headers = {{http::field::if_none_match, "\"other\""}};
    EXPECT_EQ(c.get("/" + rel).status, 200) << rel;

    c.headers = {{http::field::accept_encoding, "deflate, gzip;q=0.8, br"}};
    const auto gz = c.get("/" + rel);
    ASSERT_EQ(gz.status, 200) << rel;
    if (gz["Content-Encoding"] == "gzip") {
      ++compressed;
      EXPECT_EQ(gunzip(gz.raw), content) << rel;
      EXPECT_LT(gz.raw.size(), content.size()) << rel;
      EXPECT_NE(gz["ETag"], etag) << rel;
      c.headers = {{http::field::accept_encoding, "gzip;q=0"}};
      EXPECT_EQ(c.get("/" + rel)["Content-Encoding"], "") << rel;
    } else {
      EXPECT_EQ(gz.raw, content) << rel;
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(compressed, 0);  // the page has text worth compressing

  c.headers = {};
  const auto index = c.get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.raw, test::Process::slurp(fs::path(WEB_SOURCE_DIR) / "index.html"));
  const auto missing = c.get("/no-such-file.js");
  EXPECT_EQ(missing.status, 404);
  expect_safety_headers(missing, "404");
  expect_safety_headers(c.get("/api/window"), "/api/window");
  EXPECT_EQ(c.request(http::verb::post, "/index.html", "{}").status, 405);
  EXPECT_EQ(c.get("/../CMakeLists.txt").status, 404);
}

// With a token a browser signs in once: the cookie opens the API and the change stream, but
// only from the console's own origin, and signing out closes it again. Scripts keep using the
// token itself.
TEST_F(Console, SignInGivesACookieForTheConsolesOwnOrigin) {
  ConsoleConfig cfg;
  cfg.address = "0.0.0.0";
  cfg.token = "s3cret-token-0123456789";
  start(cfg);
  ConsoleClient c(port);
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  // The page and the sign-in state are open to all; the API is not.
  EXPECT_EQ(c.get("/").status, 200);
  auto state = c.get("/api/session");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.body["token_required"], true);
  EXPECT_EQ(state.body["signed_in"], false);
  EXPECT_EQ(c.get("/api/window").status, 401);

  auto sign_in = [&](const std::string& token) {
    return c.request(http::verb::post, "/api/session", json{{"token", token}}.dump());
  };
  c.headers = {{http::field::origin, own}};
  const auto wrong = sign_in("s3cret-token-0123456788");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong["Set-Cookie"], "");
  EXPECT_EQ(c.request(http::verb::post, "/api/session", "token=s3cret-token-0123456789", "application/x-www-form-urlencoded").status, 415);
  const auto ok = sign_in(cfg.token);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  const std::string set_cookie = ok["Set-Cookie"];
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age="})
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << set_cookie;
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos) << "no TLS here: " << set_cookie;
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_EQ(cookie.size(), std::string("quillon_session=").size() + 64) << cookie;
  EXPECT_NE(cookie, sign_in(cfg.token)["Set-Cookie"].substr(0, cookie.size()));  // every sign-in its own

  // The cookie reads the window; a change needs the console's own origin with it.
  c.headers = {{http::field::cookie, "theme=dark; " + cookie}};
  EXPECT_EQ(c.get("/api/window").status, 200);
  EXPECT_EQ(c.get("/api/session").body["signed_in"], true);
  const json click = {{"action", "click"}, {"control", "mnu_exit"}};
  EXPECT_EQ(c.action(click).status, 403);  // no Origin
  for (const std::string& foreign : std::vector<std::string>{"http://127.0.0.1:9999", "https://127.0.0.1:" + std::to_string(port), "http://evil.example", "null"}) {
    c.headers = {{http::field::cookie, cookie}, {http::field::origin, foreign}};
    EXPECT_EQ(c.action(click).status, 403) << foreign;
    EXPECT_FALSE(EventStream(port, c.headers).open()) << foreign;
  }
  c.headers = {{http::field::cookie, cookie}, {http::field::origin, own}};
  EXPECT_EQ(c.action(click).status, 200);
  EventStream ws(port, c.headers);
  ASSERT_TRUE(ws.open());
  auto snap = ws.next();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["type"], "snapshot");
  EXPECT_FALSE(EventStream(port, {{http::field::cookie, cookie}}).open());  // a WebSocket always names its origin

  // A made-up cookie is nobody's; signing out ends this one.
  c.headers = {{http::field::cookie, "quillon_session=" + std::string(64, 'a')}, {http::field::origin, own}};
  EXPECT_EQ(c.get("/api/window").status, 401);
  c.headers = {{http::field::cookie, cookie}, {http::field::origin, own}};
  const auto out = c.request(http::verb::delete_, "/api/session");
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out["Set-Cookie"].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(c.get("/api/window").status, 401);
}

// Without a token the console trusts loopback, but not another site in a loopback browser:
// another port is another origin.
TEST_F(Console, OriginOfAnotherPortIsForeign) {
  start();
  ConsoleClient c(port);
  const json click = {{"action", "click"}, {"control", "mnu_exit"}};
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& foreign : std::vector<std::string>{"http://127.0.0.1:9999", "http://localhost:" + std::to_string(port),
                                                              "https://127.0.0.1:" + std::to_string(port), "null"}) {
    c.headers = {{http::field::origin, foreign}};
    EXPECT_EQ(c.action(click).status, 403) << foreign;
    EXPECT_EQ(c.get("/api/window").status, 403) << foreign;
    EXPECT_FALSE(EventStream(port, c.headers).open()) << foreign;
  }
  c.headers = {{http::field::origin, own}};
  EXPECT_EQ(c.action(click).status, 200);
  EXPECT_TRUE(EventStream(port, c.headers).open());
  c.headers = {{http::field::host, "localhost:" + std::to_string(port)}, {http::field::origin, "http://localhost:" + std::to_string(port)}};
  EXPECT_EQ(c.action(click).status, 200);  // the origin as the browser reached the console
  c.headers = {{http::field::host, "evil.example:" + std::to_string(port)}};
  EXPECT_EQ(c.get("/").status, 403);  // a rebound name gets nothing, not even the page
  int clicks = 0;
  on_loop([&] { clicks = menu_clicks; });
  EXPECT_EQ(clicks, 2);
}

// Routes added by other parts of the server answer under the same rules as /api/window.
TEST_F(Console, AddedRouteIsServedBehindTheSameAccessRules) {
  ConsoleConfig cfg;
  cfg.address = "0.0.0.0";
  cfg.token = "s3cret-token-0123456789";
  start(cfg);
  on_loop([&] { server->add_get_route("/metrics", [] { return ConsoleResponse{200, "text/plain; version=0.0.4", "up 1\n"}; }); });
  ConsoleClient c(port);
  EXPECT_EQ(c.get("/metrics").status, 401);
  c.headers = {{http::field::authorization, "Bearer " + cfg.token}};
  const auto r = c.get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, "up 1\n");
  EXPECT_EQ(r["Content-Type"], "text/plain; version=0.0.4");
  EXPECT_EQ(c.request(http::verb::post, "/metrics", "{}").status, 405);
}

// A deferred route answers when its handler does; the connection waits, the loop does not, and a
// page of another site never reaches the handler.
TEST_F(Console, DeferredRouteAnswersLaterWithoutHoldingTheLoop) {
  start();
  std::atomic<int> asked = 0;
  std::atomic<bool> operator_ok = false;
  ConsoleServer::Respond pending;  // on the loop thread only
  std::string seen;
  on_loop([&] {
    server->add_deferred_route("/api/radio/", [&](const ConsoleRequest& r, ConsoleServer::Respond respond) {
      operator_ok = r.operator_ok;
      seen = r.method + " " + r.path + " " + r.body;
      pending = std::move(respond);
      ++asked;
    });
  });
  std::future<test::HttpReply> later = std::async(std::launch::async, [this] {
    ConsoleClient c(port);
    return c.request(http::verb::post, "/api/radio/1/command", "{\"key\": \"HOLD\"}");
  });
  for (int i = 0; i < 2000 && asked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(asked, 1);
  // While that request waits for its answer, the console answers others.
  ConsoleClient other(port);
  EXPECT_EQ(other.get("/api/window").status, 200);
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  on_loop([&] { pending(ConsoleResponse{202, "text/plain", seen}); });
  const auto r = later.get();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.raw, "POST /api/radio/1/command {\"key\": \"HOLD\"}");
  EXPECT_TRUE(operator_ok);
  ConsoleClient foreign(port);
  foreign.headers = {{http::field::origin, "http://evil.example"}};
  EXPECT_EQ(foreign.request(http::verb::post, "/api/radio/1/command", "{}").status, 403);
  EXPECT_EQ(asked, 1);
}

// A client that speaks TLS and trusts only the given certificate.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::string& cert) : port_(port) {
    ctx_.load_verify_file(cert);
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer);
  }

  test::HttpReply request(http::verb verb, const std::string& target, const std::vector<std::pair<http::field, std::string>>& headers,
                          const std::string& body = {}) {
    boost::beast::ssl_stream<test::tcp::socket> s(io_, ctx_);
    s.next_layer().connect(endpoint());
    s.handshake(boost::asio::ssl::stream_base::client);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    for (const auto& [f, v] : headers) req.set(f, v);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    test::HttpReply r;
    r.status = res.result_int();
    r.raw = res.body();
    r.header = res.base();
    return r;
  }

  // The first message of /api/events over wss, or nothing.
  std::optional<json> first_event(const std::vector<std::pair<http::field, std::string>>& headers) {
    const auto text = first_message("/api/events", headers);
    if (!text) return std::nullopt;
    return json::parse(*text, nullptr, false);
  }

  // The first message of a WebSocket at `path` over wss, or nothing; then this side closes and
  // `closed` says whether the server answered the close in kind.
  std::optional<std::string> first_message(const std::string& path, const std::vector<std::pair<http::field, std::string>>& headers,
                                           bool* closed = nullptr) {
    boost::beast::websocket::stream<boost::beast::ssl_stream<test::tcp::socket>> ws(io_, ctx_);
    boost::beast::get_lowest_layer(ws).connect(endpoint());
    ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
    ws.set_option(boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::request_type& req) {
      for (const auto& [f, v] : headers) req.set(f, v);
    }));
    boost::beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port_), path, ec);
    if (ec) return std::nullopt;
    boost::beast::flat_buffer buf;
    bool done = false;
    ws.async_read(buf, [&](boost::beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
    if (!done || ec) return std::nullopt;
    if (closed) {
      // The server's close frame is what counts: it ends the TCP connection right after it,
      // so the TLS goodbye that follows may meet a reset.
      ws.async_close(boost::beast::websocket::close_code::normal, [](boost::beast::error_code) {});
      io_.restart();
      io_.run_for(std::chrono::seconds(20));
      *closed = ws.reason().code == boost::beast::websocket::close_code::normal;
    }
    return boost::beast::buffers_to_string(buf.data());
  }

 private:
  test::tcp::endpoint endpoint() const { return {boost::asio::ip::make_address("127.0.0.1"), port_}; }
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  std::uint16_t port_;
};

TEST_F(Console, TlsCarriesThePageTheSignInAndTheStream) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/quillon-tls-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                                key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);

  ConsoleConfig cfg;
  cfg.token = "s3cret-token-0123456789";
  cfg.tls_cert = cert;
  cfg.tls_key = key;
  cfg.port = 0;
  ConsoleConfig no_key = cfg;
  no_key.tls_key = cert;  // a certificate is not a key
  EXPECT_THROW(ConsoleServer(loop, w, no_key), std::invalid_argument);
  no_key.tls_key = (dir / "missing.pem").string();
  EXPECT_THROW(ConsoleServer(loop, w, no_key), std::invalid_argument);
  EXPECT_EQ(console_url(cfg, 8785), "https://127.0.0.1:8785/");

  start(cfg);
  TlsClient tls(port, cert);
  const std::string own = "https://127.0.0.1:" + std::to_string(port);
  const auto page = tls.request(http::verb::get, "/", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(tls.request(http::verb::get, "/api/window", {{http::field::origin, own}}).status, 401);
  const auto signed_in = tls.request(http::verb::post, "/api/session", {{http::field::origin, own}}, json{{"token", cfg.token}}.dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
  const std::string set_cookie = signed_in["Set-Cookie"];
  EXPECT_NE(set_cookie.find("; Secure"), std::string::npos) << set_cookie;
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_EQ(tls.request(http::verb::get, "/api/window", {{http::field::cookie, cookie}}).status, 200);
  // The plain-HTTP origin of the same host and port is another origin.
  EXPECT_FALSE(tls.first_event({{http::field::cookie, cookie}, {http::field::origin, "http://127.0.0.1:" + std::to_string(port)}}));
  const auto snap = tls.first_event({{http::field::cookie, cookie}, {http::field::origin, own}});
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["type"], "snapshot");
  // A live socket: its frames, written past the WebSocket layer, arrive whole through TLS, and
  // the page's close is answered.
  on_loop([&] {
    server->add_socket_route("/live/tls", [](const ConsoleRequest&) {
      ConsoleStream s;
      s.start = [](ConsoleStream::Push push) -> std::function<void()> {
        const std::uint8_t unit[] = {1, 2, 3, 250};
        push(std::span<const std::uint8_t>(unit));
        return [] {};
      };
      return s;
    });
  });
  bool closed = false;
  const auto unit = tls.first_message("/live/tls", {{http::field::cookie, cookie}, {http::field::origin, own}}, &closed);
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, std::string("\x01\x02\x03\xfa", 4));
  EXPECT_TRUE(closed) << "the close is answered";
  // Plain HTTP on the TLS port gets no answer at all.
  EXPECT_EQ(ConsoleClient(port).get("/").status, 0);
  fs::remove_all(dir);
}

TEST(ConsoleOptions, AddressForms) {
  EXPECT_FALSE(parse_console_option("off"));
  auto c = parse_console_option("127.0.0.1:8785");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->address, "127.0.0.1");
  EXPECT_EQ(c->port, 8785);
  EXPECT_TRUE(is_loopback(*c));
  c = parse_console_option("[::1]:9000");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->address, "::1");
  EXPECT_TRUE(is_loopback(*c));
  EXPECT_EQ(console_url(*c, 9000), "http://[::1]:9000/");
  EXPECT_TRUE(is_loopback(*parse_console_option("localhost:1")));
  EXPECT_FALSE(is_loopback(*parse_console_option("0.0.0.0:8785")));
  EXPECT_FALSE(is_loopback(*parse_console_option("192.168.1.5:8785")));
  for (const char* bad : {"8785", "abc:1", "1.2.3.4:99999", "1.2.3.4:", ":80", "1.2.3.4:8o", "on"})
    EXPECT_THROW(parse_console_option(bad), std::invalid_argument) << bad;
}

TEST(ConsoleOptions, TokenFile) {
  char tmpl[] = "/tmp/quillon-token-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto write = [&](const std::string& s) { std::ofstream(tmpl, std::ios::binary) << s; };
  write("  0123456789abcdefXYZ \r\nsecond line ignored\n");
  EXPECT_EQ(read_console_token(tmpl), "0123456789abcdefXYZ");
  write("short\n");
  EXPECT_THROW(read_console_token(tmpl), std::runtime_error);
  write("");
  EXPECT_THROW(read_console_token(tmpl), std::runtime_error);
  write("0123456789 abcdef0123\n");
  EXPECT_THROW(read_console_token(tmpl), std::runtime_error);
  ::unlink(tmpl);
  EXPECT_THROW(read_console_token(tmpl), std::runtime_error);
}

}  // namespace
}  // namespace quillon
