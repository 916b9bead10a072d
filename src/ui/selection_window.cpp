#include "ui/selection_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "release/check.h"
#include "sys/process.h"
#include "toolkit/application.h"
#include "toolkit/containers.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"
#include "ui/progress_view.h"
#include "ui/theme.h"

namespace tovin {
namespace {

// Long enough for a stopped transfer to clean up after itself, short enough to pass for
// "at once".
constexpr std::chrono::milliseconds kWorkerEndWait{300};

// One ticked box per category that holds outdated files, in display order.
struct CategoryBoxes {
  std::shared_ptr<toolkit::VBox> checkContainer = std::make_shared<toolkit::VBox>();
  std::vector<std::shared_ptr<toolkit::CheckBox>> checkBoxes;
  std::vector<std::string> categories;  // element i names the category of checkBoxes[i]
};

CategoryBoxes makeCheckBoxes(const UpdateSet& updatesAvailable) {
  CategoryBoxes made;
  for (std::string_view name : orderedCategories) {
    const auto found = updatesAvailable.find(std::string(name));
    if (found == updatesAvailable.end()) continue;
    made.categories.emplace_back(name);
    // "file" stays singular for every count.
    auto box = std::make_shared<toolkit::CheckBox>(std::string(name) + " (" +
                                                   std::to_string(found->second.size()) + " file)");
    box->setChecked(true);
    made.checkBoxes.push_back(box);
    made.checkContainer->add(box);
  }
  return made;
}

// The entries of the categories ticked now: in display order, each in the set's order.
std::vector<FileEntry> tickedEntries(const CategoryBoxes& boxes,
                                     const UpdateSet& updatesAvailable) {
  std::vector<FileEntry> chosen;
  for (size_t i = 0; i < boxes.checkBoxes.size(); ++i) {
    if (!boxes.checkBoxes[i]->checked()) continue;
    const auto& entries = updatesAvailable.at(boxes.categories[i]);
    chosen.insert(chosen.end(), entries.begin(), entries.end());
  }
  return chosen;
}

// The boxes at the top left; the buttons at the bottom right, below a separator; extra
// room between the two and left of the buttons.
toolkit::WidgetPtr selectionContent(toolkit::WidgetPtr checkContainer,
                                    toolkit::WidgetPtr cancelButton,
                                    toolkit::WidgetPtr downloadButton) {
  auto buttonContainer = std::make_shared<toolkit::HBox>(std::vector<toolkit::WidgetPtr>{
      std::make_shared<toolkit::Spacer>(), std::move(cancelButton), std::move(downloadButton)});
  auto selectionScreen = std::make_shared<toolkit::VBox>(std::vector<toolkit::WidgetPtr>{
      std::move(checkContainer), std::make_shared<toolkit::Spacer>(),
      std::make_shared<toolkit::Separator>(), buttonContainer});
  return std::make_shared<toolkit::Margin>(selectionScreen);
}

}  // namespace

void showSelection(const UpdateSet& updatesAvailable, const std::string& installDir,
                   const UpdateServer& server, std::optional<uint64_t> releaseSequence,
                   const std::vector<std::string>& currentFiles) {
  toolkit::Application myApp;
  myApp.setTheme(myTheme());  // before the window exists, so every widget draws with it
  toolkit::Window& myWindow = myApp.newWindow("Tovin Launcher");
  myWindow.resize({450, 300});
  myWindow.centerOnScreen();

  const CategoryBoxes boxes = makeCheckBoxes(updatesAvailable);
  // Declared after the application: the worker may still post to it until it has ended.
  DownloadWorker downloadWorker;
  auto downloadButton = std::make_shared<toolkit::Button>("Download", [&] {
    std::vector<FileEntry> finalDownloadList = tickedEntries(boxes, updatesAvailable);
    if (finalDownloadList.empty()) {
      launchProgram(installDir);
      myApp.quit();
      return;
    }
    // The window input code holds this button while the handler runs, so replacing the
    // content (and with it the button) here is safe.
    downloadWorker = startDownloadProcess(myApp, myWindow, std::move(finalDownloadList), installDir,
                                          server, releaseSequence, currentFiles);
  });
  auto cancelButton = std::make_shared<toolkit::Button>("Skip", [&] {
    launchProgram(installDir);
    myApp.quit();
  });
  myWindow.setContent(selectionContent(boxes.checkContainer, cancelButton, downloadButton));

  if (Status shown = myApp.run(); !shown.ok()) {
    std::fprintf(stderr,
                 "launcher: cannot show the \"Tovin Launcher\" window (%s); the update was "
                 "not offered and nothing was started\n",
                 shown.error().message().c_str());
    return;
  }
  // The loop has ended, and with it the launcher, wherever the worker stands. A worker
  // held where no stop reaches (a disk that takes seconds to sync, or to close a large
  // deleted file) is left to the process's end, which comes now with status 0: as after a
  // kill, it has put nothing in place since the quit, and its temporary file is swept at
  // the next start.
  if (!downloadWorker.stop(kWorkerEndWait)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace tovin
