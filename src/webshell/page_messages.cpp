// The page's messages: commands in with their replies, events out.
#include "webshell/app_private.h"

namespace brumeau::webshell {

namespace {

// Where the program's own pages live; page commands are taken from these only.
bool is_own_page(const char* uri) {
  return uri != nullptr && starts_with(uri, std::string(ASSET_ORIGIN) + "/");
}

// A page's pending reply. Its references are taken and dropped on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};
}  // namespace

void App::receive_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Commands come from the program's own page only, never from something the view was led to.
  if (!is_own_page(webkit_web_view_get_uri(view))) {
    webkit_script_message_reply_return_value(
        reply, jsc_value_new_string(
                   jsc_value_get_context(value),
                   reply_text(false, Json("commands are not available to this page")).c_str()));
    return;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  } else {
    char* raw = jsc_value_to_json(value, 0);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // The call settles once, from any thread; the answer is carried to the main thread.
  std::weak_ptr<MainQueue> queue = main_queue_;
  dispatch_page_message(*this, text, command_handler_, [queue, pending](std::string reply_json) {
    auto target = queue.lock();
    if (!target) return;  // the shell is gone; the page with it
    target->post([pending, reply_json = std::move(reply_json)] {
      std::unique_ptr<PendingReply> owned(pending);
      owned->answer(reply_json);
    });
  });
}

std::expected<void, std::string> App::emit(std::string_view event, const Json& payload) {
  std::string script = event_script(event, payload);
  std::weak_ptr<App*> alive = alive_;
  post_to_main([this, alive, script = std::move(script)] {
    if (alive.expired()) return;
    for (auto& window : windows_) {
      webkit_web_view_evaluate_javascript(window->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  return {};
}

}  // namespace brumeau::webshell
