// tapmilld, the QV Tapmill engine: the app's child process (tapmilld serve --stdio) and the
// command-line tools.
#include <unistd.h>

#include <cstring>

#include "engines/input/input.h"
#include "engines/internal/engine/host.h"
#include "engines/tapmill/service/wiring.h"

int main(int argc, char** argv) {
  tapmill::input::SetProductName("QV Tapmill");
  if (argc > 1 && std::strcmp(argv[1], "service") == 0) {
    static constexpr char kRefusal[] =
        "QV Tapmill's engine runs only as the app's child process (tapmilld serve --stdio); there is no system "
        "service.\n";
    (void)!::write(2, kRefusal, sizeof kRefusal - 1);
    return 2;
  }
  tapmill::engine::Main(argc, argv, tapmill::service::ProductApp());
}
