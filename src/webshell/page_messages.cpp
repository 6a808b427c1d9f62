// The page's messages: commands in with their replies, events out.
#include "webshell/app_private.h"

#include "util/json.h"

namespace brumeau::webshell {

namespace {

// Where the program's own pages live; page commands are taken from these only.
bool is_own_page(const char* uri) {
  return uri != nullptr && starts_with(uri, std::string(ASSET_ORIGIN) + "/");
}

// A page's pending reply. Its references are taken and dropped on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  void answer(const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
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
  util::GPtr<char> raw(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                  : jsc_value_to_json(value, 0));
  std::string text = raw ? raw.get() : "";
  auto* pending = new PendingReply{
      webkit_script_message_reply_ref(reply),
      GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))};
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
  queue_event(event, payload);
  return {};
}

std::expected<void, std::string> App::emit_newest(std::string_view event,
                                                  std::function<Json()> make_payload) {
  queue_newest(event, std::move(make_payload));
  return {};
}

namespace {

// The page's entry point, called with the event's name and payload as arguments rather than with
// script text: the function's text is always the same, so the page compiles nothing it is sent.
// A text payload goes as a string as it is, the others as JSON text.
// Nothing is returned: the call ends when the page's handlers have run, whatever they give back.
constexpr std::string_view TEXT_EVENT =
    "if (window.__brumeauEvent) window.__brumeauEvent(JSON.parse(name), text);";
constexpr std::string_view JSON_EVENT =
    "if (window.__brumeauEvent) window.__brumeauEvent(JSON.parse(name), JSON.parse(json));";

// The call for one event. A string can stand for itself only when it is valid UTF-8 without NUL,
// which a GVariant string cannot hold; the JSON text replaces and escapes what it must.
void build_call(std::string_view event, Json payload, PageCall& call) {
  call.body = JSON_EVENT;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "name",
                        g_variant_new_string(compact_json(Json(std::string(event))).c_str()));
  std::string* text = payload.is_string() ? &payload.get_ref<std::string&>() : nullptr;
  if (text && g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
    // Checked just now: the variant takes the text over as it stands instead of validating and
    // copying it once more.
    auto* owned = new std::string(std::move(*text));
    g_variant_builder_add(
        &builder, "{sv}", "text",
        g_variant_new_from_data(
            G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
            [](gpointer data) { delete static_cast<std::string*>(data); }, owned));
    call.body = TEXT_EVENT;
  } else {
    g_variant_builder_add(&builder, "{sv}", "json",
                          g_variant_new_string(compact_json(payload).c_str()));
  }
  call.arguments = {g_variant_ref_sink(g_variant_builder_end(&builder)),
                    util::GLibRelease<GVariant>{}};
  call.make_payload = nullptr;
}

}  // namespace

void App::queue_event(std::string_view event, const Json& payload) {
  auto call = std::make_shared<PageCall>();
  build_call(event, payload, *call);
  queue_built(PageEvent{std::string(event), std::move(call), false});
}

void App::queue_newest(std::string_view event, std::function<Json()> make_payload) {
  // Built when it is handed to a page, on the main thread: until then a newer one may replace it.
  auto call = std::make_shared<PageCall>();
  call->make_payload = std::move(make_payload);
  queue_built(PageEvent{std::string(event), std::move(call), true});
}

void App::queue_built(PageEvent queued) {
  std::lock_guard lock(events_mutex_);
  for (auto& lane : event_lanes_) {
    // No page listens there until it is loaded again, and one that never is must not gather them.
    if (lane->page_gone) continue;
    // Dropped from where it waits and queued last: it may neither pass an event sent after the
    // one it replaces nor be passed by one sent before it.
    if (queued.newest_only) {
      std::erase_if(lane->waiting,
                    [&](const PageEvent& e) { return e.newest_only && e.name == queued.name; });
    }
    lane->waiting.push_back(queued);
  }
  if (delivery_posted_) return;
  delivery_posted_ = true;
  std::weak_ptr<App*> alive = alive_;
  post_to_main([this, alive] {
    if (alive.expired()) return;
    deliver_events();
  });
}

// Carried by a page's call of an event of which only the newest counts, to its end.
struct App::EventHanded {
  std::weak_ptr<App*> alive;
  std::weak_ptr<EventLane> lane;
  std::uint64_t page_generation;
};

void App::deliver_events() {
  struct Handing {
    WebKitWebView* view;
    PageEvent event;
    std::weak_ptr<EventLane> lane;
    std::uint64_t page_generation;
  };
  std::vector<Handing> handings;
  {
    std::lock_guard lock(events_mutex_);
    delivery_posted_ = false;
    for (auto& lane : event_lanes_) {
      while (!lane->page_busy && !lane->waiting.empty()) {
        PageEvent event = std::move(lane->waiting.front());
        lane->waiting.pop_front();
        lane->page_busy = event.newest_only;
        handings.push_back({lane->view, std::move(event), lane, lane->page_generation});
      }
    }
  }
  for (auto& handing : handings) {
    const PageEvent& event = handing.event;
    // Lanes share the call: the first of them to hand it builds it.
    PageCall& call = *event.call;
    if (!call.arguments) build_call(event.name, call.make_payload(), call);
    // The end of the call says the page has taken the event: only then does the next one of its
    // lane go.
    GAsyncReadyCallback taken = nullptr;
    EventHanded* note = nullptr;
    if (event.newest_only) {
      taken = &App::event_taken;
      note = new EventHanded{alive_, handing.lane, handing.page_generation};
    }
    webkit_web_view_call_async_javascript_function(
        handing.view, call.body.data(), static_cast<gssize>(call.body.size()), call.arguments.get(),
        nullptr, nullptr, nullptr, taken, note);
  }
}

void App::event_taken(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventHanded> note(static_cast<EventHanded*>(data));
  // A call that failed (the page threw, went away or its process ended) has ended too.
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(view), result, &raw_error));
  ErrorPtr error(raw_error);
  auto alive = note->alive.lock();
  auto lane = note->lane.lock();
  if (!alive || !lane) return;
  App& app = **alive;
  {
    std::lock_guard lock(app.events_mutex_);
    // The death of that page's process freed the lane already, and what it holds now may wait
    // for the page loaded since.
    if (lane->page_generation != note->page_generation) return;
    lane->page_busy = false;
  }
  app.deliver_events();
}

void App::open_event_lane(const std::string& label, WebKitWebView* view) {
  auto lane = std::make_shared<EventLane>();
  lane->label = label;
  lane->view = view;
  std::lock_guard lock(events_mutex_);
  event_lanes_.push_back(std::move(lane));
}

void App::close_event_lane(WebKitWebView* view) {
  std::lock_guard lock(events_mutex_);
  std::erase_if(event_lanes_, [view](const auto& lane) { return lane->view == view; });
}

void App::event_page_gone(WebKitWebView* view) {
  std::lock_guard lock(events_mutex_);
  for (auto& lane : event_lanes_) {
    if (lane->view != view) continue;
    // Whatever was handed and not yet taken will never be: the lane waits for it no more.
    lane->waiting.clear();
    lane->page_busy = false;
    lane->page_gone = true;
    ++lane->page_generation;
  }
}

void App::event_page_back(WebKitWebView* view) {
  std::lock_guard lock(events_mutex_);
  for (auto& lane : event_lanes_)
    if (lane->view == view) lane->page_gone = false;
}

size_t App::waiting_events(std::string_view label, std::string_view event) const {
  std::lock_guard lock(events_mutex_);
  size_t count = 0;
  for (const auto& lane : event_lanes_) {
    if (lane->label != label) continue;
    for (const auto& waiting : lane->waiting) count += waiting.name == event;
  }
  return count;
}

}  // namespace brumeau::webshell
