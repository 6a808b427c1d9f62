#pragma once
// The two small windows the stand-in shows: a one-line prompt, and the follow-up field that sits
// under the ghost's bubble after an answer.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "xscreen.h"

namespace brumeau::x11shell {

struct WidgetDestroy {
  void operator()(GtkWidget* widget) const {
    if (widget != nullptr) gtk_widget_destroy(widget);
  }
};
using OwnedWindow = std::unique_ptr<GtkWidget, WidgetDestroy>;

// Window titles, so that tests and window rules can find them.
inline constexpr const char* PROMPT_TITLE = "brumeau-prompt";
inline constexpr const char* FOLLOW_UP_TITLE = "brumeau-follow-up";

// A text field in an undecorated window, under a line that says what it is for. Enter hands over
// the text (a blank one just closes the prompt), Escape closes it. One prompt at a time: opening it
// again replaces the last one.
class Prompt {
 public:
  Prompt();
  // GTK hides a focused field's placeholder, so the line above the field shows `label`, or the
  // placeholder itself when `label` is empty.
  void open(const std::string& placeholder, const Rect& monitor,
            std::function<void(std::string)> validated, const std::string& label = {});
  void close();
  bool visible() const;
  GtkWidget* window() const { return window_.get(); }
  GtkWidget* entry() const { return entry_; }

 private:
  static void on_activate(GtkEntry* entry, gpointer self);
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer self);
  OwnedWindow window_;
  GtkWidget* label_ = nullptr;
  GtkWidget* entry_ = nullptr;
  std::function<void(std::string)> validated_;
};

// The follow-up field: a question field, a thanks button and a close button, and when the answer
// asked for it, a button carrying the answer's confirm label beside a cancel button.
class FollowUp {
 public:
  enum class Control { Entry, Confirm, Cancel, Close, Thanks };
  // `ask` gets a follow-up question, `feedback` one of "confirm", "cancel", "close", "good".
  FollowUp(std::function<void(std::string)> ask, std::function<void(std::string_view)> feedback);
  void show(int x, int y, const std::string& confirm_label);
  void hide();
  bool visible() const;
  GtkWidget* window() const { return window_.get(); }
  GtkWidget* control(Control which) const;

 private:
  static void on_activate(GtkEntry* entry, gpointer self);
  static void on_clicked(GtkButton* button, gpointer self);
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer self);
  void choose(std::string_view value);

  OwnedWindow window_;
  GtkWidget* entry_ = nullptr;
  GtkWidget* consent_row_ = nullptr;
  GtkWidget* confirm_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  GtkWidget* close_ = nullptr;
  GtkWidget* thanks_ = nullptr;
  std::function<void(std::string)> ask_;
  std::function<void(std::string_view)> feedback_;
};

}  // namespace brumeau::x11shell
