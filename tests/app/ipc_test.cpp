#include "app/ipc.h"
#include "support/update_service.h"
#include "commands/updater.h"
#include "support/app_fixture.h"
#include "support/package_installer_stub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

class IpcTest : public ::testing::Test {
 protected:
  // The context comes from the embedded assets; value() is taken twice because loading the table
  // and building the context can each fail.
  IpcTest() : context(config::build_context(config::embedded_asset_table().value()).value()) {
    app::ShellHost host;
    // What plugin:deep-link|get_current is expected to return later.
    host.launch_urls = {"lirvex://auth/callback?code=1&state=2"};
    // Records the code instead of ending the process, so a test can go on after an exit command.
    host.exit = [this](int code) { exits.push_back(code); };
    // Created in the body because the host has to be filled in first. It is also the last member,
    // so it is destroyed before the objects it was built from.
    ipc = std::make_unique<app::IpcHandler>(fx.app, dispatcher, context, host);
  }

  // Sends one message and waits for its single answer.
  std::string send(const std::string& message, const std::string& page = "lirvex-app://localhost/index.html") {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> answers;
    // The callback writes to locals of this function, so no answer may still be on its way when
    // the function returns; the drain below takes care of that.
    ipc->handle(message, page, "main", [&](std::string a) {
      std::lock_guard lock(m);
      answers.push_back(std::move(a));
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !answers.empty(); });
    // The reply callback takes the same mutex. Holding it during the drain would block a late
    // second answer and with it the drain.
    lock.unlock();
    fx.app.runtime->drain();
    lock.lock();
    EXPECT_EQ(answers.size(), 1u) << message;
    return answers.empty() ? "<none>" : answers.front();
  }

  // Pastes args in as raw JSON, without quoting, so a test can send wrong types or odd values.
  // call("get_session") gives {"command":"get_session","args":{}}.
  static std::string call(const std::string& command, const std::string& args = "{}") {
    return R"({"command":")" + command + R"(","args":)" + args + "}";
  }

  testsupport::AppFixture fx;
  app::Dispatcher dispatcher{fx.app};
  config::AppContext context;
  std::vector<int> exits;
  std::unique_ptr<app::IpcHandler> ipc;
};

// Expected errors go through the application's own ipc_error, so these tests fix the wording of a
// message but not the JSON around it.
std::string err(const std::string& text) { return app::ipc_error(text); }

TEST_F(IpcTest, OwnCommandsFromThePageOrigin) {
  EXPECT_EQ(send(call("get_app_version")), R"({"ok":true,"value":"0.1.27"})");
  EXPECT_EQ(send(call("get_session")), R"({"ok":true,"value":{"email":null,"logged_in":false,"user_id":null}})");
  // An unknown application command from the right page is "not found", unlike a forbidden one,
  // which is reported as not allowed by ACL.
  EXPECT_EQ(send(call("Get_app_version")), err("command Get_app_version not found"));
  EXPECT_EQ(send(call("search_vault", R"({"query":"q","mode":"keyword","topK":"10"})")),
            err("invalid args `topK` for command `search_vault`: invalid type: string \"10\", expected an unsigned "
                "integer"));
  // A message without args is treated like one with an empty object.
  EXPECT_EQ(send(R"({"command":"get_app_version"})"), R"({"ok":true,"value":"0.1.27"})");
}

TEST_F(IpcTest, OtherSendersAreRefused) {
  // Near misses of the page address: a longer host name, a port, a user part, another host or no
  // address. Both commands tried are refused with the ACL text, so the sender counts before the
  // command does.
  for (const char* page : {"https://lirvex.app/", "lirvex-app://localhost.evil/index.html", "lirvex-app://evil/",
                           "lirvex-app://localhost:8080/", "lirvex-app://user@localhost/", "about:blank", ""}) {
    EXPECT_EQ(send(call("list_files"), page), err("Command list_files not allowed by ACL")) << page;
    EXPECT_EQ(send(call("plugin:app|version"), page), err("Command plugin:app|version not allowed by ACL")) << page;
  }
}

TEST_F(IpcTest, PageOriginIsExact) {
  struct Case {
    const char* uri;
    bool own;
  };
  // The host must end where "localhost" ends, at a slash or at the end of the address, so
  // "localhostx" and "localhost.evil" fail although they share the prefix. The scheme is compared
  // with its case, and the path plays no part.
  const Case cases[] = {{"lirvex-app://localhost/index.html", true},
                        {"lirvex-app://localhost/", true},
                        {"lirvex-app://localhost", true},
                        {"lirvex-app://localhost.evil/", false},
                        {"lirvex-app://localhostx/", false},
                        {"lirvex-app://localhost:1/", false},
                        {"LIRVEX-APP://localhost/", false},
                        {"https://localhost/", false},
                        {"lirvex://localhost/", false}};
  for (const auto& c : cases) EXPECT_EQ(app::is_page_origin(c.uri), c.own) << c.uri;
}

TEST_F(IpcTest, MalformedMessagesAnswerOnce) {
  // 300 opening brackets that are never closed, to show that deep nesting ends in the ordinary
  // error answer.
  std::string deep(300, '[');
  // The second to fourth messages are valid JSON but hold no command name as text: an array, an
  // object without the key and a number in its place.
  for (const std::string& message : {std::string("not json"), std::string("[]"), std::string(R"({"args":{}})"),
                                     std::string(R"({"command":5})"), R"({"command":"x","args":)" + deep + "}"}) {
    EXPECT_EQ(send(message), err("malformed command message")) << message;
  }
}

TEST_F(IpcTest, ShellModuleCommands) {
  EXPECT_EQ(send(call("plugin:window|title")), R"({"ok":true,"value":"Lirvex"})");
  EXPECT_EQ(send(call("plugin:window|set_title", R"({"value":"x"})")),
            err("Command plugin:window|set_title not allowed by ACL"));
  EXPECT_EQ(send(call("plugin:shell|execute")), err("Command plugin:shell|execute not allowed by ACL"));
  EXPECT_EQ(send(call("plugin:opener|open_path", R"({"path":"/etc"})")),
            err("Command plugin:opener|open_path not allowed by ACL"));
  EXPECT_EQ(send(call("plugin:deep-link|get_current")),
            R"({"ok":true,"value":["lirvex://auth/callback?code=1&state=2"]})");
  EXPECT_EQ(send(call("plugin:deep-link|register")), err("Command plugin:deep-link|register not allowed by ACL"));
  // The error comes from the updater and not from the ACL, so the command is allowed and just
  // lacks an endpoint here.
  EXPECT_EQ(send(call("plugin:updater|check")), err("No update endpoint is configured"));
  EXPECT_TRUE(fx.opener->calls().empty());
}

TEST_F(IpcTest, SignedUpdateRoadAsTheDialogTakesIt) {
  testsupport::TempDir tmp;
  // Declared after tmp, so the variable is restored before the folder is removed.
  testsupport::ScopedEnv tmp_env("TMPDIR", tmp.path().c_str());
  testsupport::UpdateService service;
  const std::string deb = service.serve_deb("/dl/lirvex_0.2.0_amd64_real.deb", "0.2.0");
  ASSERT_FALSE(deb.empty()) << "dpkg-deb could not build the test package";
  // The address the endpoint template further down expands to, with linux, x86_64 and 0.1.27 put
  // in for its three placeholders.
  service.fake.server().Get("/updates/linux/x86_64/0.1.27", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.2.0","notes":"n","url":")" + service.url("/dl/lirvex_0.2.0_amd64_real.deb") +
                        R"(","signature":")" + testsupport::MinisignKeys::base64(service.keys.sign(deb)) + R"("})",
                    "application/json");
  });
  auto packages = std::make_shared<testsupport::PackageInstallerStub>();
  fx.app.packages = packages;
  // The handler already exists at this point, so it has to look up the updater and the package
  // installer in fx.app when a command arrives.
  fx.app.updater = std::make_shared<commands::Updater>(
      std::vector<std::string>{service.base() + "/updates/{{target}}/{{arch}}/{{current_version}}"},
      service.keys.public_key_config(), "0.1.27");

  auto checked = util::Json::parse(send(call("plugin:updater|check")));
  ASSERT_TRUE(checked.at("ok").get<bool>()) << checked;
  EXPECT_EQ(checked.at("value").at("version"), "0.2.0");
  // The id differs from run to run, so it is read from the answer and spliced into the later
  // messages as a number.
  const std::string rid = std::to_string(checked.at("value").at("rid").get<uint32_t>());

  // Leaving rid out is accepted, but a rid of the wrong type is refused and not treated as absent.
  EXPECT_EQ(send(call("plugin:updater|download_and_install", R"({"rid":"1"})")),
            err("invalid args `rid` for command `plugin:updater|download_and_install`: invalid type: string \"1\", "
                "expected an unsigned integer"));
  // The page names no update: the one the last check offered. Installed in place, it answers null.
  EXPECT_EQ(send(call("plugin:updater|download_and_install", "{}")), R"({"ok":true,"value":null})");
  ASSERT_EQ(packages->handed().size(), 1u);
  // The installer must receive byte for byte what the service served and signed.
  EXPECT_EQ(packages->handed()[0].bytes, deb);
  EXPECT_TRUE(fx.opener->calls().empty());
  auto events = fx.events->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, commands::kUpdaterProgressEvent);
  EXPECT_EQ(events.back().second, R"({"rid":)" + rid + R"(,"event":"Installing","data":{"message":"Installing","percent":100,"phase":"installing"}})");
  // Closing drops the offered update. Afterwards an install by its id finds nothing downloaded,
  // and a download without an id finds no offer.
  EXPECT_EQ(send(call("plugin:resources|close", R"({"rid":)" + rid + "}")), R"({"ok":true,"value":null})");
  EXPECT_EQ(send(call("plugin:updater|install", R"({"rid":)" + rid + "}")), err("The update has not been downloaded"));
  EXPECT_EQ(send(call("plugin:updater|download_and_install", "{}")),
            err("No update has been offered; check for updates first"));
}

TEST_F(IpcTest, OpenerAndShellOpenOnlyAllowedAddresses) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;  // nullptr: opened
  };
  const Case cases[] = {
      {"plugin:opener|open_url", R"({"url":"https://lirvex.app/settings"})", nullptr},
      {"plugin:opener|open_url", R"({"url":"mailto:help@lirvex.app"})", nullptr},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", R"({})",
       "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url"},
      {"plugin:shell|open", R"({"path":7})",
       "invalid args `path` for command `plugin:shell|open`: invalid type: integer `7`, expected a string"},
      {"plugin:shell|open", R"({"path":"https://lirvex.app"})", nullptr},
      {"plugin:shell|open", R"({"path":"/usr/bin/xterm"})", "Only http and https addresses can be opened"},
      {"plugin:shell|open", R"({"path":"file:///etc/passwd"})", "Only http and https addresses can be opened"},
      {"plugin:shell|open", R"({"path":"mailto:a@b"})", "Only http and https addresses can be opened"},
  };
  // Running count of addresses that should have been opened. The two allowed opener rows bring it
  // to 2, the refused rows leave it there, and the https row for the shell makes it 3, where it
  // stays. Comparing after each row catches a refused address that was opened all the same.
  size_t opened = 0;
  for (const auto& c : cases) {
    std::string got = send(call(c.command, c.args));
    if (c.answer) {
      EXPECT_EQ(got, err(c.answer)) << c.command << " " << c.args;
    } else {
      EXPECT_EQ(got, R"({"ok":true,"value":null})") << c.command << " " << c.args;
      ++opened;
    }
    EXPECT_EQ(fx.opener->calls().size(), opened) << c.command << " " << c.args;
  }
  EXPECT_EQ(fx.opener->calls().front(), "url:https://lirvex.app/settings");
}

TEST_F(IpcTest, ProcessExitAnswersThenEnds) {
  EXPECT_EQ(send(call("plugin:process|exit", R"({"code":3})")), R"({"ok":true,"value":null})");
  // Without a code the exit uses 0, which is the second entry in the list below.
  EXPECT_EQ(send(call("plugin:process|exit")), R"({"ok":true,"value":null})");
  EXPECT_EQ(exits, (std::vector<int>{3, 0}));
}

TEST_F(IpcTest, ShellArgumentsDecodeAsTheCommandTableDoes) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"plugin:process|exit", R"({"code":"3"})",
       "invalid args `code` for command `plugin:process|exit`: invalid type: string \"3\", expected an integer"},
      {"plugin:process|exit", R"({"code":4294967296})",
       "invalid args `code` for command `plugin:process|exit`: invalid value: integer `4294967296`, expected a 32-bit "
       "integer"},
      {"plugin:resources|close", R"({})",
       "invalid args `rid` for command `plugin:resources|close`: command plugin:resources|close missing required key rid"},
      {"plugin:resources|close", R"({"rid":4294967296})",
       "invalid args `rid` for command `plugin:resources|close`: invalid value: integer `4294967296`, expected a 32-bit "
       "unsigned integer"},
      {"plugin:resources|close", R"({"rid":-1})",
       "invalid args `rid` for command `plugin:resources|close`: invalid value: integer `-1`, expected an unsigned "
       "integer"},
      {"plugin:opener|reveal_item_in_dir", R"({"path":["/tmp"]})",
       "invalid args `path` for command `plugin:opener|reveal_item_in_dir`: invalid type: a sequence, expected a "
       "string"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(call(c.command, c.args)), err(c.answer)) << c.command << " " << c.args;
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(fx.opener->calls().empty());
  // A negative code within the 32-bit range is valid for exit, unlike for rid.
  EXPECT_EQ(send(call("plugin:process|exit", R"({"code":-2})")), R"({"ok":true,"value":null})");
  EXPECT_EQ(exits, std::vector<int>{-2});
}

}  // namespace
