// The operator console against a small window on a real Asio loop, driven by a real HTTP and
// WebSocket client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "console/console_client.hpp"
#include "platform/asio_event_loop.hpp"
#include "platform/console_server.hpp"
#include "platform/controls.hpp"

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
  foreign.headers = {{http::field::origin, "http://localhost:8785"}};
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

TEST_F(Console, ReaderThatFallsBehindIsDropped) {
  start();
  EventStream slow(port);
  ASSERT_TRUE(slow.open());
  ASSERT_TRUE(slow.next());  // its snapshot: the session is subscribed from here on
  // One loop event makes far more change traffic than a session may queue.
  constexpr int kChanges = 3000;
  on_loop([&] {
    for (int i = 0; i < kChanges; ++i) text7->set_text(std::string(8000, static_cast<char>('a' + i % 26)));
  });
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
  EXPECT_EQ(control(*snap, "Text7")["text"], std::string(8000, static_cast<char>('a' + (kChanges - 1) % 26)));
}

TEST_F(Console, StopEndsStreamsAndListener) {
  start();
  EventStream ws(port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.next());  // the snapshot
  on_loop([&] { server->stop(); });
  on_loop([&] { text7->set_text("after stop"); });
  EXPECT_FALSE(ws.next());
  ConsoleClient c(port);
  EXPECT_THROW(c.get("/api/window"), boost::system::system_error);  // connection refused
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
