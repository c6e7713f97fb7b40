// Injected before any page script into the application's own pages (top frame only): the page's road to
// the native side. invoke(command, args) resolves with the JSON answer or rejects with the error text;
// listen(event, handler) hands each event's payload to handler and returns the function that unsubscribes.
(function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lirvex;
  if (!channel || window.__LIRVEX_IPC__) return;
  var listeners = new Map();

  function text(e) {
    return typeof e === 'string' ? e : String((e && e.message) || e);
  }

  // The handler's answer {"ok", "value"|"error"} as text, or null for anything else.
  function answerIn(text) {
    if (typeof text !== 'string') return null;
    try {
      var answer = JSON.parse(text);
      return answer && typeof answer === 'object' && typeof answer.ok === 'boolean' ? answer : null;
    } catch (e) {
      return null;
    }
  }

  function settle(answer) {
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  function invoke(command, args) {
    var message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    // The native side answers through the reply's message text (it carries no script value, see the window).
    return channel.postMessage(message).then(function (reply) {
      return settle(JSON.parse(reply));
    }, function (e) {
      var answer = answerIn(e && e.message);
      if (!answer) throw text(e);
      return settle(answer);
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }

  // Called by the native side with the event name and its payload as JSON text.
  function deliver(name, payloadText) {
    var set = listeners.get(name);
    if (!set || set.size === 0) return;
    var payload = JSON.parse(payloadText);
    Array.from(set).forEach(function (handler) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  var bridge = Object.create(null);
  Object.defineProperty(bridge, 'invoke', { value: invoke });
  Object.defineProperty(bridge, 'listen', { value: listen });
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__LIRVEX_IPC__', { value: Object.freeze(bridge) });
})();
