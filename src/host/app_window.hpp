#pragma once
// The one window: a GTK window holding a WebKit web view that shows the embedded page
// over kelvane://app/, with the page's bridge, its script-message handler, the event
// push, the clipboard write and the refusals of navigation and new windows.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/dispatch.hpp"
#include "app/kept_answers.hpp"

namespace kelvane::host {

inline constexpr std::string_view kAppOrigin = "kelvane://app/";

class AppWindow {
 public:
  // Builds the window; web storage lives under `data_dir`, or only in memory without one. Call on
  // the main thread.
  static std::expected<std::unique_ptr<AppWindow>, std::string> create(
      const std::optional<std::filesystem::path>& data_dir, app::Dispatcher& dispatcher);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  void load(std::string_view path = "/");
  // Pushes an event to the page, the payload handed over as an argument. Main thread only.
  void emit(std::string_view name, const std::string& payload_json);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  AppWindow(app::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  // A call made with reuseUnchanged, framed as app/kept_answers.hpp says.
  static gboolean on_kept_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  bool showing_app() const;
  // Answers a message from the page with the envelope of its command, put through `wrap` (the
  // kept-answer frame, or nothing); a page other than Kelvane's is refused.
  void answer(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& message_json,
              std::function<std::string(std::string)> wrap);

  app::Dispatcher& dispatcher_;
  std::shared_ptr<app::KeptAnswers> kept_ = std::make_shared<app::KeptAnswers>();
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The clipboard write the page's writeText reaches. Main thread only.
std::expected<void, std::string> write_clipboard(const std::string& text);

// Applies the window's size rules: 1440x940 clamped to the monitor's work area, never
// below 1000x680.
void size_window(GtkWindow* window);

}  // namespace kelvane::host
