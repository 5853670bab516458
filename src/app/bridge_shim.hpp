#pragma once
// The page's bridge to the backend, `window.__KELVANE__ = {platform, invoke, listen, writeText}`,
// frozen and defined before the page's own scripts run. One script for every transport:
// the desktop window posts to its script-message handler, the loopback test bridge uses
// HTTP. Only the transport differs, so the page's end-to-end tests exercise the same code.
//
//   invoke(cmd, args = {}, {reuseUnchanged} = {})
//                           -> Promise of the command's JSON result; rejects with the
//                              backend's error text itself (a string). With reuseUnchanged,
//                              an answer whose text is the same as the command's last
//                              successful one is not parsed again: the result is that
//                              answer's object, which the caller must then never change
//   listen(event, handler)  -> a function that removes the handler; the handler receives
//                              {event, payload}
//   writeText(text)         -> Promise of null; puts text on the system clipboard
//   platform                -> "linux"
#include <string>
#include <string_view>

namespace kelvane::app {

// Command name of the clipboard write, answered by the host itself.
inline constexpr std::string_view kClipboardWriteCommand = "plugin:clipboard|write_text";

// For the desktop window: messages go to the script-message handler `kelvane` (those made with
// reuseUnchanged to `kelvaneKept`, framed as app/kept_answers.hpp says), events arrive through
// the hidden `window.__kelvaneEmit(name, payloadJsonText)`.
std::string window_bridge_script();

// For the loopback bridge: POST /ipc (POST /ipc-kept for calls made with reuseUnchanged, framed
// the same way) and the event stream GET /events, each carrying the header X-Kelvane-Token with
// `token`.
std::string http_bridge_script(std::string_view token);

}  // namespace kelvane::app
