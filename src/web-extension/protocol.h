#pragma once

#include <string>
#include <vector>

// What the host and its web-process extension say to each other.
namespace orvanta::storage_protocol {

// Host to page: write everything queued, then reply (sent before the window closes).
inline constexpr char flush_message[] = "orvanta-storage-flush";
// The reply's parameters: what could not be written (the failure, "" when everything is on disk,
// and the keys not written, as UTF-8).
inline constexpr char flush_reply_format[] = "(sas)";

// Page to host, while writes fail: what is held in the web process alone (the failure, "" once
// nothing is, and the keys as UTF-8), so a crash of that process can be told.
inline constexpr char held_message[] = "orvanta-storage-held";
inline constexpr char held_format[] = "(sas)";

// The one line a close prints on standard error when writes still fail (either process prints
// it, whichever the close went through).
inline std::string unwritten_line(const std::string &failure,
                                  const std::vector<std::string> &keys) {
  std::string line = "storage: " + std::to_string(keys.size()) +
                     " changes could not be written: " + failure + " (";
  for (std::size_t i = 0; i < keys.size(); ++i)
    line += (i ? ", " : "") + keys[i];
  return line + ")\n";
}

// The initialisation data handed to the extension: (the storage's database, page origin, the
// profile's sealing key as base64 or "" when there is none).
inline constexpr char init_format[] = "(sss)";

// The extension's folder beside the host's executable, and its file.
inline constexpr char extension_folder[] = "web-extension";
inline constexpr char extension_file[] = "liborvanta-web-extension.so";

} // namespace orvanta::storage_protocol
