/*
 * Builds the script that defines the page's bridge: one shared core, called with a transport
 * object for the window or for HTTP. invoke sends a call as JSON text, parses the envelope that
 * returns and resolves with its value or throws its error text. The first listen starts the
 * transport, once, and deliver then passes each event to the handlers of its name; a handler that
 * throws does not stop the others. Calls with reuseUnchanged also go through two caches, `held` by
 * message text (at most 32) and `kept` by command. The clipboard command's name is spelled out in
 * the core and must equal kClipboardWriteCommand.
 */
#include "app/bridge_shim.hpp"

#include <nlohmann/json.hpp>

namespace kelvane::app {
namespace {

// `transport` is an expression evaluating to {send(text) -> Promise<envelope text>,
// sendKept(framed text) -> Promise<framed answer>, start(deliver)}; sendKept carries the calls
// made with reuseUnchanged, framed as app/kept_answers.hpp says.
constexpr std::string_view kCore = R"JS((function (transport) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KELVANE__')) return;
  var listeners = new Map();
  var started = false;

  function deliver(name, payloadText) {
    var handlers = listeners.get(name);
    if (!handlers || handlers.size === 0) return;
    var payload;
    try { payload = JSON.parse(payloadText); } catch (error) { return; }
    Array.from(handlers).forEach(function (handler) {
      try { handler({ event: name, payload: payload }); }
      catch (error) { setTimeout(function () { throw error; }, 0); }
    });
  }

  // With `reuse`, the last successful answer of each command, as text and as parsed envelope.
  var kept = new Map();

  function read(cmd, text, reuse) {
    var last = reuse ? kept.get(cmd) : undefined;
    if (last !== undefined && last.text === text) return last.envelope;
    var envelope = JSON.parse(text);
    if (reuse && envelope && envelope.ok === true) kept.set(cmd, { text: text, envelope: envelope });
    return envelope;
  }

  // With `reuse`, the answers this page holds by message text, {generation, text}: when the
  // backend's answer is the same text again, the transport carries "=" instead.
  var held = new Map();

  function sendKept(text) {
    var have = held.get(text);
    return transport.sendKept((have ? have.generation : 0) + '\n' + text).then(function (answer) {
      if (answer === '=' && have) return have.text;
      var end = answer.indexOf('\n');
      if (end < 0) return answer;
      var entry = { generation: Number(answer.slice(0, end)), text: answer.slice(end + 1) };
      held.delete(text);
      held.set(text, entry);
      if (held.size > 32) held.delete(held.keys().next().value);
      return entry.text;
    });
  }

  function invoke(cmd, args, options) {
    var message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
    var reuse = options !== undefined && options !== null && options.reuseUnchanged === true;
    return Promise.resolve().then(function () {
      var text = JSON.stringify(message);
      return reuse ? sendKept(text) : transport.send(text);
    }).then(function (text) {
      return read(message.cmd, text, reuse);
    }).then(function (envelope) {
      if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
      if (envelope && typeof envelope.error === 'string') throw envelope.error;
      throw 'Kelvane sent a malformed answer.';
    }, function (error) {
      throw typeof error === 'string' ? error : String(error && error.message || error);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    var entry = function (value) { handler(value); };
    listeners.get(name).add(entry);
    if (!started) { started = true; transport.start(deliver); }
    return function unlisten() {
      var handlers = listeners.get(name);
      if (handlers) handlers.delete(entry);
    };
  }

  function writeText(text) {
    return invoke(')JS" "plugin:clipboard|write_text" R"JS(', { text: String(text) });
  }

  var bridge = Object.freeze({ platform: 'linux', invoke: invoke, listen: listen, writeText: writeText });
  Object.defineProperty(window, '__KELVANE__', { value: bridge, writable: false, configurable: false, enumerable: true });
})()JS";

// Messages and answers cross as JSON text: the window's process then holds one string per call
// instead of building (and later collecting) a script object for every field of a scan.
constexpr std::string_view kWindowTransport = R"JS(({
  handler: window.webkit.messageHandlers.kelvane,
  keptHandler: window.webkit.messageHandlers.kelvaneKept,
  send: function (text) {
    return this.handler.postMessage(text);
  },
  sendKept: function (framed) {
    return this.keptHandler.postMessage(framed);
  },
  start: function (deliver) {
    Object.defineProperty(window, '__kelvaneEmit', { value: deliver, writable: false, configurable: false, enumerable: false });
  }
}))JS";

// TOKEN is a placeholder that http_bridge_script fills in. fetch is bound to window because it is
// called as a member of this object, which browsers reject for an unbound fetch. EventSource
// cannot send a custom header, so the event stream is read through fetch and split at blank lines:
// after "event: a\ndata: 1\n\nevent: b" the handlers of a get 1, and "event: b" stays in the
// buffer for the next chunk. The streaming decoder keeps a character cut between two chunks whole.
// When the stream ends or fails, connect runs again after a second with an empty buffer, so a
// half-received event is lost.
constexpr std::string_view kHttpTransport = R"JS(({
  token: TOKEN,
  fetch: window.fetch.bind(window),
  post: function (path, body) {
    return this.fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kelvane-Token': this.token },
      body: body
    }).then(function (response) { return response.text(); });
  },
  send: function (text) { return this.post('/ipc', text); },
  sendKept: function (framed) { return this.post('/ipc-kept', framed); },
  start: function (deliver) {
    var self = this;
    function connect() {
      self.fetch('/events', { headers: { 'X-Kelvane-Token': self.token } }).then(function (response) {
        var reader = response.body.getReader();
        var decoder = new TextDecoder();
        var buffer = '';
        function pump() {
          return reader.read().then(function (chunk) {
            if (chunk.done) throw new Error('event stream closed');
            buffer += decoder.decode(chunk.value, { stream: true });
            var end;
            while ((end = buffer.indexOf('\n\n')) >= 0) {
              var block = buffer.slice(0, end);
              buffer = buffer.slice(end + 2);
              var name = null, data = '';
              block.split('\n').forEach(function (line) {
                if (line.indexOf('event: ') === 0) name = line.slice(7);
                else if (line.indexOf('data: ') === 0) data += line.slice(6);
              });
              if (name !== null) deliver(name, data);
            }
            return pump();
          });
        }
        return pump();
      }).catch(function () { setTimeout(connect, 1000); });
    }
    connect();
  }
}))JS";

// `transport` must be a single JavaScript expression, since it becomes the argument of the core's
// call. With an object literal in parentheses the joined text ends in "})(({...}));".
std::string assemble(std::string_view transport) {
  std::string script(kCore);  // ends with the opening parenthesis of the call
  script += transport;
  script += ");\n";
  return script;
}

}  // namespace

// Takes no token: messages go through the script-message handlers, and the first listen defines
// `__kelvaneEmit`. That property cannot be redefined, so the core's `started` flag must keep start
// from running twice.
std::string window_bridge_script() { return assemble(kWindowTransport); }

// Fills a copy of the transport text, so every call starts from the untouched placeholder and may
// be given a different token.
std::string http_bridge_script(std::string_view token) {
  std::string transport(kHttpTransport);
  // dump adds the quotes and escapes, so the token stays one string literal whatever characters it
  // has: a"b becomes "a\"b". It throws when the token is not valid UTF-8.
  const std::string quoted = nlohmann::json(std::string(token)).dump();
  // Replaces the first match only, and the search is case-sensitive: `token` and `X-Kelvane-Token`
  // are passed over. No other capital TOKEN may come before the placeholder, or that one would be
  // replaced instead.
  transport.replace(transport.find("TOKEN"), 5, quoted);
  return assemble(transport);
}

}  // namespace kelvane::app
