#include "mail/rules_log.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/error.h"
#include "core/file_locks.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

fs::path log_path() { return data_dir() / "rules-log.txt"; }

// The lines of a readable log; none for a missing or unreadable file or one that is not UTF-8.
std::vector<std::string> read_lines() {
  std::vector<std::string> lines;
  auto text = read_file(log_path());
  if (!text || !is_valid_utf8(*text)) return lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::size_t stop = end;
    if (end < text->size() && stop > start && (*text)[stop - 1] == '\r') --stop;
    lines.emplace_back(*text, start, stop - start);
    start = end + 1;
  }
  return lines;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::size_t size = std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
  return std::string(text, size);
}

// The message as one line: subjects and names come from mail, and a line break or another
// control character in them would start a line of their own, or hide part of this one.
std::string one_line(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  for (std::size_t pos = 0; pos < message.size();) {
    const char32_t c = next_code_point(message, pos);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    append_utf8(line, control ? U' ' : c);
  }
  return line;
}

}  // namespace

void append_rules_log(std::string_view message) {
  std::string line = local_stamp() + "  " + one_line(message);
  // Several accounts' rules may write at once: each read-extend-rewrite is one step.
  FileLock lock(log_path());
  std::vector<std::string> lines = read_lines();
  bool full = lines.size() >= kRulesLogMax;
  lines.push_back(std::move(line));
  std::size_t first = full ? lines.size() - kRulesLogKept : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  try {
    write_file_atomic(log_path(), text);
  } catch (const Error& e) {
    // The log is a courtesy to the user: a failed write loses the line, nothing else.
    log_warning(std::string("rules log not written: ") + e.what());
  }
}

Json rules_log() {
  // Rewrites replace the file whole, so a read needs no lock.
  std::vector<std::string> lines = read_lines();
  Json out = Json::array();
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < kRulesLogShown; ++it) {
    out.push_back(*it);
  }
  return out;
}

}  // namespace ovmail::mail
