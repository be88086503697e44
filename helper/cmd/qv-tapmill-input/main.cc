// qv-tapmill-input: the input helper the engine starts as its child process.
#include "helper/service/injector.h"
#include "helper/service/scheduler.h"
#include "helper/service/service.h"

// The helper's information property list, kept in its own section of the executable so the
// helper can read its identity from the binary it runs from (see helper/service/identity.h).
__attribute__((section("__info_plist"), used, aligned(1))) static const char kInfoPlist[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.quorvane.tapmill.input</string>
	<key>CFBundleExecutable</key>
	<string>qv-tapmill-input</string>
	<key>CFBundleName</key>
	<string>QV Tapmill Input</string>
	<key>CFBundleDisplayName</key>
	<string>QV Tapmill Input</string>
	<key>QVProductName</key>
	<string>QV Tapmill</string>
	<key>CFBundleShortVersionString</key>
	<string>1.2.0</string>
	<key>CFBundleVersion</key>
	<string>1.2.0</string>
	<key>CFBundleInfoDictionaryVersion</key>
	<string>6.0</string>
	<key>LSMinimumSystemVersion</key>
	<string>12.0</string>
</dict>
</plist>
)";

int main(int argc, char** argv) {
  // Event capture, screen reading, the clipboard bridge and the self-test join here as this build
  // gains them; until then the helper answers their requests with errors that say they are
  // missing.
  using namespace tapmill::helper::service;
  ComponentFactories factories;
  factories.injector = [](ComponentContext& ctx) { return std::make_unique<Injector>(ctx); };
  factories.scheduler = [](ComponentContext& ctx) { return Scheduler::Create(ctx); };
  return Main(argc, argv, std::move(factories), {});
}
