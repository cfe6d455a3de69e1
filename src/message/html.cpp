#include "message/html.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"

namespace ovmail::message {
namespace {

constexpr std::string_view kTextBlockStart =
    "<div style=\"font-family:Segoe UI,system-ui,sans-serif;font-size:14px;line-height:1.55;"
    "white-space:pre-wrap;word-wrap:break-word\">";

void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quote) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string escape_html_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, true);
  return out;
}

std::string text_to_html(std::string_view text) {
  std::string out(kTextBlockStart);
  out.reserve(text.size() + text.size() / 8 + 160);
  std::size_t run_start = 0;
  bool run_is_space = false;
  const auto flush = [&](std::size_t end) {
    const std::string_view run = text.substr(run_start, end - run_start);
    if (run.starts_with("http://") || run.starts_with("https://")) {
      const std::string target = escape_html_attr(run);
      out += "<a href=\"";
      out += target;
      out += "\">";
      out += target;
      out += "</a>";
    } else {
      append_escaped(out, run, true);
    }
    run_start = end;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const bool space = is_white_space(next_code_point(text, pos));
    if (start > run_start && space != run_is_space) flush(start);
    run_is_space = space;
  }
  flush(text.size());
  out += "</div>";
  return out;
}

std::string extract_body_html(std::string_view html) {
  const std::string lower = ascii_lower(html);
  std::size_t start = 0;
  if (const std::size_t open = lower.find("<body"); open != std::string::npos) {
    if (const std::size_t close = lower.find('>', open); close != std::string::npos) {
      start = close + 1;
    }
  }
  std::size_t end = lower.rfind("</body>");
  if (end == std::string::npos) end = html.size();
  if (start < end) return std::string(html.substr(start, end - start));
  return std::string(html);
}

bool refers_to_remote_images(std::string_view html) {
  static constexpr std::array<std::string_view, 6> kRemoteForms = {
      "src=\"http", "src='http", "url(http", "url('http", "url(\"http", "background=\"http"};
  // Every form has its "=" or "(" at a fixed place, and only those places are compared: the
  // text may hold megabytes of inline pictures, which then pass at the speed of memchr.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::string_view form : kRemoteForms) {
    const std::size_t mark = form.find_first_of("=(");
    for (std::size_t pos = html.find(form[mark], mark); pos != std::string_view::npos;
         pos = html.find(form[mark], pos + 1)) {
      const std::string_view candidate = html.substr(pos - mark, form.size());
      if (std::equal(candidate.begin(), candidate.end(), form.begin(), form.end(),
                     [&](char a, char b) { return lower(a) == b; })) {
        return true;
      }
    }
  }
  return false;
}

std::string_view trim_angle_brackets(std::string_view text) {
  const auto is_bracket = [](char c) { return c == '<' || c == '>'; };
  while (!text.empty() && is_bracket(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_bracket(text.back())) text.remove_suffix(1);
  return text;
}

std::string bracket_id(std::string_view id) {
  return "<" + std::string(trim_angle_brackets(id)) + ">";
}

std::optional<std::string> join_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ' ';
    out += bracket_id(id);
  }
  return out;
}

}  // namespace ovmail::message
