/*
 * Builds the GTK window and its web view and carries traffic between the page and the dispatcher.
 * A page message arrives at one of two static handlers, which pass its text to answer; that checks
 * the page's address, dispatches the command and sends the envelope back through reply_with when
 * it is ready. Events go the other way through emit, as a script call. The same address test,
 * is_app_uri, decides which assets are served, which messages are accepted, which navigations
 * proceed and whether events are sent. GTK and WebKit call the handlers with a raw AppWindow
 * pointer, so the object must stay in place while its view lives.
 */
#include "host/app_window.hpp"

#include <libsoup/soup.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "app/bridge_shim.hpp"
#include "host/render_policy_apply.hpp"
#include "host/tooltips.hpp"

namespace kelvane::host {
namespace {

constexpr int kDefaultWidth = 1440, kDefaultHeight = 940;
constexpr int kMinimumWidth = 1000, kMinimumHeight = 680;
// The same colour as #111315 in the window's style sheet in create; change both together, or the
// window and the still empty web view will differ.
constexpr GdkRGBA kBackground{0x11 / 255.0, 0x13 / 255.0, 0x15 / 255.0, 1.0};

// The icon is drawn at 512 x 512, which X11 cannot take: GTK drops an icon that does not fit one
// request. Window managers get the sizes a desktop shows, scaled from it.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

void set_default_icon() {
  const app::WindowIcon icon = app::window_icon();
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  // Four bytes a pixel with no padding, so a row is width * 4 bytes: 2048 for a width of 512. The
  // pixbuf keeps its own reference to the bytes, which is why ours can be dropped straight after.
  GdkPixbuf* drawn =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  GList* sizes = nullptr;
  for (int size : kIconSizes) sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(drawn, size, size, GDK_INTERP_HYPER));
  gtk_window_set_default_icon_list(sizes);  // keeps its own references
  g_list_free_full(sizes, g_object_unref);
  g_object_unref(drawn);
}

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kAppOrigin); }

// Serves kelvane://app/<path> from the embedded table; nothing maps to the file system.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is resolved as the root, the same as "/".
  const auto asset = app::resolve_asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const app::Asset& file = **asset;
  // The stream borrows the asset's bytes and has no destroy function for them, so they must stay
  // valid until WebKit has finished reading, which can be after this function returns.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.bytes.size()));
  const std::string type(file.content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy goes out with HTML only, since it is the document's policy that governs what the
  // page may load and run.
  if (file.path.ends_with(".html")) {
    const std::string policy(app::kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The page's transport parses the envelope text itself. The text is handed over with its length:
// a string made from a NUL-terminated one is first widened to 16 bits and then copied again
// when it turns out to be ASCII, which for a scan reply of hundreds of kilobytes costs more
// than the rest of the answer. An envelope is always well-formed UTF-8, so both give one text.
void reply_with(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& envelope) {
  GBytes* bytes = g_bytes_new_static(envelope.data(), envelope.size());  // read during the call only
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void size_window(GtkWindow* window) {
  int width = kDefaultWidth, height = kDefaultHeight;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // A monitor may report an empty work area; a zero width or height is skipped so that the
    // default stands.
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  GdkGeometry hints{};
  hints.min_width = kMinimumWidth;
  hints.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The minimum is applied after the clamp and therefore wins: a work area of 1280x720 gives
  // 1280x720, but one of 800x600 gives 1000x680, larger than the screen area.
  gtk_window_set_default_size(window, std::max(width, kMinimumWidth), std::max(height, kMinimumHeight));
}

std::expected<void, std::string> write_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("The clipboard is not available."));
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Asks for the text to be kept by the clipboard manager, where there is one, so that it can
  // still be pasted after the application has quit.
  gtk_clipboard_store(clipboard);
  return {};
}

// The order of the steps matters: the scheme, the bridge script and the message handlers are in
// place before the view exists, and the view before the window that takes it in. Signals get
// self.get(), which stays the same address when the unique_ptr is handed to the caller.
std::expected<std::unique_ptr<AppWindow>, std::string> AppWindow::create(
    const std::optional<std::filesystem::path>& data_dir, app::Dispatcher& dispatcher) {
  std::unique_ptr<AppWindow> self(new AppWindow(dispatcher));

  // Local storage and the rest of the web view's data persist under the data directory.
  WebKitWebsiteDataManager* data = nullptr;
  if (data_dir) {
    const std::string web_data = (*data_dir / "webview").string();
    const std::string web_cache = (*data_dir / "webview" / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                           web_cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context) return std::unexpected(std::string("the web view's context could not be created"));
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "kelvane", serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, the page counts as a secure context and its content is not treated as insecure;
  // marked CORS-enabled, the scheme may be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "kelvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvane");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string shim = app::window_bridge_script();
  // The bridge script is limited twice, by this pattern and by the top-frame option, so a frame
  // inside the page or a page of another origin does not receive it.
  const char* allow[] = {"kelvane://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Each signal is connected before its handler name is registered, so no message can arrive with
  // nobody listening. The part after "::" must equal the registered name.
  g_signal_connect(content, "script-message-with-reply-received::kelvane", G_CALLBACK(on_message), self.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvane", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kelvaneKept", G_CALLBACK(on_kept_message),
                   self.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvaneKept", nullptr);

  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
  // The view holds its own references to both objects, so the ones from their creation are
  // released here.
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(self->view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  choose_acceleration(settings, gdk_display_get_default());
  hide_tooltips_on_input(GTK_WIDGET(self->view_));
  webkit_web_view_set_background_color(self->view_, &kBackground);
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), self.get());

  set_default_icon();
  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!self->window_) return std::unexpected(std::string("the window could not be created"));
  gtk_window_set_title(self->window_, "Kelvane");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #111315; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(self->window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  size_window(self->window_);
  // The container takes over the view's floating reference, so from here the view lives and dies
  // with the window.
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  gtk_widget_show_all(GTK_WIDGET(self->window_));
  return self;
}

AppWindow::~AppWindow() {
  // Destroying the window destroys the view inside it, so view_ needs no release of its own.
  // window_ is null when create gave up before making one.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void AppWindow::load(std::string_view path) {
  const std::string uri = fmt::format("kelvane://app{}", path.starts_with('/') ? path : "/");
  webkit_web_view_load_uri(view_, uri.c_str());
}

bool AppWindow::showing_app() const { return is_app_uri(webkit_web_view_get_uri(view_)); }

namespace {
constexpr const char* kNotThePage = "Commands are accepted only from the Kelvane page.";
}  // namespace

void AppWindow::answer(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& message_json,
                       std::function<std::string(std::string)> wrap) {
  JSCContext* context = jsc_value_get_context(message);
  // Checked before dispatching, so a refused message runs no command. The refusal passes through
  // `wrap` as well, because a caller of the kept-answer channel expects its frame around errors
  // too.
  if (!showing_app()) {
    const std::string refused = app::envelope_json(std::unexpected(std::string(kNotThePage)));
    reply_with(context, reply, wrap(refused));
    return;
  }
  // The answer may come after this call has returned, so the context and the reply are each held
  // by an extra reference until then. The callback releases both, which means the dispatcher must
  // call it exactly once: never would leak them, twice would release too much.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  dispatcher_.dispatch_message_enveloped(message_json, [context, reply, wrap = std::move(wrap)](std::string envelope) {
    reply_with(context, reply, wrap(std::move(envelope)));
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

namespace {

std::string message_text(JSCValue* message) {
  // A message that is not a string becomes empty text and goes on as such, so it still receives an
  // answer. g_free accepts the null left in that case.
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  std::string copied = text ? text : "";
  g_free(text);
  return copied;
}

}  // namespace

gboolean AppWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
  static_cast<AppWindow*>(data)->answer(message, reply, message_text(message),
                                        [](std::string envelope) { return envelope; });
  // TRUE tells WebKit that the reply is taken care of, even if it is sent later.
  return TRUE;
}

gboolean AppWindow::on_kept_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* self = static_cast<AppWindow*>(data);
  const std::string framed = message_text(message);
  const auto [held, request] = app::KeptAnswers::read_request(framed);
  // The callback can outlive `framed`, so the request gets a string of its own, which serves both
  // the dispatch and the later framing.
  std::string message_json(request);
  // The callback shares ownership of the kept answers instead of reaching them through `self`, so
  // framing a late answer does not depend on the window still existing.
  self->answer(message, reply, message_json,
               [kept = self->kept_, message_json, held](std::string envelope) {
                 return kept->frame(message_json, held, std::move(envelope));
               });
  return TRUE;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. A navigation stays
// possible only within the application's origin.
gboolean AppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (is_app_uri(webkit_uri_request_get_uri(request))) return FALSE;  // the default: go ahead
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // New windows are refused whatever their address, the application's own pages included.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void AppWindow::emit(std::string_view name, const std::string& payload_json) {
  // An event sent while another page, or none, is showing is dropped; it is not kept for later.
  if (!showing_app()) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  const std::string event(name);
  // The dictionary keys become the parameter names of the script below, so "name" and "payload"
  // must match the words used there. Both texts have to be valid UTF-8, as g_variant_new_string
  // requires.
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // The web view neither takes nor sinks the floating reference of the arguments, so a floating
  // value would outlive the call with its whole serialised payload: it is held here and released.
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&arguments));
  // The typeof test makes an event harmless while the page has not yet defined its receiver. No
  // callback is given, so the outcome of the call is not reported.
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__kelvaneEmit === 'function') window.__kelvaneEmit(name, payload);", -1, values,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(values);
}

}  // namespace kelvane::host
