// The entry point: platform start-up, then the one application object.
#include <unistd.h>

#include <csignal>
#include <memory>
#include <new>

#include "app/console.h"
#include "app/tavrik_update.h"
#include "common/diagnostics.h"
#include "common/errors.h"
#include "fetch/url_fetch.h"

int main(int argc, char** argv) {
  // A closed output pipe must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  app::Console output(STDOUT_FILENO);
  std::string exe_path = app::ReadExePath();
  fetch::InitTls();
  try {
    auto application = std::make_unique<app::TavrikUpdate>(
        std::vector<std::string>(argv + 1, argv + argc), std::move(exe_path), output);
    application->SetDiagnostics(common::Diagnostics::FromEnvironment());
    application->RunUntilStopped();
    const int status = application->ExitStatus();
    application.reset();
    output.Flush();
    return status;
  } catch (const common::Exception& error) {
    return app::EndAfterUnhandledError(output, error);
  } catch (const std::bad_alloc&) {
    return app::EndAfterUnhandledError(output, common::EOutOfMemory());
  }
}
