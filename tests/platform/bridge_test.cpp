// The page side of the bridge, run in JavaScriptCore with a fake native channel.
#include "config/embedded.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

// JavaScriptCore keeps allocations for the life of the process; also when run outside scripts/test.sh.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk\n"; }

namespace {

// One machine for every test: tearing a JavaScriptCore machine down trips the undefined-behaviour checker on
// the library's own shared pointers, so it is kept until the process ends.
JSCVirtualMachine* machine() {
  static JSCVirtualMachine* vm = jsc_virtual_machine_new();
  return vm;
}

class Bridge : public ::testing::Test {
 protected:
  Bridge() : context(jsc_context_new_with_virtual_machine(machine())) {}
  ~Bridge() override { g_object_unref(context); }

  // The fake channel records each message and answers with the reply text the test queued.
  void install_channel() {
    run(R"JS(
      var sent = [];
      var replies = [];
      var window = globalThis;
      window.webkit = { messageHandlers: { lirvex: { postMessage: function (m) {
        sent.push(m);
        var r = replies.shift();
        return r instanceof Error ? Promise.reject(r) : Promise.resolve(r);
      } } } };
      var console = { error: function () {} };
    )JS");
  }
  void load_bridge() {
    std::string source(config::embedded::bridge_js());
    run(source);
  }
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context, code.c_str(), -1);
    JSCException* exception = jsc_context_get_exception(context);
    std::string out;
    if (exception) {
      out = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context);
    } else if (value && !jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_string(value);
      out = text;
      g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
  }

  JSCContext* context;
};

TEST_F(Bridge, AbsentWithoutTheNativeChannel) {
  run("var window = globalThis;");
  load_bridge();
  EXPECT_EQ(run("typeof window.__LIRVEX_IPC__"), "undefined");
}

TEST_F(Bridge, InvokeSendsOneMessageAndSettlesWithTheAnswer) {
  install_channel();
  load_bridge();
  run(R"JS(
    replies.push('{"ok":true,"value":{"a":[1,2]}}', '{"error":"Sign in first","ok":false}', new Error('gone'));
    var results = [];
    window.__LIRVEX_IPC__.invoke('list_files', { fileId: 'x' }).then(function (v) { results.push(JSON.stringify(v)); });
    window.__LIRVEX_IPC__.invoke('pick_vault_folder').catch(function (e) { results.push(typeof e + ':' + e); });
    window.__LIRVEX_IPC__.invoke('logout', {}).catch(function (e) { results.push(typeof e + ':' + e); });
  )JS");
  EXPECT_EQ(run("JSON.stringify(sent)"),
            R"(["{\"command\":\"list_files\",\"args\":{\"fileId\":\"x\"}}","{\"command\":\"pick_vault_folder\",\"args\":{}}","{\"command\":\"logout\",\"args\":{}}"])");
  EXPECT_EQ(run("results.join('|')"), R"({"a":[1,2]}|string:Sign in first|string:gone)");
}

// The window answers through the reply's message text, never a script value: WebKit's rejection then carries
// the answer, which settles the call as the answer says.
TEST_F(Bridge, AnswersArrivingAsTheReplysMessageTextSettleAsTheySay) {
  install_channel();
  load_bridge();
  run(R"JS(
    replies.push(new Error('{"ok":true,"value":[3]}'), new Error('{"error":"Install failed","ok":false}'),
                 new Error('{"ok":true,"value":null}'), new Error('{"error":"not an answer"}'),
                 new Error('Script message handler is gone'));
    var results = [];
    var record = function (p) {
      return p.then(function (v) { results.push('ok:' + JSON.stringify(v)); },
                    function (e) { results.push('err:' + typeof e + ':' + e); });
    };
    ['a', 'b', 'c', 'd', 'e'].forEach(function (c) { record(window.__LIRVEX_IPC__.invoke(c, {})); });
  )JS");
  EXPECT_EQ(run("results.join('|')"),
            R"(ok:[3]|err:string:Install failed|ok:null|err:string:{"error":"not an answer"}|)"
            R"(err:string:Script message handler is gone)");
}

TEST_F(Bridge, UnserialisableArgumentsRejectWithoutSending) {
  install_channel();
  load_bridge();
  run(R"JS(
    var cyclic = {}; cyclic.self = cyclic;
    var outcome = '';
    window.__LIRVEX_IPC__.invoke('x', cyclic).catch(function (e) { outcome = typeof e; });
  )JS");
  EXPECT_EQ(run("outcome + ':' + sent.length"), "string:0");
}

TEST_F(Bridge, EventsReachEachSubscriberUntilItUnsubscribes) {
  install_channel();
  load_bridge();
  run(R"JS(
    var got = [];
    var stopA = window.__LIRVEX_IPC__.listen('cloud-sync-progress', function (p) { got.push('a' + p.percent); });
    window.__LIRVEX_IPC__.listen('cloud-sync-progress', function () { throw new Error('broken handler'); });
    window.__LIRVEX_IPC__.listen('cloud-sync-progress', function (p) { got.push('c' + p.percent); });
    window.__LIRVEX_IPC__.listen('other', function () { got.push('other'); });
    window.__LIRVEX_IPC__.__deliver('cloud-sync-progress', '{"percent":10}');
    stopA();
    stopA();
    window.__LIRVEX_IPC__.__deliver('cloud-sync-progress', '{"percent":20}');
    window.__LIRVEX_IPC__.__deliver('nobody-listens', 'not even json');
  )JS");
  EXPECT_EQ(run("got.join(',')"), "a10,c10,c20");
}

TEST_F(Bridge, ThePageCannotReplaceTheBridge) {
  install_channel();
  load_bridge();
  run("'use strict'; try { window.__LIRVEX_IPC__ = null; } catch (e) {} try { window.__LIRVEX_IPC__.invoke = null; } catch (e) {}");
  EXPECT_EQ(run("typeof window.__LIRVEX_IPC__.invoke"), "function");
  load_bridge();  // a second injection keeps the first object
  EXPECT_EQ(run("Object.keys(window.__LIRVEX_IPC__).length"), "0");
}

}  // namespace
