#include "ui/error_window.h"

#include <cstdio>
#include <memory>

#include "toolkit/application.h"
#include "toolkit/containers.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tovin {
namespace {

// Standard error gets exactly one line, whatever the message holds.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

}  // namespace

void showTerminalError(const std::string& title, const Error& err) {
  toolkit::Application app;  // no theme: this window keeps the toolkit's defaults
  toolkit::Window& window = app.newWindow(title);
  window.resize({400, 0});
  window.centerOnScreen();

  auto errorTitle = std::make_shared<toolkit::Label>(title);
  errorTitle->setAlign(toolkit::Align::Center);
  errorTitle->setStyle(toolkit::TextStyle::Bold);

  // Wrapped; a message taller than the work area holds loses its middle to an ellipsis,
  // so that the button below it stays on screen.
  auto errorMessage = std::make_shared<toolkit::Label>(err.message());
  errorMessage->setWrap(toolkit::Wrap::WordCutMiddle);
  errorMessage->setAlign(toolkit::Align::Center);

  auto okButton = std::make_shared<toolkit::Button>("OK", [&app] { app.quit(); });

  auto errorContent = std::make_shared<toolkit::VBox>(std::vector<toolkit::WidgetPtr>{
      errorTitle,
      std::make_shared<toolkit::Separator>(),
      std::make_shared<toolkit::Margin>(errorMessage),
      std::make_shared<toolkit::Center>(okButton),
  });
  window.setContent(std::make_shared<toolkit::Margin>(errorContent));
  // Again now that the content exists: 400 wide, exactly as tall as the content needs.
  window.resize({400, 0});

  if (Status shown = app.run(); !shown.ok()) {
    std::fprintf(stderr, "launcher: cannot show the \"%s\" window (%s); its message: %s\n",
                 oneLine(title).c_str(), oneLine(shown.error().message()).c_str(),
                 oneLine(err.message()).c_str());
  }
}

}  // namespace tovin
