// Local display names ("remarks") that the administrator gives to peers on the web page. They
// live only on this host, in one small JSON file in the configuration directory
// (peer_remarks.json): an object from remark key (a peer's public key, else its ID, as the page
// chooses) to remark, keys in ascending order, two-blank indentation, mode 0600 in a 0700
// directory.
//
// The free functions are pure file and map rules and may be called from any thread on their own
// data. A Store is the daemon's one cached copy: it is owned by the daemon, shared by every web
// request, and serialises all its work (including the file write of a change) on one mutex, a
// leaf lock that is never held while calling out.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace vorna::peerremark {

// Longest stored remark, in bytes.
inline constexpr size_t MaxLen = 64;

using Remarks = std::map<std::string, std::string>;

// The remarks of the file; an empty path, a missing or unreadable file, or a file that is not one
// JSON object whose values are all texts gives an empty map.
Remarks Load(const std::string& path);

// The trimmed remark cut to at most MaxLen bytes. A cut that would split a multi-byte UTF-8
// character moves back to the start of that character (the page counts characters, so Chinese
// remarks reach the byte limit mid-character), and blanks left at the cut end are trimmed too.
std::string Clip(std::string_view remark);

// Sets `remarks[trimmed key] = Clip(remark)`, or removes the key when the clipped remark is empty.
// An empty trimmed key changes nothing.
void Apply(Remarks& remarks, std::string_view key, std::string_view remark);

// Writes the whole file (0600), creating the parent directory (0700) when needed. An empty path
// writes nothing and succeeds.
Status Save(const std::string& path, const Remarks& remarks);

// The daemon's cache of the remarks file: loaded on first use, then kept in memory.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the cached remarks.
  Remarks loadRemarks();
  // Applies one change and saves the whole cache; answers the save's error. The cache keeps the
  // change even when saving fails, so the page shows what the administrator set.
  Status setPeerRemark(std::string_view key, std::string_view remark);

 private:
  void ensureLoaded();  // needs mu_

  const std::string path_;
  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_
  Remarks cache_;        // guarded by mu_
};

}  // namespace vorna::peerremark
