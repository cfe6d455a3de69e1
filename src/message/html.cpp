#include "message/html.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "mime/html_text.h"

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

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

using mime::is_html_space;

bool equals_lower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(),
                    [](char a, char b) { return lower_ascii(a) == b; });
}

std::string_view skip_spaces(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_html_space(text[i])) ++i;
  return text.substr(i);
}

// True when a browser would fetch the URL from another server: "http:", "https:" or
// scheme-relative, read as a browser reads it (leading white space, tabs and line breaks
// dropped, letters in any case, a backslash taken for a slash).
bool is_remote_url(std::string_view url) {
  url = skip_spaces(url);
  std::string start;
  for (std::size_t i = 0; i < url.size() && start.size() < 6; ++i) {
    const char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    start += c == '\\' ? '/' : lower_ascii(c);
  }
  return start.starts_with("http:") || start.starts_with("https:") || start.starts_with("//");
}

// A srcset value: candidates separated by commas, each a URL then its descriptors.
bool has_remote_candidate(std::string_view srcset) {
  std::size_t i = 0;
  while (i < srcset.size()) {
    while (i < srcset.size() && (is_html_space(srcset[i]) || srcset[i] == ',')) ++i;
    const std::size_t url = i;
    while (i < srcset.size() && !is_html_space(srcset[i])) ++i;
    if (i > url && is_remote_url(srcset.substr(url, i - url))) return true;
    while (i < srcset.size() && srcset[i] != ',') ++i;
  }
  return false;
}

// Whether the attribute makes the element load what it names: sources of pictures and media,
// backgrounds, a video's poster, and the links that load (style sheets, the base of relative
// addresses, an SVG picture).
bool loads(std::string_view tag, std::string_view attribute) {
  if (equals_lower(attribute, "src") || equals_lower(attribute, "background") ||
      equals_lower(attribute, "poster") || equals_lower(attribute, "srcset")) {
    return true;
  }
  if (equals_lower(attribute, "href") || equals_lower(attribute, "xlink:href")) {
    return equals_lower(tag, "link") || equals_lower(tag, "base") || equals_lower(tag, "image");
  }
  return false;
}

// Reads the attributes of the tag whose name ends at `i`; true at the first remote load.
// `i` ends after the tag.
bool tag_loads_remote(std::string_view html, std::string_view tag, std::size_t& i) {
  while (const auto attribute = mime::next_html_attribute(html, i)) {
    if (!loads(tag, attribute->name)) continue;
    if (equals_lower(attribute->name, "srcset") ? has_remote_candidate(attribute->value)
                                                : is_remote_url(attribute->value)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool refers_to_remote_images(std::string_view html) {
  const std::size_t n = html.size();
  // Tags: every "<" is found at the speed of memchr, so that megabytes of inline pictures
  // inside attribute values pass quickly.
  for (std::size_t i = html.find('<'); i != std::string_view::npos && i < n;
       i = html.find('<', i)) {
    ++i;
    if (html.substr(i, 3) == "!--") {
      const std::size_t close = html.find("-->", i + 3);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    const std::size_t name_start = i;
    while (i < n && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
    if (i == name_start) continue;
    if (tag_loads_remote(html, html.substr(name_start, i - name_start), i)) return true;
  }
  // Style sheets, in elements and attributes alike: url(...), image-set("...") and
  // @import "...".
  for (std::size_t pos = html.find('('); pos != std::string_view::npos;
       pos = html.find('(', pos + 1)) {
    const std::string_view before = html.substr(0, pos);
    const bool url = before.size() >= 3 && equals_lower(before.substr(before.size() - 3), "url");
    const bool set =
        before.size() >= 9 && equals_lower(before.substr(before.size() - 9), "image-set");
    if (!url && !set) continue;
    std::string_view inside = skip_spaces(html.substr(pos + 1));
    if (!inside.empty() && (inside[0] == '"' || inside[0] == '\'')) inside.remove_prefix(1);
    if (is_remote_url(inside)) return true;
  }
  for (std::size_t pos = html.find('@'); pos != std::string_view::npos;
       pos = html.find('@', pos + 1)) {
    if (!equals_lower(html.substr(pos, 7), "@import")) continue;
    std::string_view rest = skip_spaces(html.substr(pos + 7));
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'') && is_remote_url(rest.substr(1))) {
      return true;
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
