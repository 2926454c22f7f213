// A native modal message box with a level, a title, a text and two labelled
// buttons, for the start-up's questions. On Linux it is zenity where present;
// without it (or without a display) the question is logged and answered
// NoDialog: each caller decides what such a start does.
#pragma once

#include <memory>
#include <string>

namespace dl::shell {

enum class MessageLevel { Info, Warning, Error };

enum class MessageAnswer {
  First,     // the first button (or OK)
  Second,    // the second button (or Cancel)
  Dismissed,  // closed without a choice
  NoDialog    // no dialog could be shown: nobody chose
};

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  // Shows the box and blocks until it is answered.
  virtual MessageAnswer ask(MessageLevel level, const std::string& title, const std::string& text,
                            const std::string& first, const std::string& second) = 0;
};

// zenity (a question box at the given level) when it is on PATH and a display
// is set; else the logged fallback.
std::unique_ptr<MessageBox> make_system_message_box();

}  // namespace dl::shell
