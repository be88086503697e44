// Scripted control of the simulated desktop: a test (or a person) drives a running helper's
// SimPlatform from outside the process, as the user and the rest of the system would.
//
// TAPMILL_SIM_CONTROL names either a Unix socket that SimPlatform::Shared() creates (owner-only:
// mode 0600, and every connection's peer must run as the same user) or an existing regular file
// of commands that is played once, in order, from the start. Commands are JSON objects, one a
// line; on the socket each command is answered by one line, "ok" or "error: <text>", after it
// has been applied (its effects on the helper's queues may still be under way).
//
//   {"do":"notify","name":"com.apple.screenIsLocked"}       a system notification; "center"
//                                                            ("workspace", "distributed") defaults
//                                                            by name
//   {"do":"copy","items":[[["public.utf8-plain-text","hi"]]]}  another application copies; a pair
//                                                            may end with "base64" for binary data
//   {"do":"desktop","set":{...}}                            merges desktop JSON (as
//                                                            TAPMILL_SIM_DESKTOP) over the live state
//   {"do":"reconfigure","display":1,"flags":0}              a display reconfiguration callback
//   {"do":"sleep","ms":50}                                  pauses the script
//   plus the user-input commands of the event tap (SimPlatform::ApplyInputCommand).
#pragma once

#include <string>
#include <string_view>

namespace tapmill::helper::platform {

class SimPlatform;

// Applies one command; an error text, empty on success.
std::string ApplySimCommand(SimPlatform& sim, std::string_view line);

// Serves `path` as described above on a thread of its own that lives as long as the process.
// Returns an error text when the socket cannot be made; empty otherwise.
std::string StartSimControl(SimPlatform& sim, const std::string& path);

}  // namespace tapmill::helper::platform
