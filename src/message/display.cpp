#include "message/display.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base64.h"
#include "message/html.h"
#include "mime/html_text.h"

namespace ovmail::message {
namespace {

constexpr std::string_view kPrefix = "cid:";

bool ends_identifier(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  return std::string_view("\"'()<>[]\\,;:").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<InlineReference> find_inline_references(const mime::Message& message,
                                                    std::string_view html) {
  // Identifier -> first part carrying it. Identifiers that hold a character which would end
  // a reference are rare; they are tried one by one, longest first.
  std::unordered_map<std::string_view, std::size_t> plain_ids;
  std::vector<std::pair<std::string_view, std::size_t>> odd_ids;
  const auto& parts = message.parts();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (!parts[k].content_id) continue;
    const std::string_view id = trim_angle_brackets(*parts[k].content_id);
    if (id.empty() || plain_ids.contains(id)) continue;
    const bool odd = std::any_of(id.begin(), id.end(), ends_identifier);
    if (odd && std::none_of(odd_ids.begin(), odd_ids.end(),
                            [&](const auto& entry) { return entry.first == id; })) {
      odd_ids.emplace_back(id, k);
    } else if (!odd) {
      plain_ids.emplace(id, k);
    }
  }
  std::stable_sort(odd_ids.begin(), odd_ids.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  std::vector<InlineReference> references;
  if (plain_ids.empty() && odd_ids.empty()) return references;
  const auto bounded = [&](std::size_t end) {
    return end == html.size() || ends_identifier(html[end]);
  };
  std::size_t pos = 0;
  while ((pos = html.find(kPrefix, pos)) != std::string_view::npos) {
    const std::size_t id_start = pos + kPrefix.size();
    std::optional<std::pair<std::size_t, std::size_t>> match;  // part, end
    for (const auto& [id, k] : odd_ids) {
      if (html.substr(id_start, id.size()) == id && bounded(id_start + id.size())) {
        match.emplace(k, id_start + id.size());
        break;
      }
    }
    if (!match) {
      std::size_t end = id_start;
      while (end < html.size() && !ends_identifier(html[end])) ++end;
      if (const auto hit = plain_ids.find(html.substr(id_start, end - id_start));
          hit != plain_ids.end()) {
        match.emplace(hit->second, end);
      }
    }
    if (match) {
      references.push_back({match->first, pos, match->second - pos});
      pos = match->second;
    } else {
      pos = id_start;
    }
  }
  return references;
}

std::string body_html(const mime::Message& message) {
  const auto& parts = message.parts();
  const auto& html_body = message.html_body();
  const bool html_listed = std::any_of(html_body.begin(), html_body.end(),
                                       [&](std::size_t k) { return parts[k].is_html(); });
  if (!html_body.empty() && parts[html_body[0]].is_text() && html_listed) {
    const std::size_t first = html_body[0];
    return parts[first].is_html() ? message.text(first) : text_to_html(message.text(first));
  }
  std::string text;
  const auto& text_body = message.text_body();
  if (!text_body.empty() && parts[text_body[0]].is_text()) {
    const std::size_t first = text_body[0];
    text = parts[first].is_html() ? mime::html_to_text(message.text(first)) : message.text(first);
  }
  return text_to_html(text);
}

Display prepare_display(const mime::Message& message) {
  Display display;
  display.html = body_html(message);
  display.references = find_inline_references(message, display.html);
  std::vector<bool> inlined(message.parts().size(), false);
  for (const InlineReference& reference : display.references) inlined[reference.part] = true;
  for (std::size_t k : message.attachments()) {
    if (!inlined[k]) display.attachments.push_back(k);
  }
  return display;
}

std::string data_media_type(const mime::Part& part) {
  if (!part.content_type || part.content_type->type.empty()) return "application/octet-stream";
  const auto& type = *part.content_type;
  return type.type + "/" + (type.subtype.empty() ? "octet-stream" : type.subtype);
}

std::string inline_images(const mime::Message& message, const Display& display) {
  if (display.references.empty()) return display.html;
  std::unordered_map<std::size_t, std::string> addresses;
  std::string out;
  std::size_t copied = 0;
  for (const InlineReference& reference : display.references) {
    auto [entry, made] = addresses.try_emplace(reference.part);
    if (made) {
      entry->second = "data:" + data_media_type(message.parts()[reference.part]) + ";base64," +
                      base64_encode(message.body(reference.part));
    }
    out.append(display.html, copied, reference.offset - copied);
    out += entry->second;
    copied = reference.offset + reference.length;
  }
  out.append(display.html, copied);
  return out;
}

}  // namespace ovmail::message
