#include "popups.h"

#include <gdk/gdkx.h>

#include <algorithm>

namespace brumeau::x11shell {
namespace {

constexpr int PROMPT_WIDTH = 440;

GtkWidget* small_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(window), 8);
  // Closing from the window manager only hides: the window is built once and reused.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  return window;
}

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A fresh X timestamp, so that the window manager's focus-stealing guard lets a prompt that the
// user asked for take the keyboard.
void present_now(GtkWidget* window) {
  gtk_widget_realize(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  guint32 now =
      GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
  gtk_widget_show_all(window);
  gtk_window_present_with_time(GTK_WINDOW(window), now);
}

}  // namespace

Prompt::Prompt() : window_(small_window(PROMPT_TITLE)) {
  gtk_window_set_type_hint(GTK_WINDOW(window_.get()), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(GTK_WINDOW(window_.get()), PROMPT_WIDTH, -1);
  GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  label_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label_), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
  // A long e-mail address breaks too.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label_), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label_), 1);  // wraps at the field's width
  entry_ = gtk_entry_new();
  gtk_widget_set_size_request(entry_, PROMPT_WIDTH - 16, -1);
  // The field takes the line as its name, for screen readers too.
  gtk_label_set_mnemonic_widget(GTK_LABEL(label_), entry_);
  gtk_box_pack_start(GTK_BOX(rows), label_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(rows), entry_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_.get()), rows);
  g_signal_connect(entry_, "activate", G_CALLBACK(&Prompt::on_activate), this);
  g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(&Prompt::on_key), this);
}

void Prompt::open(const std::string& placeholder, const Rect& monitor,
                  std::function<void(std::string)> validated, const std::string& label) {
  validated_ = std::move(validated);
  // Plain text: what comes over the bus is never read as markup.
  gtk_label_set_text(GTK_LABEL(label_), label.empty() ? placeholder.c_str() : label.c_str());
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), placeholder.c_str());
  gtk_entry_set_text(GTK_ENTRY(entry_), "");
  // Grows or shrinks with the line's wrapping.
  gtk_window_resize(GTK_WINDOW(window_.get()), PROMPT_WIDTH, 1);
  gtk_window_move(GTK_WINDOW(window_.get()),
                  monitor.x + std::max(0, (monitor.width - PROMPT_WIDTH) / 2),
                  monitor.y + monitor.height / 3);
  present_now(window_.get());
  gtk_widget_grab_focus(entry_);
}

void Prompt::close() {
  validated_ = nullptr;
  gtk_widget_hide(window_.get());
}

bool Prompt::visible() const { return gtk_widget_get_visible(window_.get()); }

void Prompt::on_activate(GtkEntry* entry, gpointer self) {
  auto* prompt = static_cast<Prompt*>(self);
  std::string text = gtk_entry_get_text(entry);
  auto validated = std::move(prompt->validated_);
  // Hidden before the text goes out, so that the window the user was in is active again when
  // the program looks at the screen.
  prompt->close();
  gdk_display_flush(gtk_widget_get_display(prompt->window()));
  if (validated && !blank(text)) validated(std::move(text));
}

gboolean Prompt::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<Prompt*>(self)->close();
  return TRUE;
}

FollowUp::FollowUp(std::function<void(std::string)> ask,
                   std::function<void(std::string_view)> feedback)
    : window_(small_window(FOLLOW_UP_TITLE)), ask_(std::move(ask)), feedback_(std::move(feedback)) {
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  // It appears on its own after each answer: it must not take the keyboard from the user's window
  // until clicked.
  gtk_window_set_focus_on_map(window, FALSE);

  GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* question_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  entry_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Une autre question ?");
  gtk_entry_set_width_chars(GTK_ENTRY(entry_), 28);
  thanks_ = gtk_button_new_with_label("Merci !");
  close_ = gtk_button_new_with_label("✕");
  gtk_widget_set_tooltip_text(close_, "Fermer");
  gtk_box_pack_start(GTK_BOX(question_row), entry_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(question_row), thanks_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(question_row), close_, FALSE, FALSE, 0);

  consent_row_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  confirm_ = gtk_button_new_with_label("");
  cancel_ = gtk_button_new_with_label("Annuler");
  gtk_box_pack_start(GTK_BOX(consent_row_), confirm_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(consent_row_), cancel_, TRUE, TRUE, 0);
  // The row is shown or hidden as a whole; its buttons stay shown inside it.
  gtk_widget_show(confirm_);
  gtk_widget_show(cancel_);
  gtk_widget_set_no_show_all(consent_row_, TRUE);

  gtk_box_pack_start(GTK_BOX(rows), question_row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(rows), consent_row_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), rows);

  g_signal_connect(entry_, "activate", G_CALLBACK(&FollowUp::on_activate), this);
  for (GtkWidget* button : {confirm_, cancel_, close_, thanks_})
    g_signal_connect(button, "clicked", G_CALLBACK(&FollowUp::on_clicked), this);
  g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(&FollowUp::on_key), this);
}

void FollowUp::show(int x, int y, const std::string& confirm_label) {
  gtk_entry_set_text(GTK_ENTRY(entry_), "");
  if (confirm_label.empty()) {
    gtk_widget_hide(consent_row_);
  } else {
    // Plain text: a label from the bus is never read as markup or mnemonics.
    gtk_button_set_label(GTK_BUTTON(confirm_), confirm_label.c_str());
    gtk_button_set_use_underline(GTK_BUTTON(confirm_), FALSE);
    gtk_widget_show(consent_row_);
  }
  // Shrinks back when the consent row goes away.
  gtk_window_resize(GTK_WINDOW(window_.get()), 1, 1);
  gtk_window_move(GTK_WINDOW(window_.get()), x, y);
  gtk_widget_show_all(window_.get());
}

void FollowUp::hide() { gtk_widget_hide(window_.get()); }

bool FollowUp::visible() const { return gtk_widget_get_visible(window_.get()); }

GtkWidget* FollowUp::control(Control which) const {
  switch (which) {
    case Control::Entry:
      return entry_;
    case Control::Confirm:
      return confirm_;
    case Control::Cancel:
      return cancel_;
    case Control::Close:
      return close_;
    case Control::Thanks:
      return thanks_;
  }
  return nullptr;
}

void FollowUp::choose(std::string_view value) {
  hide();
  if (feedback_) feedback_(value);
}

void FollowUp::on_activate(GtkEntry* entry, gpointer self) {
  auto* popup = static_cast<FollowUp*>(self);
  std::string text = gtk_entry_get_text(entry);
  if (blank(text)) return;
  popup->hide();
  // As with the prompt: gone from the screen before the question goes out.
  gdk_display_flush(gtk_widget_get_display(popup->window()));
  if (popup->ask_) popup->ask_(std::move(text));
}

void FollowUp::on_clicked(GtkButton* button, gpointer self) {
  auto* popup = static_cast<FollowUp*>(self);
  GtkWidget* widget = GTK_WIDGET(button);
  if (widget == popup->confirm_)
    popup->choose("confirm");
  else if (widget == popup->cancel_)
    popup->choose("cancel");
  else if (widget == popup->close_)
    popup->choose("close");
  else if (widget == popup->thanks_)
    popup->choose("good");
}

gboolean FollowUp::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<FollowUp*>(self)->choose("close");
  return TRUE;
}

}  // namespace brumeau::x11shell
