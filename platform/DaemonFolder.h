// The daemon's name and its private folder under /tmp, written once: the log INI, the
// monitor's files, the session copies and the page-file guard all mean this folder.
#pragma once

// Every program keeps its private files (its log INI among them) in a folder of its own name
// under this one.
#define KALMORA_PROGRAMS_ROOT "/tmp"
#define KALMORA_DAEMON_NAME "BankRendwickKalmora"
#define KALMORA_DAEMON_FOLDER KALMORA_PROGRAMS_ROOT "/" KALMORA_DAEMON_NAME

namespace Kalmora {

constexpr const char kProgramsRoot[] = KALMORA_PROGRAMS_ROOT;
// The daemon logs under this name, and every adapter with it, into one file.
constexpr const char kDaemonName[] = KALMORA_DAEMON_NAME;
constexpr const char kDaemonFolder[] = KALMORA_DAEMON_FOLDER;
// The log INI that the monitor's debug switch writes and the daemon reads at its start.
constexpr const char kDaemonLogIni[] = KALMORA_DAEMON_FOLDER "/" KALMORA_DAEMON_NAME ".ini";
// The monitor's own settings file.
constexpr const char kMonitorConfig[] = KALMORA_DAEMON_FOLDER "/" KALMORA_DAEMON_NAME "Config";

}  // namespace Kalmora
