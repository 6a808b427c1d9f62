#include "assistant/listeners.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "assistant/consent.h"
#include "assistant/guide.h"
#include "assistant/question.h"
#include "util/diag.h"
#include "util/threads.h"

namespace brumeau {
namespace {

// The typed questions heard and not yet begun, for the one thread that answers them in turn.
class QuestionLine {
 public:
  struct Heard {
    std::string text;
    std::uint64_t number;
  };

  explicit QuestionLine(std::size_t capacity) : capacity_(capacity) {}

  // False when the line is full: the extension sent more questions than anyone could have typed.
  bool push(Heard heard) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= capacity_) return false;
      waiting_.push_back(std::move(heard));
    }
    wake_.notify_one();
    return true;
  }
  // The next question; nullopt once the line is closed.
  std::optional<Heard> pop() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
    if (closed_) return std::nullopt;
    Heard next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }
  // What has not begun is dropped with the link it came by.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting_.clear();
    }
    wake_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Heard> waiting_;
  bool closed_ = false;
};

// Questions typed while one is being answered wait at most this many deep.
constexpr std::size_t WAITING_QUESTIONS = 16;

}  // namespace

dbus::Result<void> listen_ask(webshell::Shell& shell, ShellProxy proxy) {
  return listen_ask_within(shell, std::move(proxy), SCREENSHOT_TIMEOUT);
}

dbus::Result<void> listen_ask_within(webshell::Shell& shell, ShellProxy proxy,
                                     std::chrono::milliseconds screenshot_timeout) {
  // Questions are answered on a thread of their own, one at a time and in order, so that this
  // one hears the next Ask at once: a new question ends the wait for consent of the one before.
  QuestionLine line(WAITING_QUESTIONS);
  auto answering = start_thread("questions", [&] {
    while (auto next = line.pop())
      handle_question(shell, proxy, next->text, false, next->number, screenshot_timeout);
  });
  auto result = for_each_signal(proxy, "Ask", "(s)", [&](GVariant* body) {
    const gchar* text = nullptr;  // D-Bus strings hold no NUL
    g_variant_get(body, "(&s)", &text);
    const std::uint64_t number = hear_question();
    if (!answering) {
      handle_question(shell, proxy, text, false, number, screenshot_timeout);
    } else if (!line.push({text, number})) {
      diag("question dropped: " + std::to_string(WAITING_QUESTIONS) + " questions already wait");
    }
  });
  line.close();
  if (answering) answering->join();
  return result;
}

dbus::Result<void> listen_feedback(webshell::Shell& shell, ShellProxy proxy) {
  return for_each_signal(proxy, "Feedback", "(s)", [&](GVariant* body) {
    const gchar* text = nullptr;
    g_variant_get(body, "(&s)", &text);
    std::string value = text;
    if (value == "close") {
      GUIDE_GEN.fetch_add(1);
      // Closing the field answers the question it asked: no.
      answer_consent(Consent::refused);
    } else if (value == "confirm" || value == "cancel") {
      answer_consent(value == "confirm");
    }
    (void)shell.emit("feedback", webshell::Json(value));
  });
}

}  // namespace brumeau
